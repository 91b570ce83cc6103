/*
 * Shows the proxy's state as a card: a coloured dot with a title, a failure text, a grid of facts,
 * and buttons to start, stop or restart. Data comes in through show_status, which redraws
 * everything from one snapshot; clicks go out through the StateActions callbacks. A click disables
 * both buttons, and the next show_status decides whether they come back. Between the two, only
 * stops_ remembers what the first button means.
 */
#include "ui/state_section.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "tray/locale.hpp"

namespace corvane::ui {

using tray::t;

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The state's colour: the same in both appearances, each readable on either background.
QString dot_colour(const tray::StatusSnapshot& snapshot) {
  // Tested before the state, so a failure text turns the dot red whatever the state is.
  if (!tray::failure_text(snapshot).empty()) return QStringLiteral("#e5484d");
  switch (snapshot.status.state) {
    case ServiceState::running:
      return QStringLiteral("#30a46c");
    case ServiceState::starting:
      return QStringLiteral("#f5a524");
    case ServiceState::stopped:
    case ServiceState::failed:
      break;
  }
  // Grey stands for stopped, and for failed when there is no failure text to show.
  return QStringLiteral("#8b8d98");
}

constexpr int DOT_SIZE = 12;
constexpr int BUTTON_HEIGHT = 32;

}  // namespace

StateSection::StateSection(StateActions actions, QWidget* parent) : QFrame(parent), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("state"));
  setProperty("role", "card");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 14);
  column->setSpacing(8);

  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  dot_ = new QLabel(this);
  dot_->setFixedSize(DOT_SIZE, DOT_SIZE);
  state_ = new QLabel(this);
  state_->setObjectName(QStringLiteral("state_title"));
  state_->setProperty("role", "title");
  start_stop_ = new QPushButton(this);
  start_stop_->setObjectName(QStringLiteral("start_stop"));
  start_stop_->setProperty("role", "accent");
  restart_ = new QPushButton(qs(t("window.restart")), this);
  restart_->setObjectName(QStringLiteral("restart"));
  restart_->setProperty("role", "plain");
  for (QPushButton* button : {start_stop_, restart_}) {
    button->setFixedHeight(BUTTON_HEIGHT);
    button->setMinimumWidth(96);
    button->setCursor(Qt::PointingHandCursor);
  }
  head->addWidget(dot_);
  // The stretch gives the title the spare width, which keeps the buttons at the right edge.
  head->addWidget(state_, 1);
  head->addWidget(start_stop_);
  head->addWidget(restart_);
  column->addLayout(head);

  failure_ = new QLabel(this);
  failure_->setObjectName(QStringLiteral("failure"));
  failure_->setWordWrap(true);
  failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  failure_->hide();
  column->addWidget(failure_);

  // Two pairs to a row keep the section short on a small screen.
  auto* facts = new QGridLayout;
  facts->setHorizontalSpacing(16);
  facts->setVerticalSpacing(6);
  // Sets the member through the reference to its pointer, so show_status can fill the label later.
  // Each pair takes two columns: pair 1 puts its caption in column 2 and its value in column 3.
  auto add_fact = [&](int row, int pair, const char* key, QLabel*& value, const char* name) {
    auto* caption = new QLabel(qs(t(key)), this);
    caption->setProperty("role", "caption");
    value = new QLabel(this);
    value->setObjectName(QString::fromLatin1(name));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts->addWidget(caption, row, pair * 2);
    facts->addWidget(value, row, pair * 2 + 1);
  };
  add_fact(0, 0, "window.address", address_, "address");
  add_fact(0, 1, "window.uptime", uptime_, "uptime");
  add_fact(1, 0, "window.sessions", sessions_, "sessions");
  add_fact(2, 0, "window.bytes_up", bytes_up_, "bytes_up");
  add_fact(2, 1, "window.bytes_down", bytes_down_, "bytes_down");
  // The value columns, 1 and 3, share the spare width equally; captions keep their own.
  facts->setColumnStretch(1, 1);
  facts->setColumnStretch(3, 1);
  column->addLayout(facts);

  connect(start_stop_, &QPushButton::clicked, this, &StateSection::on_start_stop);
  connect(restart_, &QPushButton::clicked, this, [this] {
    // Disabled before the callback runs, so that a show_status called from within it has the last
    // word on the buttons.
    start_stop_->setEnabled(false);
    restart_->setEnabled(false);
    if (actions_.restart) actions_.restart();
  });
  // Has to come last: it writes to the labels and buttons created above. It also gives the first
  // button its text.
  show_status({});
}

void StateSection::show_status(const tray::StatusSnapshot& snapshot) {
  const tray::ProxyStatus& status = snapshot.status;
  // The dot's own style sheet overrides the transparent QLabel background of the window's sheet. A
  // radius of half the size, 12 / 2 = 6, makes the square a circle.
  dot_->setStyleSheet(
      QStringLiteral("background: %1; border-radius: %2px;").arg(dot_colour(snapshot)).arg(DOT_SIZE / 2));
  state_->setText(qs(tray::state_title(snapshot)));
  const std::string failure = tray::failure_text(snapshot);
  failure_->setText(qs(failure));
  failure_->setVisible(!failure.empty());

  // Sessions and uptime show a dash while starting; the address goes by its own text instead.
  const bool live = status.state == ServiceState::running;
  const std::string address = tray::address_text(snapshot);
  address_->setText(address.empty() ? QStringLiteral("—") : qs(address));
  sessions_->setText(live ? QString::number(status.active_sessions) : QStringLiteral("—"));
  // The counters add up across runs, so they stay meaningful while the proxy is stopped.
  bytes_up_->setText(qs(tray::byte_size_text(status.bytes_up)));
  bytes_down_->setText(qs(tray::byte_size_text(status.bytes_down)));
  uptime_->setText(live ? qs(tray::duration_text(snapshot.uptime)) : QStringLiteral("—"));

  // Starting counts as well, so a start under way can be stopped. The button's text and
  // on_start_stop both go by this value, so a click does what the button says.
  stops_ = status.state == ServiceState::running || status.state == ServiceState::starting;
  start_stop_->setText(qs(t(stops_ ? "window.stop" : "window.start")));
  start_stop_->setEnabled(!snapshot.changing);
  restart_->setEnabled(!snapshot.changing);
}

void StateSection::on_start_stop() {
  // Picked before anything runs: a show_status during the action may change stops_ but not this
  // choice.
  const auto& action = stops_ ? actions_.stop : actions_.start;
  // Until the next snapshot tells how the change goes: a second click would only queue another.
  start_stop_->setEnabled(false);
  restart_->setEnabled(false);
  // Calling an empty std::function would throw, hence the test.
  if (action) action();
}

}  // namespace corvane::ui
