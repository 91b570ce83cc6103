#include "ui/message_box.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tray/locale.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {

namespace {

std::mutex responder_mutex;
BoxResponder responder;

// The boxes on screen; GUI thread only.
std::vector<QPointer<QMessageBox>> open_boxes;

std::string default_title(BoxKind kind) {
  return tray::t(kind == BoxKind::error ? "app.error_title" : "app.name");
}

std::optional<bool> responder_answer(const BoxRequest& request) {
  BoxResponder answer_for;
  {
    std::lock_guard lock(responder_mutex);
    answer_for = responder;
  }
  if (answer_for) return answer_for(request);
  return std::nullopt;
}

// A box on screen, not waited for here: `on_answer` gets the answer when it closes. GUI thread.
// Not application-modal, so the tray's menu stays usable while a box is open and Exit is always
// reachable (it closes every box).
QMessageBox* open_box(const BoxRequest& request, std::function<void(bool)> on_answer) {
  // An owned box is modal to its window alone: the window takes no input while its question is
  // open, and cannot be closed under it.
  auto* box = new QMessageBox(request.owner);
  if (request.owner != nullptr) box->setWindowFlag(Qt::Dialog);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QString::fromStdString(request.title));
  box->setText(QString::fromStdString(request.text));
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  switch (request.kind) {
    case BoxKind::error:
      box->setIcon(QMessageBox::Critical);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case BoxKind::info:
      box->setIcon(QMessageBox::Information);
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case BoxKind::question:
      box->setIcon(QMessageBox::Question);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setDefaultButton(QMessageBox::Yes);
      break;
    case BoxKind::copy:
      box->setIcon(QMessageBox::Information);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
      box->button(QMessageBox::Yes)->setText(QString::fromStdString(tray::t("dialog.copy_button")));
      box->button(QMessageBox::Cancel)->setText(QString::fromStdString(tray::t("button.cancel")));
      box->setDefaultButton(QMessageBox::Yes);
      break;
  }
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->setWindowModality(request.owner != nullptr ? Qt::WindowModal : Qt::NonModal);
  open_boxes.emplace_back(box);
  // Answered once: by its buttons, or "no" when it goes with its owner unanswered.
  auto answer = std::make_shared<std::function<void(bool)>>(std::move(on_answer));
  QObject::connect(box, &QDialog::finished, box, [box, answer](int result) {
    std::erase_if(open_boxes, [&](const QPointer<QMessageBox>& open) { return open.isNull() || open == box; });
    if (auto call = std::exchange(*answer, {})) call(!ui_quitting() && result == QMessageBox::Yes);
  });
  QObject::connect(box, &QObject::destroyed, [answer] {
    if (auto call = std::exchange(*answer, {})) call(false);
  });
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

// A box asked for on the GUI thread itself: its caller waits in a loop of its own.
bool show_box_and_wait(const BoxRequest& request) {
  if (auto answer = responder_answer(request)) return *answer;
  bool answer = false;
  QEventLoop loop;
  open_box(request, [&](bool yes) {
    answer = yes;
    loop.quit();
  });
  loop.exec();
  return answer;
}

}  // namespace

void set_box_responder(BoxResponder new_responder) {
  std::lock_guard lock(responder_mutex);
  responder = std::move(new_responder);
}

bool msgbox(BoxKind kind, const std::string& text, const std::optional<std::string>& title) {
  BoxRequest request{kind, text, title.value_or(default_title(kind))};
  if (qApp == nullptr) {
    std::fprintf(stderr, "%s: %s\n", request.title.c_str(), request.text.c_str());
    return false;
  }
  if (ui_quitting()) return false;
  if (on_ui_thread()) return show_box_and_wait(request);

  // From another thread: the GUI thread opens the box and goes on with its own work (no loop is
  // nested in whatever it runs); this caller waits for the answer, or for quit_ui().
  struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> value;
    void set(bool yes) {
      std::lock_guard lock(mutex);
      if (!value) value = yes;
      changed.notify_all();
    }
  };
  auto answer = std::make_shared<Answer>();
  auto unregister = detail::on_quit([answer] { answer->set(false); });
  if (!run_on_ui_thread([request, answer] {
        if (auto given = responder_answer(request))
          answer->set(*given);
        else
          open_box(request, [answer](bool yes) { answer->set(yes); });
      }))
    answer->set(false);
  bool result;
  {
    std::unique_lock lock(answer->mutex);
    answer->changed.wait(lock, [&] { return answer->value.has_value(); });
    result = *answer->value;
  }
  unregister();
  return result;
}

bool owned_msgbox(QWidget* owner, BoxKind kind, const std::string& text, const std::string& title) {
  if (ui_quitting()) return false;
  return show_box_and_wait(BoxRequest{kind, text, title, owner});
}

void show_info_nowait(const std::string& text, const std::optional<std::string>& title) {
  BoxRequest request{BoxKind::info, text, title.value_or(default_title(BoxKind::info))};
  if (qApp == nullptr) {
    std::fprintf(stderr, "%s: %s\n", request.title.c_str(), request.text.c_str());
    return;
  }
  if (ui_quitting()) return;
  auto show = [request] {
    if (!responder_answer(request)) open_box(request, {});
  };
  if (on_ui_thread())
    show();
  else
    QMetaObject::invokeMethod(qApp, show, Qt::QueuedConnection);
}

void show_error(const std::string& text, const std::optional<std::string>& title) {
  msgbox(BoxKind::error, text, title);
}

void show_info(const std::string& text, const std::optional<std::string>& title) {
  msgbox(BoxKind::info, text, title);
}

bool ask_yes_no(const std::string& text, const std::optional<std::string>& title) {
  return msgbox(BoxKind::question, text, title);
}

void close_open_message_boxes() {
  auto close_all = [] {
    // A copy: closing a box returns from its exec() only after this loop.
    const auto boxes = open_boxes;
    for (const auto& box : boxes)
      if (!box.isNull()) box->done(QMessageBox::No);
  };
  if (qApp == nullptr) return;
  if (on_ui_thread())
    close_all();
  else
    QMetaObject::invokeMethod(qApp, close_all, Qt::QueuedConnection);
}

}  // namespace corvane::ui
