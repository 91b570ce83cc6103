// How a second start of the tray reaches the instance that already runs for the same data
// directory: a Unix socket in that directory, over which the second start asks the first to
// raise its status window, and then ends. The data directory is 0700 and the instance refuses
// peers of another user; one short request line each way, every read bounded in size and time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/unique_fd.hpp"

namespace corvane::tray {

/// The request a second start sends, and the two answers; each ends with a newline.
inline constexpr std::string_view RAISE_REQUEST = "show-status-window";
inline constexpr std::string_view RAISED_ANSWER = "raised";
inline constexpr std::string_view NO_WINDOW_ANSWER = "no-window";
/// The longest line either side reads; a longer one ends the connection.
inline constexpr size_t MAX_CHANNEL_LINE = 64;
/// How long the instance waits for a peer's request line: a request is sent whole right after
/// the connect, so a peer that is silent this long is not a second start.
inline constexpr std::chrono::milliseconds CHANNEL_REQUEST_WAIT{1000};
/// How long a second start waits for the running instance's answer. An instance still starting
/// answers once its run can show the window, a few hundred milliseconds after its lock.
inline constexpr std::chrono::milliseconds CHANNEL_ANSWER_WAIT{3000};
/// How long a second start keeps trying to connect while nobody listens yet: the instance takes
/// its lock a moment before it listens.
inline constexpr std::chrono::milliseconds CHANNEL_CONNECT_WAIT{1000};

/// What a second start learned from the running instance.
enum class InstanceAnswer {
  /// Its status window is on its way to the front.
  raised,
  /// It runs without a window (console mode).
  no_window,
  /// Nobody answered: no socket, nobody listening, a peer of another user, silence, or an answer
  /// we do not know.
  unreachable,
};

/// The running instance's end: listens on `dir`/INSTANCE_SOCKET_FILE on a thread of its own and
/// answers each request with what the raise handler returns.
///
/// @par Thread safety
/// Every member may be called from any thread. The handler runs on the channel's thread.
class InstanceChannel {
 public:
  /// Raises the window; false when there is none to raise. Must return soon (post the work to
  /// where the window lives rather than wait for it).
  using RaiseHandler = std::function<bool()>;

  /// Listens on `dir`/INSTANCE_SOCKET_FILE, in place of a socket file an instance left behind
  /// when it ended without removing it (the caller holds the instance lock of `dir`, so no live
  /// instance listens there). When it cannot listen it logs why (warning) and serves nothing;
  /// a second start then finds the instance unreachable.
  explicit InstanceChannel(const std::filesystem::path& dir);
  /// Stops serving and removes the socket file; a request being answered is cut short.
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  bool listening() const { return static_cast<bool>(listener_); }

  /// Sets what a request does from now on. A request that comes while there is no handler waits
  /// for one, as long as its peer waits (CHANNEL_ANSWER_WAIT). An empty handler: requests wait
  /// again. Once this returns, the previous handler is not running and is never called again.
  void on_raise(RaiseHandler handler);

 private:
  void serve();
  void answer(int connection);

  std::filesystem::path socket_path_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd: readable once the channel stops

  std::mutex mutex_;  // the three below; held while the handler runs
  std::condition_variable changed_;
  RaiseHandler handler_;
  bool stopping_ = false;

  std::thread thread_;  // last: it starts once the members above are made
};

/// The second start's end: asks the instance listening in `dir` to raise its status window and
/// waits for its answer up to `wait`. Never throws.
InstanceAnswer ask_running_instance(const std::filesystem::path& dir,
                                    std::chrono::milliseconds wait = CHANNEL_ANSWER_WAIT);

}  // namespace corvane::tray
