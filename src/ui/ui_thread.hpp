// The UI thread: in Qt every widget lives on the GUI thread, which is the main thread and runs
// the application's event loop. Other threads hand it work and wait for their own answer; work
// asked for on the GUI thread itself runs there, in a nested event loop, so it never deadlocks.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace corvane::ui {

/// Whether the calling thread is the GUI thread of a running QApplication.
bool on_ui_thread();

/// One caller's wait: set once when the work it waits for is finished (idempotent). Any thread.
class DoneEvent {
 public:
  DoneEvent();
  void set() const;
  bool is_set() const;

 private:
  friend void run_ui_dialog(const std::function<void(DoneEvent)>& builder);
  struct State;
  std::shared_ptr<State> state_;
};

/// Makes sure the UI can be used: true when a QApplication exists (there is a display). The
/// first call that finds it applies the appearance `mode` ("auto", "light", "dark"; anything
/// else counts as "auto"); later calls change nothing. Any thread; from another thread it waits
/// for the GUI thread to apply the mode.
bool ensure_ui_thread(const std::string& mode = "auto");

/// Runs `builder` on the GUI thread and blocks until the DoneEvent it was given is set. The
/// builder creates its window(s) and returns at once; the window sets the event when it is
/// finished. A builder that throws is logged (ERROR) and releases the caller; later dialogs
/// still work. Returns at once, without running the builder, when there is no UI or quit_ui()
/// has been called; quit_ui() also releases callers still waiting. Any thread.
void run_ui_dialog(const std::function<void(DoneEvent)>& builder);

/// Queues `work` on the GUI thread and returns at once: it runs there when the event loop gets to
/// it, after what was queued before (also when posted from the GUI thread itself). Dropped when
/// there is no QApplication. Any thread. Every other way of reaching the GUI thread goes through
/// this one.
void post_to_ui(std::function<void()> work);

/// Posts `work` to the GUI thread and waits for it (runs it directly on the GUI thread). False,
/// without running it, when there is no UI or the UI is quitting; a caller waiting when
/// quit_ui() is called is released with false. `work` must not throw.
bool run_on_ui_thread(const std::function<void()>& work);

/// The UI is ending: callers waiting for dialogs and boxes are released (boxes answer "no"),
/// open message boxes are closed, and no further box or dialog is shown. The event loop itself
/// is ended by its owner (the tray's Exit). Any thread; once per process.
void quit_ui();
bool ui_quitting();

namespace detail {
/// Boxes and dialogs served again after quit_ui(); for tests that exercise quitting.
void reset_quit_for_tests();
/// Registers a wait that quit_ui() releases; the returned function unregisters it.
std::function<void()> on_quit(std::function<void()> release);
}  // namespace detail

}  // namespace corvane::ui
