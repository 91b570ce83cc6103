#include "ui/message_box.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>
#include <mutex>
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

// On the GUI thread.
bool show_box(const BoxRequest& request) {
  BoxResponder answer_for;
  {
    std::lock_guard lock(responder_mutex);
    answer_for = responder;
  }
  if (answer_for) return answer_for(request);

  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(request.title));
  box.setText(QString::fromStdString(request.text));
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  switch (request.kind) {
    case BoxKind::error:
      box.setIcon(QMessageBox::Critical);
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case BoxKind::info:
      box.setIcon(QMessageBox::Information);
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case BoxKind::question:
      box.setIcon(QMessageBox::Question);
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      break;
  }
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // Not application-modal: the tray's menu stays usable while a box waits for its answer, so
  // Exit is always reachable (it closes the box). The caller still waits, in a loop of its own.
  box.setWindowModality(Qt::NonModal);
  open_boxes.emplace_back(&box);
  QEventLoop loop;
  QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
  box.show();
  box.raise();
  box.activateWindow();
  loop.exec();
  const int result = box.result();
  std::erase_if(open_boxes, [&](const QPointer<QMessageBox>& open) { return open.isNull() || open == &box; });
  return !ui_quitting() && result == QMessageBox::Yes;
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
  auto answer = std::make_shared<bool>(false);
  run_on_ui_thread([request, answer] { *answer = show_box(request); });
  return *answer;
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
