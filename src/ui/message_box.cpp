#include "ui/message_box.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <algorithm>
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

// A box on screen and everyone waiting for its answer: a second request for the same box (the
// same kind, title, text and owner) raises this one and waits with the first. GUI thread only.
struct OpenBox {
  QPointer<QMessageBox> box;
  BoxKind kind;
  std::string text;
  std::string title;
  QPointer<QWidget> owner;
  std::vector<std::function<void(bool)>> answers;
};
std::vector<std::shared_ptr<OpenBox>> open_boxes;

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

void bring_forward(QWidget* box) {
  box->show();
  box->raise();
  box->activateWindow();
}

// The tray's own window the user is looking at (the settings or the first-run window): a box
// that belongs to no window still opens above it. Without a transient link a window manager
// that prevents focus stealing may map the box under the focused window, or an always-on-top
// window may cover it.
QWidget* window_in_front() {
  if (QWidget* active = QApplication::activeWindow();
      active != nullptr && active->inherits("corvane::ui::ThemedWindow"))
    return active;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible() && window->inherits("corvane::ui::ThemedWindow")) return window;
  return nullptr;
}

// A title wider than the box is cut by the window manager; the box is widened to show it whole.
// Makes `box` as wide as its title needs in the window manager's title bar. Qt sizes a box by its
// text and gives the title little room in its own font, so a window manager, whose title font is
// usually bold and a little larger and whose bar holds buttons, cuts a short box's title. The
// width goes on the row of buttons, which spans the box and leaves the text's wrapping alone: a
// box rebuilds its layout when its style changes (a style sheet applied after show), but keeps
// its button row.
void fit_title(QMessageBox* box) {
  auto* buttons = box->findChild<QDialogButtonBox*>();
  if (buttons == nullptr) return;
  QFont font = box->font();
  font.setBold(true);
  // Room for the title bar's buttons; capped, so that a long title never makes a box wider than
  // a screen.
  const int wanted = std::min(QFontMetrics(font).horizontalAdvance(box->windowTitle()) * 6 / 5 + 100, 620);
  buttons->setMinimumWidth(wanted);
}

void translate_buttons(QMessageBox* box) {
  // Qt's own captions stay English without its translations; the catalog has them.
  const std::pair<QMessageBox::StandardButton, const char*> captions[] = {
      {QMessageBox::Ok, "button.ok"}, {QMessageBox::Yes, "button.yes"}, {QMessageBox::No, "button.no"}};
  for (const auto& [which, key] : captions)
    if (QAbstractButton* button = box->button(which)) button->setText(QString::fromStdString(tray::t(key)));
}

// A box on screen, not waited for here: `on_answer` gets the answer when it closes. GUI thread.
// Not application-modal, so the tray's menu stays usable while a box is open and Exit is always
// reachable (it closes every box).
void open_box(const BoxRequest& request, std::function<void(bool)> on_answer) {
  std::erase_if(open_boxes, [](const std::shared_ptr<OpenBox>& open) { return open->box.isNull(); });
  for (const auto& open : open_boxes) {
    if (open->kind == request.kind && open->text == request.text && open->title == request.title &&
        open->owner == request.owner) {
      if (on_answer) open->answers.push_back(std::move(on_answer));
      bring_forward(open->box);
      return;
    }
  }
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
    case BoxKind::warning:
      box->setIcon(QMessageBox::Warning);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box->setDefaultButton(QMessageBox::No);
      break;
    case BoxKind::copy:
      box->setIcon(QMessageBox::Information);
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
      box->button(QMessageBox::Yes)->setText(QString::fromStdString(tray::t("dialog.copy_button")));
      box->button(QMessageBox::Cancel)->setText(QString::fromStdString(tray::t("button.cancel")));
      box->setDefaultButton(QMessageBox::Yes);
      break;
  }
  // The copy box names its buttons itself.
  if (request.kind != BoxKind::copy) translate_buttons(box);
  fit_title(box);
  box->setWindowModality(request.owner != nullptr ? Qt::WindowModal : Qt::NonModal);
  if (request.owner == nullptr) {
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // Linked to the window in front by the window system alone: the box does not go with it.
    if (QWidget* front = window_in_front(); front != nullptr && front->windowHandle() != nullptr) {
      box->winId();
      box->windowHandle()->setTransientParent(front->windowHandle());
    }
  }
  auto open = std::make_shared<OpenBox>(OpenBox{box, request.kind, request.text, request.title, request.owner, {}});
  if (on_answer) open->answers.push_back(std::move(on_answer));
  open_boxes.push_back(open);
  // Answered once: by its buttons, or "no" when it goes with its owner unanswered.
  auto answer_all = [open](bool yes) {
    std::erase(open_boxes, open);
    for (auto& call : std::exchange(open->answers, {})) call(yes);
  };
  QObject::connect(box, &QDialog::finished, box,
                   [answer_all](int result) { answer_all(!ui_quitting() && result == QMessageBox::Yes); });
  QObject::connect(box, &QObject::destroyed, [answer_all] { answer_all(false); });
  bring_forward(box);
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

void show_info_nowait(const std::string& text, const std::optional<std::string>& title, QWidget* owner) {
  BoxRequest request{BoxKind::info, text, title.value_or(default_title(BoxKind::info)), owner};
  if (qApp == nullptr) {
    std::fprintf(stderr, "%s: %s\n", request.title.c_str(), request.text.c_str());
    return;
  }
  if (ui_quitting()) return;
  // The owner is asked for on the GUI thread: it may go before the box is shown.
  auto show = [request, owner = QPointer<QWidget>(owner)]() mutable {
    request.owner = owner.data();
    if (!responder_answer(request)) open_box(request, {});
  };
  if (on_ui_thread())
    show();
  else
    post_to_ui(show);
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

namespace {

// Answers "no" in every open box that `which` picks, on the GUI thread.
void close_boxes(std::function<bool(const OpenBox&)> which) {
  auto close = [which = std::move(which)] {
    // A copy: closing a box returns from its exec() only after this loop.
    const auto boxes = open_boxes;
    for (const auto& open : boxes)
      if (!open->box.isNull() && which(*open)) open->box->done(QMessageBox::No);
  };
  if (qApp == nullptr) return;
  if (on_ui_thread())
    close();
  else
    post_to_ui(close);
}

}  // namespace

void close_open_message_boxes() {
  close_boxes([](const OpenBox&) { return true; });
}

void close_message_box(const std::string& text) {
  close_boxes([text](const OpenBox& open) { return open.text == text; });
}

}  // namespace corvane::ui
