/*
 * Watches its widget through an event filter and shows a label window after a single-shot delay.
 * Enter starts the timer, the timeout creates the label, and leave, a press, a double click or
 * hiding the widget stops the timer and deletes the label. timer_ and tip_ together hold the
 * state: a set tip_ means shown, a running timer means pending.
 */
#include "ui/tooltip.hpp"

#include <QEvent>
#include <QLabel>
#include <QWidget>

namespace corvane::ui {

Tooltip::Tooltip(QWidget* widget, QString text, int delay_ms, int wraplength)
    : QObject(widget), widget_(widget), text_(std::move(text)), wraplength_(wraplength) {
  timer_.setSingleShot(true);
  timer_.setInterval(delay_ms);
  connect(&timer_, &QTimer::timeout, this, &Tooltip::show);
  widget->installEventFilter(this);
}

Tooltip::~Tooltip() {
  // The window is top-level, so nothing else deletes it.
  delete tip_;
}

Tooltip::State Tooltip::state() const {
  if (tip_ != nullptr) return State::shown;
  return timer_.isActive() ? State::pending : State::idle;
}

void Tooltip::schedule() {
  if (widget_.isNull()) return;
  // Starting a running timer restarts it, so a second call begins the delay anew.
  timer_.start();
}

void Tooltip::show() {
  timer_.stop();
  QWidget* widget = widget_.data();
  if (tip_ != nullptr || widget == nullptr) return;
  tip_ = new QLabel(text_, nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  tip_->setAttribute(Qt::WA_ShowWithoutActivating);
  tip_->setStyleSheet(
      QStringLiteral("QLabel { background: #2b2b2b; color: #f0f0f0; border: none;"
                     " padding: 8px 10px; }"));
  tip_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  tip_->setWordWrap(true);
  // Wraps at wraplength pixels of text; the padding comes on top.
  const QRect text_box =
      tip_->fontMetrics().boundingRect(QRect(0, 0, wraplength_, 100000), Qt::TextWordWrap | Qt::AlignLeft, text_);
  // The 20 is the stylesheet's 10 px of padding on both sides: text 150 px wide gives a label 172
  // px wide.
  tip_->setFixedWidth(text_box.width() + 20 + 2);
  tip_->adjustSize();
  tip_->move(widget->mapToGlobal(QPoint(0, 0)) + QPoint(12, widget->height() + 4));
  tip_->show();
}

void Tooltip::hide() {
  timer_.stop();
  delete tip_;
  tip_ = nullptr;
}

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    switch (event->type()) {
      case QEvent::Enter:
        schedule();
        break;
      case QEvent::Leave:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::Hide:
        hide();
        break;
      default:
        break;
    }
  }
  // The base class returns false, so the widget still receives the events seen here.
  return QObject::eventFilter(watched, event);
}

Tooltip* attach_tooltip(QWidget* widget, const QString& text, int delay_ms, int wraplength) {
  return new Tooltip(widget, text, delay_ms, wraplength);
}

void attach_tooltip_to_widgets(const std::vector<QWidget*>& widgets, const QString& text, int delay_ms,
                               int wraplength) {
  for (QWidget* widget : widgets) attach_tooltip(widget, text, delay_ms, wraplength);
}

}  // namespace corvane::ui
