// Boxes and dialogs asked for from worker threads and from the GUI thread itself: each is shown
// on the GUI thread, each caller gets its own answer, and quitting releases everyone.
#include "ui/ui_thread.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ui_fixture.hpp"
#include "ui/message_box.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

// The boxes these tests do not answer through a responder of their own are real ones.
class UiThreadTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    show_real_boxes();
  }
};

TEST_F(UiThreadTest, BoxesFromWorkersAreShownOnTheGuiThreadAndEachCallerGetsItsAnswer) {
  std::mutex mutex;
  std::vector<BoxRequest> seen;
  bool all_on_gui_thread = true;
  set_box_responder([&](const BoxRequest& request) {
    std::lock_guard lock(mutex);
    all_on_gui_thread = all_on_gui_thread && QThread::currentThread() == qApp->thread();
    seen.push_back(request);
    return request.text.find("yes") != std::string::npos;
  });

  std::atomic<int> answered{0};
  bool answers[4] = {};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      answers[i] = ask_yes_no(i % 2 == 0 ? "say yes " + std::to_string(i) : "say no " + std::to_string(i));
      ++answered;
    });
  }
  workers.emplace_back([&] {
    show_error("broken");
    show_info("fine", "Own title");
    ++answered;
  });
  ASSERT_TRUE(serve_until([&] { return answered == 5; }, "every answer"));
  workers.clear();

  EXPECT_TRUE(all_on_gui_thread);
  EXPECT_TRUE(answers[0]);
  EXPECT_FALSE(answers[1]);
  EXPECT_TRUE(answers[2]);
  EXPECT_FALSE(answers[3]);
  ASSERT_EQ(seen.size(), 6u);
  // Default titles: the error title for errors, the program's name otherwise.
  for (const BoxRequest& r : seen) {
    if (r.text == "broken") {
      EXPECT_EQ(r.kind, BoxKind::error);
      EXPECT_EQ(r.title, "Corvane: error");
    } else if (r.text == "fine") {
      EXPECT_EQ(r.kind, BoxKind::info);
      EXPECT_EQ(r.title, "Own title");
    } else {
      EXPECT_EQ(r.kind, BoxKind::question);
      EXPECT_EQ(r.title, "Corvane");
    }
  }
}

TEST_F(UiThreadTest, RealBoxOnTheGuiThreadRunsThereAndQuitClosesItWithNo) {
  // A box asked for on the GUI thread runs its own loop there; a box asked for meanwhile from a
  // worker is served by that loop. quit_ui() then closes both, answering "no".
  std::atomic<bool> worker_answer{true};
  std::atomic<bool> worker_done{false};
  std::jthread worker;
  QTimer::singleShot(0, [&] {
    worker = std::jthread([&] {
      worker_answer = ask_yes_no("from a worker");
      worker_done = true;
    });
  });
  QTimer::singleShot(0, [] {
    // Once both boxes are up, quit.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll] {
      if (shown_boxes().size() == 2) {
        poll->deleteLater();
        quit_ui();
      }
    });
    poll->start(10);
  });
  EXPECT_FALSE(ask_yes_no("on the GUI thread"));
  ASSERT_TRUE(serve_until([&] { return worker_done.load(); }, "the worker's answer"));
  EXPECT_FALSE(worker_answer);
  // Once quitting, boxes answer "no" without being shown.
  EXPECT_FALSE(ask_yes_no("after quit"));
}

TEST_F(UiThreadTest, AWorkersOpenBoxDoesNotHoldUpTheGuiThread) {
  // The box is opened without a loop of its own on the GUI thread, so a wait of the GUI thread
  // (start-up waits for the first-run window and for the tray host) ends while it stays open.
  std::atomic<bool> answered{false};
  std::jthread worker([&] {
    ask_yes_no("still open");
    answered = true;
  });
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the worker's box"));
  run_ui_dialog([](DoneEvent done) { QTimer::singleShot(20, [done] { done.set(); }); });
  EXPECT_EQ(shown_boxes().size(), 1u);
  EXPECT_FALSE(answered);
  close_open_message_boxes();
  ASSERT_TRUE(serve_until([&] { return answered.load(); }, "the answer"));
}

TEST_F(UiThreadTest, DialogsRunOnTheGuiThreadUntilDoneFromAnyThread) {
  // The appearance is applied by the first call only.
  ASSERT_TRUE(ensure_ui_thread("dark"));
  const Appearance applied = current_appearance();
  ASSERT_TRUE(ensure_ui_thread(applied == Appearance::dark ? "light" : "dark"));
  EXPECT_EQ(current_appearance(), applied);

  // From the GUI thread: the builder runs at once; the caller waits in a nested loop.
  QWidget* window = nullptr;
  QTimer::singleShot(30, [&] {
    ASSERT_NE(window, nullptr);
    window->close();
  });
  run_ui_dialog([&](DoneEvent done) {
    window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(window, &QObject::destroyed, [done] { done.set(); });
    window->show();
  });
  EXPECT_TRUE(window != nullptr);

  // From two workers at once: both windows open; each caller waits for its own.
  std::vector<DoneEvent> events;
  std::mutex mutex;
  std::atomic<int> returned{0};
  auto builder = [&](DoneEvent done) {
    EXPECT_TRUE(on_ui_thread());
    std::lock_guard lock(mutex);
    events.push_back(done);
  };
  std::jthread first([&] {
    run_ui_dialog(builder);
    ++returned;
  });
  std::jthread second([&] {
    run_ui_dialog(builder);
    ++returned;
  });
  ASSERT_TRUE(serve_until(
      [&] {
        std::lock_guard lock(mutex);
        return events.size() == 2;
      },
      "two dialogs"));
  events[0].set();
  ASSERT_TRUE(serve_until([&] { return returned == 1; }, "the first caller's release"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned, 1) << "the second caller waits for its own dialog";
  events[1].set();
  ASSERT_TRUE(serve_until([&] { return returned == 2; }, "the second caller's release"));
}

TEST_F(UiThreadTest, FailingBuilderReleasesItsCallerAndTheNextDialogWorks) {
  std::atomic<bool> released{false};
  std::jthread worker([&] {
    run_ui_dialog([](DoneEvent) { throw std::runtime_error("broken builder"); });
    released = true;
  });
  ASSERT_TRUE(serve_until([&] { return released.load(); }, "release after a failing builder"));

  // On the GUI thread too, and a later dialog still runs.
  run_ui_dialog([](DoneEvent) { throw std::runtime_error("broken again"); });
  bool ran = false;
  run_ui_dialog([&](DoneEvent done) {
    ran = true;
    done.set();
  });
  EXPECT_TRUE(ran);
}

TEST_F(UiThreadTest, QuitReleasesWaitingDialogCallersAndNoNewDialogRuns) {
  std::atomic<bool> released{false};
  std::atomic<bool> built{false};
  std::jthread worker([&] {
    run_ui_dialog([&](DoneEvent) { built = true; });  // never done by itself
    released = true;
  });
  ASSERT_TRUE(serve_until([&] { return built.load(); }, "the dialog"));
  quit_ui();
  ASSERT_TRUE(serve_until([&] { return released.load(); }, "release by quit"));
  bool ran = false;
  run_ui_dialog([&](DoneEvent done) {
    ran = true;
    done.set();
  });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace corvane::ui
