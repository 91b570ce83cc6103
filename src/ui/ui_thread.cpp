#include "ui/ui_thread.hpp"

#include <spdlog/logger.h>

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include "base/logging.hpp"
#include "tray/logging_setup.hpp"
#include "ui/message_box.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {

namespace {

std::atomic<bool> quitting{false};

// Releases for the waits in progress; quit_ui() calls them all.
std::mutex releases_mutex;
std::list<std::function<void()>> releases;

std::once_flag appearance_applied;

}  // namespace

namespace detail {

void reset_quit_for_tests() {
  quitting = false;
}

std::function<void()> on_quit(std::function<void()> release) {
  std::lock_guard lock(releases_mutex);
  auto entry = releases.insert(releases.end(), std::move(release));
  return [entry] {
    std::lock_guard unlock(releases_mutex);
    releases.erase(entry);
  };
}

}  // namespace detail

bool on_ui_thread() {
  return qApp != nullptr && QThread::currentThread() == qApp->thread();
}

struct DoneEvent::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  // The nested loop a GUI-thread caller waits in, while it waits.
  QEventLoop* loop = nullptr;
};

DoneEvent::DoneEvent() : state_(std::make_shared<State>()) {}

void DoneEvent::set() const {
  std::lock_guard lock(state_->mutex);
  if (state_->set) return;
  state_->set = true;
  state_->changed.notify_all();
  // Queued: the loop may belong to a caller further down this thread's stack.
  if (state_->loop != nullptr) QMetaObject::invokeMethod(state_->loop, &QEventLoop::quit, Qt::QueuedConnection);
}

bool DoneEvent::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

bool ensure_ui_thread(const std::string& mode) {
  if (qApp == nullptr) return false;
  // Applied on the GUI thread alone, so no thread holds the once-flag while waiting for another.
  auto apply_once = [&] { std::call_once(appearance_applied, [&] { apply_ui_appearance(mode); }); };
  if (on_ui_thread())
    apply_once();
  else
    run_on_ui_thread(apply_once);
  return true;
}

void run_ui_dialog(const std::function<void(DoneEvent)>& builder) {
  if (qApp == nullptr || quitting) return;
  DoneEvent done;
  auto work = [builder](DoneEvent event) {
    if (quitting) {
      event.set();
      return;
    }
    try {
      builder(event);
    } catch (...) {
      tray::log().error("Dialog failed: {}", logging::describe(std::current_exception()));
      event.set();
    }
  };
  const std::shared_ptr<DoneEvent::State>& state = done.state_;
  auto unregister = detail::on_quit([done] { done.set(); });
  // Asked again once the wait can be released: a quit_ui() just before would leave it waiting
  // for a loop that no longer runs.
  if (quitting) {
    unregister();
    return;
  }
  if (on_ui_thread()) {
    work(done);
    QEventLoop loop;
    bool wait = false;
    {
      std::lock_guard lock(state->mutex);
      wait = !state->set;
      if (wait) state->loop = &loop;
    }
    if (wait) {
      loop.exec();
      std::lock_guard lock(state->mutex);
      state->loop = nullptr;
    }
  } else {
    post_to_ui([work, done] { work(done); });
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->set; });
  }
  unregister();
}

void post_to_ui(std::function<void()> work) {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

bool run_on_ui_thread(const std::function<void()>& work) {
  if (qApp == nullptr || quitting) return false;
  if (on_ui_thread()) {
    work();
    return true;
  }
  // A call that has started runs to its end before its caller is released, since `work` may
  // touch the caller's stack; quit_ui() only cancels calls that have not started (and closes the
  // boxes that keep started ones waiting).
  enum class Stage { pending, running, ran, cancelled };
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::pending;
  };
  auto call = std::make_shared<Call>();
  auto unregister = detail::on_quit([call] {
    std::lock_guard lock(call->mutex);
    if (call->stage == Stage::pending) {
      call->stage = Stage::cancelled;
      call->changed.notify_all();
    }
  });
  if (quitting) {
    unregister();
    return false;
  }
  post_to_ui([work, call] {
    {
      std::lock_guard lock(call->mutex);
      if (call->stage != Stage::pending) return;
      call->stage = Stage::running;
    }
    work();
    std::lock_guard lock(call->mutex);
    call->stage = Stage::ran;
    call->changed.notify_all();
  });
  Stage stage;
  {
    std::unique_lock lock(call->mutex);
    call->changed.wait(lock, [&] { return call->stage == Stage::ran || call->stage == Stage::cancelled; });
    stage = call->stage;
  }
  unregister();
  return stage == Stage::ran;
}

void quit_ui() {
  quitting = true;
  std::list<std::function<void()>> pending;
  {
    std::lock_guard lock(releases_mutex);
    pending = releases;
  }
  for (auto& release : pending) release();
  close_open_message_boxes();
}

bool ui_quitting() {
  return quitting;
}

}  // namespace corvane::ui
