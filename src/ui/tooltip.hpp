// The hover tooltip of the tray's windows: shown after the pointer has rested on a widget for a
// while, just below it, wrapped, in fixed colours; gone on leave or a click.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <vector>

class QLabel;
class QWidget;

namespace corvane::ui {

inline constexpr int TOOLTIP_DELAY_MS = 450;
inline constexpr int TOOLTIP_WRAP_LENGTH = 320;

/// One tooltip bound to one widget or to a group of them (a field's caption, input and the frame
/// around both), owned by the widget that holds the others (it goes with it). A group shows one
/// window: the pointer moving between its widgets keeps it, leaving them all hides it. GUI thread.
class Tooltip : public QObject {
  Q_OBJECT
 public:
  enum class State { idle, pending, shown };

  Tooltip(QWidget* widget, QString text, int delay_ms = TOOLTIP_DELAY_MS, int wraplength = TOOLTIP_WRAP_LENGTH);
  Tooltip(const std::vector<QWidget*>& widgets, QString text, int delay_ms = TOOLTIP_DELAY_MS,
          int wraplength = TOOLTIP_WRAP_LENGTH);
  ~Tooltip() override;

  State state() const;
  QString text() const { return text_; }
  /// The text from the next time it shows (the language changed).
  void set_text(QString text) { text_ = std::move(text); }
  /// The tooltip's window while it is shown.
  QLabel* tip() const { return tip_; }

  void schedule();
  void show();
  void hide();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<QPointer<QWidget>> widgets_;
  // The group's widgets the pointer is in, and the one it entered the group by (the window
  // goes below it).
  std::vector<QObject*> hovered_;
  QPointer<QWidget> anchor_;
  QString text_;
  int wraplength_;
  QTimer timer_;
  QLabel* tip_ = nullptr;
};

/// Binds a tooltip to `widget`; the widget owns it.
Tooltip* attach_tooltip(QWidget* widget, const QString& text, int delay_ms = TOOLTIP_DELAY_MS,
                        int wraplength = TOOLTIP_WRAP_LENGTH);
/// One tooltip with this text and options for all of `widgets` (a field's caption, input and
/// frame), so the explanation shows once wherever the pointer rests on the field.
Tooltip* attach_tooltip_to_widgets(const std::vector<QWidget*>& widgets, const QString& text,
                                   int delay_ms = TOOLTIP_DELAY_MS, int wraplength = TOOLTIP_WRAP_LENGTH);

}  // namespace corvane::ui
