#include "ui/tooltip.hpp"

#include <QEvent>
#include <QLabel>
#include <QWidget>
#include <algorithm>

namespace corvane::ui {

namespace {

// The widget of the group that holds all the others, or the first.
QWidget* owner_of(const std::vector<QWidget*>& widgets) {
  for (QWidget* candidate : widgets)
    if (std::ranges::all_of(widgets, [&](QWidget* w) { return w == candidate || candidate->isAncestorOf(w); }))
      return candidate;
  return widgets.front();
}

}  // namespace

Tooltip::Tooltip(QWidget* widget, QString text, int delay_ms, int wraplength)
    : Tooltip(std::vector<QWidget*>{widget}, std::move(text), delay_ms, wraplength) {}

Tooltip::Tooltip(const std::vector<QWidget*>& widgets, QString text, int delay_ms, int wraplength)
    : QObject(owner_of(widgets)), text_(std::move(text)), wraplength_(wraplength) {
  timer_.setSingleShot(true);
  timer_.setInterval(delay_ms);
  connect(&timer_, &QTimer::timeout, this, &Tooltip::show);
  for (QWidget* widget : widgets) {
    widgets_.emplace_back(widget);
    widget->installEventFilter(this);
    // A widget of the group that goes while the pointer is on it no longer holds the window up.
    connect(widget, &QObject::destroyed, this, [this](QObject* gone) {
      std::erase(hovered_, gone);
      if (hovered_.empty()) hide();
    });
  }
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
  if (anchor_.isNull()) return;
  timer_.start();
}

void Tooltip::show() {
  timer_.stop();
  QWidget* widget = anchor_.data();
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
  switch (event->type()) {
    case QEvent::Enter:
      // Qt enters the outer widgets of a nested group first: the window goes below the first.
      if (hovered_.empty()) anchor_ = qobject_cast<QWidget*>(watched);
      if (std::ranges::find(hovered_, watched) == hovered_.end()) hovered_.push_back(watched);
      schedule();
      break;
    case QEvent::Leave:
    case QEvent::Hide:
      std::erase(hovered_, watched);
      if (hovered_.empty()) hide();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      hide();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

Tooltip* attach_tooltip(QWidget* widget, const QString& text, int delay_ms, int wraplength) {
  return new Tooltip(widget, text, delay_ms, wraplength);
}

Tooltip* attach_tooltip_to_widgets(const std::vector<QWidget*>& widgets, const QString& text, int delay_ms,
                                   int wraplength) {
  return new Tooltip(widgets, text, delay_ms, wraplength);
}

}  // namespace corvane::ui
