// corvane-virtual-pointer X Y: a left click at (X, Y) of a 1024 x 768 Wayland desktop, through
// the compositor's virtual pointer (zwlr_virtual_pointer_v1). A headless compositor has no input
// device; this one lives just long enough for clients to bind the pointer and take the click.
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The protocol's tables, written out: its XML is not packaged here. Requests in the order of the
// protocol's definition, which is their opcode.
extern const wl_interface virtual_pointer_interface;
const wl_interface* create_types[] = {&wl_seat_interface, &virtual_pointer_interface};
const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", create_types}, {"destroy", "", nullptr}};
const wl_interface manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};
const wl_interface* no_types[5] = {};
const wl_message pointer_requests[] = {
    {"motion", "uff", no_types},   {"motion_absolute", "uuuuu", no_types},
    {"button", "uuu", no_types},   {"axis", "uuf", no_types},
    {"frame", "", no_types},       {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types}, {"axis_discrete", "uufi", no_types},
    {"destroy", "", no_types},
};
const wl_interface virtual_pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};
enum : uint32_t { MOTION_ABSOLUTE = 1, BUTTON = 2, FRAME = 4, DESTROY = 8 };

struct Globals {
  wl_seat* seat = nullptr;
  wl_proxy* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == nullptr)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (std::strcmp(interface, manager_interface.name) == 0)
    globals->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

uint32_t now_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s X Y\n", argv[0]);
    return 2;
  }
  const auto x = static_cast<uint32_t>(std::atoi(argv[1]));
  const auto y = static_cast<uint32_t>(std::atoi(argv[2]));
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &globals);
  wl_display_roundtrip(display);
  if (globals.manager == nullptr) {
    std::fprintf(stderr, "the compositor has no virtual pointer\n");
    return 1;
  }
  auto* pointer = wl_proxy_marshal_flags(globals.manager, 0, &virtual_pointer_interface, 1, 0, globals.seat, nullptr);
  wl_display_roundtrip(display);
  using namespace std::chrono_literals;
  // Clients bind the seat's new pointer when they hear of it; one that has not yet misses the
  // click.
  auto pause = [display](std::chrono::milliseconds how_long) {
    wl_display_flush(display);
    std::this_thread::sleep_for(how_long);
    wl_display_roundtrip(display);
  };
  pause(500ms);
  wl_proxy_marshal_flags(pointer, MOTION_ABSOLUTE, nullptr, 1, 0, now_ms(), x, y, 1024u, 768u);
  wl_proxy_marshal_flags(pointer, FRAME, nullptr, 1, 0);
  pause(300ms);
  wl_proxy_marshal_flags(pointer, BUTTON, nullptr, 1, 0, now_ms(), uint32_t{BTN_LEFT}, 1u);
  wl_proxy_marshal_flags(pointer, FRAME, nullptr, 1, 0);
  pause(100ms);
  wl_proxy_marshal_flags(pointer, BUTTON, nullptr, 1, 0, now_ms(), uint32_t{BTN_LEFT}, 0u);
  wl_proxy_marshal_flags(pointer, FRAME, nullptr, 1, 0);
  pause(500ms);
  wl_proxy_marshal_flags(pointer, DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
