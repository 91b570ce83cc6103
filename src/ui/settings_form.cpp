#include "ui/settings_form.hpp"

#include <spdlog/logger.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <memory>
#include <mutex>
#include <utility>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "build_settings.hpp"
#include "tray/desktop_open.hpp"
#include "tray/locale.hpp"
#include "tray/settings_schema.hpp"
#include "tray/update_check.hpp"
#include "ui/message_box.hpp"
#include "ui/tooltip.hpp"
#include "ui/ui_thread.hpp"

// The check mark and arrows of the style sheet are linked in from a static library: their
// registration must be asked for by name.
static void init_settings_resources() {
  // Q_INIT_RESOURCE declares an external symbol and does not work inside a namespace, which is why
  // this function stands outside corvane::ui.
  Q_INIT_RESOURCE(settings);
}

namespace corvane::ui {

using tray::t;

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The wheel moves three steps a notch: 20 pixels a step takes the form's length in a few turns.
constexpr int SCROLL_STEP = 20;

// The property that marks a Test button as busy; its caption and enablement follow it.
constexpr const char* TESTING = "testing";

// A button on which the property was never set yields an invalid QVariant, which reads as false,
// so it counts as idle.
bool testing(const QPushButton* button) {
  return button->property(TESTING).toBool();
}

// The window a Test button's result box belongs to; none once the window has gone.
QWidget* window_of(const QPointer<QPushButton>& button) {
  return button ? button->window() : nullptr;
}

// A combo box under the pointer would take the wheel from the scrolling form and change its
// pick; it takes the wheel only once the user has given it the focus.
class WheelOnlyWhenFocused : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Wheel) {
      if (auto* widget = qobject_cast<QWidget*>(watched); widget != nullptr && !widget->hasFocus()) {
        // Passed on to the scroll area instead.
        event->ignore();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

void take_wheel_only_when_focused(QComboBox* combo) {
  // A click or Tab gives it the focus; the wheel alone does not.
  combo->setFocusPolicy(Qt::StrongFocus);
  combo->installEventFilter(new WheelOnlyWhenFocused(combo));
}

// The Worker's Test button is usable while idle and while its entry names a domain.
void update_worker_button(QPushButton* button, const QLineEdit* entry) {
  // Uses the same coerce_domain_list as on_cfworker_test, so the button's state and the test agree
  // on what counts as a domain. The busy check matters because typing in the entry during a test
  // also ends up here and must not enable the button early.
  button->setEnabled(!testing(button) && !coerce_domain_list(entry->text().toStdString()).empty());
}

// Picks the caption from the busy mark, so the mark has to be set before this runs. A language
// change in the middle of a test therefore translates the loading caption and does not bring back
// the idle one.
void set_test_caption(QPushButton* button) {
  button->setText(qs(t(testing(button) ? "button.test_loading" : "button.test")));
}

// The mark goes first because the caption is derived from it. Disabling the button keeps a second
// click from starting a parallel test.
void begin_test(QPushButton* button) {
  button->setProperty(TESTING, true);
  set_test_caption(button);
  button->setEnabled(false);
}

// Probes done of the most there are, on the button while it tests: a silent endpoint takes a
// while per DC, and the caption shows the run moving.
tray::ProbeProgress test_progress(QPushButton* button) {
  return [button = QPointer(button)](size_t done, size_t total) {
    post_to_ui([button, done, total] {
      if (button && testing(button))
        button->setText(qs(t("button.test_progress", {{"done", static_cast<long long>(done)},
                                                       {"total", static_cast<long long>(total)}})));
    });
  };
}

// Leaves the button disabled: the caller decides, since the proxy test is available again at once
// while the Worker's depends on its entry.
void end_test(QPushButton* button) {
  button->setProperty(TESTING, false);
  set_test_caption(button);
}

// Builds the form's blocks in their look and remembers how to re-label each one.
class FormBuilder {
 public:
  // Keeps a reference, so the vector must outlive the builder and must not be moved away while
  // widgets are still being added.
  explicit FormBuilder(std::vector<std::function<void()>>& texts) : texts_(texts) {}

  // A label in one of the looks of the style sheet ("caption", "small", "section", "title").
  QLabel* label(QWidget* parent, const char* key, const char* role) {
    auto* label = new QLabel(qs(t(key)), parent);
    // The style sheet's [role="..."] selectors read this property. It is set at creation because
    // Qt does not restyle a widget by itself when a dynamic property changes later.
    label->setProperty("role", role);
    // The closure stores the bare `key` pointer, not a copy of the text, so keys must live as long
    // as the form; the callers pass string literals.
    bind([label = QPointer(label), key] {
      if (label) label->setText(qs(t(key)));
    });
    return label;
  }

  // The same explanation on each of `widgets`: wherever the pointer rests on a field.
  void tip(const std::vector<QWidget*>& widgets, const char* key) {
    QPointer<Tooltip> tip = attach_tooltip_to_widgets(widgets, qs(t(key)));
    bind([tip, key] {
      if (tip) tip->set_text(qs(t(key)));
    });
  }

  // A titled card; returns the layout its content goes into.
  QVBoxLayout* section(QWidget* parent, QVBoxLayout* layout, const char* title_key, int bottom_spacer = 6) {
    layout->addWidget(label(parent, title_key, "section"));
    layout->addSpacing(2);
    auto* card = new QFrame(parent);
    card->setProperty("role", "card");
    layout->addWidget(card);
    // The gap below the card is added before the caller fills it, which is fine because the
    // content goes into `inner`. The last card passes 0, so no gap is left at the form's end.
    layout->addSpacing(bottom_spacer);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(10, 8, 10, 8);
    inner->setSpacing(0);
    return inner;
  }

  QLineEdit* entry(QWidget* parent, const std::string& value, const char* name, int height = 36) {
    auto* entry = new QLineEdit(qs(value), parent);
    entry->setObjectName(name);
    entry->setFixedHeight(height);
    // A height other than the default also selects the "small" look: an entry of 32 gets a corner
    // radius of 8px in the style sheet instead of 10px.
    if (height != 36) entry->setProperty("role", "small");
    return entry;
  }

  // A caption 2 above an entry, in a column that carries the tooltip with them.
  QLineEdit* labeled_entry(QWidget* parent, QBoxLayout* row, const char* label_key, const std::string& value,
                           const char* tip_key, const char* name, int width, bool fill) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    QLabel* caption = label(column, label_key, "caption");
    layout->addWidget(caption);
    QLineEdit* field = entry(column, value, name);
    layout->addWidget(field);
    // With `fill`, `width` is only a minimum and the column takes the row's spare space; without
    // it, the width is fixed. In the first row the host (160, filling) grows with the window while
    // the port stays at 100.
    if (fill) {
      field->setMinimumWidth(width);
      row->addWidget(column, 1);
    } else {
      field->setFixedWidth(width);
      row->addWidget(column, 0, Qt::AlignLeft);
    }
    // The column is included so that the tooltip also covers the gap of 2 between caption and
    // entry, which belongs to neither of them.
    tip({caption, field, column}, tip_key);
    return field;
  }

  QCheckBox* check_box(QWidget* parent, const char* key, bool checked, const char* name) {
    auto* box = new QCheckBox(qs(t(key)), parent);
    box->setObjectName(name);
    box->setChecked(checked);
    box->setCursor(Qt::PointingHandCursor);
    bind([box = QPointer(box), key] {
      if (box) box->setText(qs(t(key)));
    });
    return box;
  }

  // The text is taken as it is and not registered for translation, which suits symbols such as
  // "?"; keyed_button and test_button add the registration.
  QPushButton* button(QWidget* parent, const QString& text, const char* name, const char* role, QSize size) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setProperty("role", role);
    // A width of 0 means that only the height is fixed: QSize(0, 32) leaves the width to the
    // caption and the layout, so a longer translation still fits.
    if (size.width() > 0)
      button->setFixedSize(size);
    else
      button->setFixedHeight(size.height());
    button->setCursor(Qt::PointingHandCursor);
    return button;
  }

  QPushButton* keyed_button(QWidget* parent, const char* key, const char* name, const char* role, QSize size) {
    QPushButton* made = button(parent, qs(t(key)), name, role, size);
    bind([made = QPointer(made), key] {
      if (made) made->setText(qs(t(key)));
    });
    return made;
  }

  QPushButton* test_button(QWidget* parent, const char* name, QSize size) {
    QPushButton* made = button(parent, qs(t("button.test")), name, "accent", size);
    made->setProperty(TESTING, false);
    // Goes through set_test_caption rather than a fixed key, because the right caption depends on
    // whether a test is running at that moment.
    bind([made = QPointer(made)] {
      if (made) set_test_caption(made);
    });
    return made;
  }

  // Closures run in the order of registration and may run long after the builder is gone, so they
  // must hold what they need themselves and check that their widgets still exist.
  void bind(std::function<void()> retranslate) { texts_.push_back(std::move(retranslate)); }

 private:
  std::vector<std::function<void()>>& texts_;
};

// The layout has no parent yet. The caller must hand it to a widget or another layout, which then
// owns it.
QHBoxLayout* row_layout(int spacing) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

// As with row_layout, ownership passes on when the caller adds the result to a layout or sets it
// on a widget.
QVBoxLayout* column_layout(int spacing) {
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

void open_page(std::string_view url) {
  tray::open_https_url(std::string(url));
}

}  // namespace

QString settings_style_sheet(const UiTheme& theme, Appearance a) {
  static std::once_flag resources;
  std::call_once(resources, init_settings_resources);
  auto c = [a](const ColorPair& pair) { return pair.in(a).name(); };
  const QString bg = c(theme.bg), field_bg = c(theme.field_bg), border = c(theme.field_border),
                text = c(theme.text_primary), secondary = c(theme.text_secondary), blue = c(theme.tg_blue),
                blue_hover = c(theme.tg_blue_hover);
  const QString arrow = a == Appearance::dark ? QStringLiteral("arrow-dark") : QStringLiteral("arrow-light");
  QString sheet = QStringLiteral(R"(
QWidget { font-family: "@ui"; }
QFrame#content { background: @bg; border: none; }
QScrollArea, QWidget#qt_scrollarea_viewport, QWidget#form { background: @bg; border: none; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: @border; border-radius: 4px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: @secondary; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
QFrame#footer { background: @bg; }
QFrame#separator { background: @border; border: none; }
QFrame[role="card"] { background: @field_bg; border: 1px solid @border; border-radius: 10px; }
QLabel { color: @text; background: transparent; }
QLabel[role="title"] { font-size: 17px; font-weight: bold; }
QLabel[role="section"] { font-size: 13px; font-weight: bold; }
QLabel[role="caption"] { font-size: 12px; color: @secondary; }
QLabel[role="small"] { font-size: 11px; color: @secondary; }
QLineEdit { font-size: 13px; background: @bg; color: @text; border: 1px solid @border; border-radius: 10px;
  padding: 0 8px; selection-background-color: @blue; selection-color: #ffffff; }
QLineEdit[role="small"] { border-radius: 8px; }
QLineEdit:disabled { color: @secondary; background: @field_bg; }
QLineEdit:focus, QPlainTextEdit:focus { border-color: @blue; }
QPlainTextEdit#dc_ip { font-family: "@mono"; font-size: 12px; background: @bg; color: @text;
  border: 1px solid @border; border-radius: 10px; padding: 4px 4px; selection-background-color: @blue;
  selection-color: #ffffff; }
QCheckBox { font-size: 13px; color: @text; spacing: 8px; background: transparent; }
QCheckBox:disabled { color: @secondary; }
QCheckBox::indicator { width: 14px; height: 14px; border: 2px solid @border; border-radius: 6px; background: @bg; }
QCheckBox::indicator:hover { border-color: @blue_hover; }
QCheckBox::indicator:checked { background: @blue; border-color: @blue; image: url(:/corvane/check.png); }
QCheckBox::indicator:checked:hover { background: @blue_hover; border-color: @blue_hover; }
QComboBox { font-size: 12px; color: @text; background: @bg; border: 1px solid @border; border-radius: 8px;
  padding: 0 8px; }
QComboBox::drop-down { subcontrol-origin: border; subcontrol-position: top right; width: 26px;
  background: @border; border-top-right-radius: 8px; border-bottom-right-radius: 8px; }
QComboBox::drop-down:hover { background: @secondary; }
QComboBox::down-arrow { image: url(:/corvane/@arrow.png); width: 12px; height: 12px; }
QComboBox QAbstractItemView { background: @field_bg; color: @text; border: 1px solid @border; outline: 0;
  selection-background-color: @border; selection-color: @text; }
QPushButton { padding: 0; }
QPushButton[role="accent"] { background: @blue; color: #ffffff; border: 1px solid @border; border-radius: 8px;
  font-size: 13px; }
QPushButton[role="accent"]:hover { background: @blue_hover; }
QPushButton[role="accent"]:disabled { background: @border; color: @secondary; }
QPushButton#regenerate { border-radius: 10px; font-size: 18px; }
QPushButton[role="help"] { background: @blue; color: #ffffff; border: 1px solid @border; border-radius: 8px;
  font-size: 14px; }
QPushButton[role="help"]:hover { background: @blue_hover; }
QPushButton[role="plain"] { background: @field_bg; color: @text; border: 1px solid @border; border-radius: 8px;
  font-size: 13px; padding: 0 14px; }
QPushButton[role="plain"]:hover { background: @border; }
QPushButton#cancel { border-radius: 10px; font-size: 14px; }
QPushButton#save { background: @blue; color: #ffffff; border: none; border-radius: 10px; font-size: 14px;
  font-weight: bold; }
QPushButton#save:hover { background: @blue_hover; }
QPushButton#donate { background: #22c55e; color: #ffffff; border: none; border-radius: 8px; font-size: 13px;
  font-weight: bold; }
QPushButton#donate:hover { background: #16a34a; }
)");
  // Longest names first, so that no name is replaced inside a longer one.
  const std::pair<const char*, QString> values[] = {{"@blue_hover", blue_hover},
                                                    {"@secondary", secondary},
                                                    {"@field_bg", field_bg},
                                                    {"@border", border},
                                                    {"@arrow", arrow},
                                                    {"@text", text},
                                                    {"@blue", blue},
                                                    {"@mono", theme.mono_font_family},
                                                    {"@ui", theme.ui_font_family},
                                                    {"@bg", bg}};
  for (const auto& [name, value] : values) sheet.replace(QLatin1String(name), value);
  return sheet;
}

ScrollAndFooter tray_settings_scroll_and_footer(QFrame* content) {
  auto* layout = static_cast<QVBoxLayout*>(content->layout());
  auto* scroll = new QScrollArea(content);
  scroll->setObjectName(QStringLiteral("form_scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->verticalScrollBar()->setSingleStep(SCROLL_STEP);
  // A tooltip stays where its field was; once the form moves under it, it points at another.
  QObject::connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, scroll, [scroll] {
    for (Tooltip* tip : scroll->findChildren<Tooltip*>()) tip->hide();
  });
  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("form"));
  scroll->setWidget(form);
  auto* footer = new QFrame(content);
  footer->setObjectName(QStringLiteral("footer"));
  layout->addWidget(scroll, 1);
  layout->addWidget(footer, 0);
  return {scroll, form, footer};
}

void sync_language_combobox(QComboBox* combo, const std::string& code) {
  // Clearing and refilling would otherwise report index changes that no user made.
  const QSignalBlocker hold(combo);
  combo->clear();
  // The label is what the user sees; the code travels as item data, which is how the pick is found
  // again after a refill.
  for (const auto& [member, label] : tray::language_option_labels())
    combo->addItem(qs(label), qs(std::string(tray::code(member))));
  const int shown = combo->findData(qs(code));
  // findData() returns -1 for a code that is not offered; the first language is shown then.
  combo->setCurrentIndex(shown >= 0 ? shown : 0);
}

TrayConfigFormWidgets install_tray_config_form(QWidget* parent, const tray::TraySettings& cfg,
                                               const tray::TraySettings& defaults, FormHooks hooks) {
  tray::set_language(tray::setting::LANGUAGE.get(cfg, defaults));
  const tray::FormInputs inputs = tray::form_inputs_from(cfg, defaults);
  const tray::UpdateStatus status = tray::get_status();

  auto texts = std::make_shared<std::vector<std::function<void()>>>();
  FormBuilder b(*texts);
  TrayConfigFormWidgets form;

  auto* layout = new QVBoxLayout(parent);
  // Clear of the scroll bar, which lies over the form's right edge.
  layout->setContentsMargins(0, 0, 10, 8);
  layout->setSpacing(0);

  // Header: the title, and at the right the Donate button and the version.
  auto* header = row_layout(6);
  header->addWidget(b.label(parent, "settings.title", "title"), 1);
  QPushButton* donate = b.button(parent, QStringLiteral("Donate ♥"), "donate", "", QSize(90, 28));
  header->addWidget(donate, 0, Qt::AlignVCenter);
  auto* version = new QLabel(QStringLiteral("v") + qs(std::string(PROXY_VERSION)), parent);
  version->setProperty("role", "caption");
  header->addWidget(version, 0, Qt::AlignVCenter);
  layout->addLayout(header);
  layout->addSpacing(6);
  // The window stays as it is: a tray program has no taskbar entry to bring a minimised one back.
  QObject::connect(donate, &QPushButton::clicked, donate, [] { open_page(build::FUNDING_PAGE_URL); });

  // Interface: language and theme side by side.
  {
    QVBoxLayout* card = b.section(parent, layout, "section.interface");
    auto* row = row_layout(16);
    auto* left = column_layout(2);
    left->addWidget(b.label(parent, "settings.language", "small"));
    form.language = new QComboBox(parent);
    form.language->setObjectName(QStringLiteral("language"));
    form.language->setFixedHeight(32);
    sync_language_combobox(form.language, std::string(tray::code(tray::language_from_label(inputs.language_label))));
    left->addWidget(form.language);
    auto* right = column_layout(2);
    right->addWidget(b.label(parent, "settings.theme", "small"));
    form.appearance = new QComboBox(parent);
    form.appearance->setObjectName(QStringLiteral("appearance"));
    form.appearance->setFixedHeight(32);
    const std::vector<std::string> labels = tray::appearance_options();
    for (size_t i = 0; i < labels.size(); ++i)
      form.appearance->addItem(qs(labels[i]), qs(std::string(tray::APPEARANCE_KEYS[i])));
    form.appearance->setCurrentText(qs(inputs.appearance_label));
    take_wheel_only_when_focused(form.language);
    take_wheel_only_when_focused(form.appearance);
    right->addWidget(form.appearance);
    row->addLayout(left, 1);
    row->addLayout(right, 1);
    card->addLayout(row);
    // Its state is the autostart entry's, which the window sets when it opens.
    card->addSpacing(6);
    form.autostart = b.check_box(parent, "settings.autostart", false, "autostart");
    b.tip({form.autostart}, "tip.autostart");
    card->addWidget(form.autostart);
  }

  // MTProto: host and port, then the secret with its regenerate button.
  {
    QVBoxLayout* card = b.section(parent, layout, "section.mtproto");
    auto* first = row_layout(10);
    form.host = b.labeled_entry(parent, first, "label.host", inputs.host, "tip.host", "host", 160, true);
    form.port = b.labeled_entry(parent, first, "label.port", inputs.port, "tip.port", "port", 100, false);
    card->addLayout(first);
    card->addSpacing(6);
    auto* second = row_layout(10);
    form.secret = b.labeled_entry(parent, second, "label.secret", inputs.secret, "tip.secret", "secret", 160, true);
    QPushButton* regenerate = b.button(parent, QStringLiteral("↺"), "regenerate", "accent", QSize(36, 36));
    second->addWidget(regenerate, 0, Qt::AlignBottom);
    card->addLayout(second);
    QObject::connect(regenerate, &QPushButton::clicked, form.secret,
                     [secret = form.secret] { secret->setText(qs(tray::new_secret())); });
  }

  // DC list.
  {
    QVBoxLayout* card = b.section(parent, layout, "section.dc");
    QLabel* hint = b.label(parent, "label.dc_hint", "small");
    card->addWidget(hint);
    card->addSpacing(4);
    form.dc = new QPlainTextEdit(parent);
    form.dc->setObjectName(QStringLiteral("dc_ip"));
    form.dc->setPlainText(qs(inputs.dc_text));
    form.dc->setFixedHeight(88);
    form.dc->setMinimumWidth(200);
    form.dc->setTabChangesFocus(true);
    card->addWidget(form.dc);
    b.tip({hint, form.dc}, "tip.dc");
  }

  // Cloudflare proxy: the fallback itself, and the user's own domain.
  {
    QVBoxLayout* card = b.section(parent, layout, "section.cfproxy");
    auto* first = row_layout(6);
    form.cfproxy = b.check_box(parent, "label.cf_enable", inputs.cfproxy, "cfproxy");
    b.tip({form.cfproxy}, "tip.cfproxy");
    first->addWidget(form.cfproxy, 1);
    form.cf_test = b.test_button(parent, "cf_test", QSize(56, 28));
    first->addWidget(form.cf_test, 0, Qt::AlignRight);
    card->addLayout(first);
    card->addSpacing(4);
    auto* second = row_layout(10);
    form.user_domain_enabled =
        b.check_box(parent, "label.cf_custom_domain", inputs.user_domain_enabled, "user_domain_enabled");
    b.tip({form.user_domain_enabled}, "tip.cfproxy_user_domain_cb");
    second->addWidget(form.user_domain_enabled);
    auto* domain = row_layout(6);
    form.cfproxy_user_domain = b.entry(parent, inputs.cfproxy_user_domain, "cfproxy_user_domain", 32);
    b.tip({form.cfproxy_user_domain}, "tip.cfproxy_domain");
    domain->addWidget(form.cfproxy_user_domain, 1);
    QPushButton* help = b.button(parent, QStringLiteral("?"), "cf_help", "help", QSize(28, 32));
    domain->addWidget(help);
    second->addLayout(domain, 1);
    card->addLayout(second);
    QObject::connect(help, &QPushButton::clicked, help, [] { open_page(build::CFPROXY_HELP_URL); });
    auto follow_box = [box = form.user_domain_enabled, entry = form.cfproxy_user_domain] {
      entry->setEnabled(box->isChecked());
      if (!box->isChecked()) entry->clear();
    };
    QObject::connect(form.user_domain_enabled, &QCheckBox::toggled, form.cfproxy_user_domain, follow_box);
    follow_box();
  }

  // Cloudflare Worker.
  {
    QVBoxLayout* card = b.section(parent, layout, "section.cfworker");
    QLabel* caption = b.label(parent, "label.cfworker_domains", "small");
    card->addWidget(caption);
    card->addSpacing(6);
    auto* row = row_layout(6);
    form.cfproxy_worker_domain = b.entry(parent, inputs.cfproxy_worker_domain, "cfproxy_worker_domain", 32);
    row->addWidget(form.cfproxy_worker_domain, 1);
    form.cfworker_test = b.test_button(parent, "cfworker_test", QSize(56, 32));
    row->addWidget(form.cfworker_test);
    QPushButton* help = b.button(parent, QStringLiteral("?"), "cfworker_help", "help", QSize(28, 32));
    row->addWidget(help);
    card->addLayout(row);
    b.tip({caption, form.cfproxy_worker_domain}, "tip.cfworker_domain");
    QObject::connect(help, &QPushButton::clicked, help, [] { open_page(build::CFWORKER_HELP_URL); });
    auto follow_entry = [button = form.cfworker_test, entry = form.cfproxy_worker_domain] {
      update_worker_button(button, entry);
    };
    QObject::connect(form.cfproxy_worker_domain, &QLineEdit::textChanged, form.cfworker_test, follow_entry);
    follow_entry();
  }

  // Logs and performance.
  {
    QVBoxLayout* card = b.section(parent, layout, "section.logs");
    form.verbose = b.check_box(parent, "label.verbose", inputs.verbose, "verbose");
    b.tip({form.verbose}, "tip.verbose");
    card->addWidget(form.verbose);
    card->addSpacing(6);
    struct Row {
      const char* label;
      const char* tip;
    };
    const Row rows[] = {
        {"label.buf_kb", "tip.buf_kb"}, {"label.pool_size", "tip.pool"}, {"label.log_max_mb", "tip.log_mb"}};
    for (size_t i = 0; i < std::size(rows); ++i) {
      if (i > 0) card->addSpacing(5);
      auto* row = new QWidget(parent);
      auto* column = column_layout(2);
      row->setLayout(column);
      QLabel* caption = b.label(row, rows[i].label, "small");
      column->addWidget(caption);
      const std::string name(tray::ADV_KEYS[i]);
      form.adv[i] = b.entry(row, inputs.adv[i], name.c_str(), 32);
      column->addWidget(form.adv[i]);
      card->addWidget(row);
      b.tip({caption, form.adv[i], row}, rows[i].tip);
    }
  }

  // Updates.
  {
    QVBoxLayout* card = b.section(parent, layout, "section.updates", 0);
    form.check_updates = b.check_box(parent, "label.check_updates", inputs.check_updates, "check_updates");
    b.tip({form.check_updates}, "tip.check_updates");
    card->addWidget(form.check_updates);
    card->addSpacing(6);
    form.update_status = new QLabel(qs(tray::update_status_text(status)), parent);
    form.update_status->setObjectName(QStringLiteral("update_status"));
    form.update_status->setProperty("role", "small");
    form.update_status->setWordWrap(true);
    form.update_status->setMaximumWidth(INNER_W);
    card->addWidget(form.update_status);
    b.bind([label = QPointer(form.update_status), status] {
      if (label) label->setText(qs(tray::update_status_text(status)));
    });
    card->addSpacing(8);
    QPushButton* release = b.keyed_button(parent, "button.open_release", "open_release", "plain", QSize(0, 32));
    card->addWidget(release, 0, Qt::AlignLeft);
    QObject::connect(release, &QPushButton::clicked, release,
                     [page = tray::release_page_url(status)] { open_page(page); });
  }
  layout->addStretch(1);

  // The combo boxes' choices follow the language; the picks stay.
  b.bind([language = QPointer(form.language), appearance = QPointer(form.appearance)] {
    if (language) sync_language_combobox(language, language->currentData().toString().toStdString());
    if (appearance) {
      const QSignalBlocker hold(appearance.data());
      const std::vector<std::string> labels = tray::appearance_options();
      for (int i = 0; i < appearance->count() && i < static_cast<int>(labels.size()); ++i)
        appearance->setItemText(i, qs(labels[static_cast<size_t>(i)]));
    }
  });
  form.retranslate = [texts] {
    for (const auto& retranslate : *texts) retranslate();
  };

  QObject::connect(form.appearance, &QComboBox::activated, form.appearance,
                   [combo = form.appearance, on_change = hooks.on_appearance_change](int) {
                     const std::string value = tray::appearance_to_cfg(combo->currentText().toStdString());
                     apply_ui_appearance(value);
                     if (on_change) on_change(value);
                   });
  QObject::connect(form.language, &QComboBox::activated, form.language,
                   [combo = form.language, retranslate = form.retranslate, on_change = hooks.on_language_change](int) {
                     const std::string code = combo->currentData().toString().toStdString();
                     tray::set_language(code);
                     retranslate();
                     if (on_change) on_change(code);
                   });
  QObject::connect(form.cf_test, &QPushButton::clicked, form.cf_test,
                   [form, probes = hooks.probes] { on_cf_test(form, probes); });
  QObject::connect(form.cfworker_test, &QPushButton::clicked, form.cfworker_test,
                   [form, probes = hooks.probes] { on_cfworker_test(form, probes); });
  return form;
}

FooterButtons install_tray_config_buttons(QFrame* footer, std::function<void()> on_save,
                                          std::function<void()> on_cancel) {
  // The footer has a list of its own, so form.retranslate does not reach it; the settings window
  // calls the footer's retranslate from its language hook.
  std::vector<std::function<void()>> texts;
  FormBuilder b(texts);
  auto* layout = new QVBoxLayout(footer);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->setSpacing(0);
  auto* separator = new QFrame(footer);
  separator->setObjectName(QStringLiteral("separator"));
  separator->setFixedHeight(1);
  layout->addWidget(separator);
  layout->addSpacing(10);
  auto* row = row_layout(8);
  FooterButtons buttons;
  buttons.save = b.keyed_button(footer, "button.save", "save", "", QSize(0, 38));
  buttons.cancel = b.keyed_button(footer, "button.cancel", "cancel", "plain", QSize(0, 38));
  buttons.save->setDefault(true);
  b.tip({buttons.save}, "tip.save");
  b.tip({buttons.cancel}, "tip.cancel");
  row->addWidget(buttons.save, 1);
  row->addWidget(buttons.cancel, 1);
  layout->addLayout(row);
  // With the footer as context object, the callbacks are disconnected when it is destroyed.
  QObject::connect(buttons.save, &QPushButton::clicked, footer, std::move(on_save));
  QObject::connect(buttons.cancel, &QPushButton::clicked, footer, std::move(on_cancel));
  // Moving the list out is possible only because the builder, which refers to it, is not used
  // again. A button added after this line would not be translated.
  buttons.retranslate = [texts = std::move(texts)] {
    for (const auto& retranslate : texts) retranslate();
  };
  return buttons;
}

// Returns the fields as typed, without checking them; tray::validate_config_form does that on
// Save. The autostart box is left out because it is no setting of the file and the window applies
// it separately.
tray::FormInputs read_form_inputs(const TrayConfigFormWidgets& form) {
  tray::FormInputs inputs;
  inputs.host = form.host->text().toStdString();
  inputs.port = form.port->text().toStdString();
  inputs.secret = form.secret->text().toStdString();
  inputs.dc_text = form.dc->toPlainText().toStdString();
  inputs.verbose = form.verbose->isChecked();
  for (size_t i = 0; i < form.adv.size(); ++i) inputs.adv[i] = form.adv[i]->text().toStdString();
  inputs.check_updates = form.check_updates->isChecked();
  inputs.cfproxy = form.cfproxy->isChecked();
  inputs.user_domain_enabled = form.user_domain_enabled->isChecked();
  inputs.cfproxy_user_domain = form.cfproxy_user_domain->text().toStdString();
  inputs.cfproxy_worker_domain = form.cfproxy_worker_domain->text().toStdString();
  // The picks are returned as visible labels, the same form in which they came in. The appearance
  // label follows the UI language, so it has to be interpreted before the language changes again.
  inputs.appearance_label = form.appearance->currentText().toStdString();
  inputs.language_label = form.language->currentText().toStdString();
  return inputs;
}

// ---- The Test buttons ----

void on_cf_test(const TrayConfigFormWidgets& form, const ConnectivityProbes& probes) {
  QPushButton* button = form.cf_test;
  if (testing(button) || probes.threads == nullptr) return;
  std::vector<std::string> domains;
  if (form.user_domain_enabled->isChecked())
    domains = coerce_domain_list(form.cfproxy_user_domain->text().toStdString());
  begin_test(button);
  probes.threads->start([button = QPointer(button), domains, probes](std::stop_token stop) {
    try {
      if (!domains.empty()) {
        tray::MultiDomainResult results = probes.cfproxy_multi(domains, stop, test_progress(button));
        post_to_ui([button, results = std::move(results)] {
          const tray::ResultBox box = tray::multi_connectivity_box(t("connectivity.cfproxy_title"), results, "kws");
          show_info_nowait(box.message, box.title, window_of(button));
        });
      } else {
        const std::vector<std::string> pool = probes.domain_pool ? probes.domain_pool() : std::vector<std::string>{};
        tray::AutoTestResult result = probes.cfproxy_auto(pool, stop, test_progress(button));
        post_to_ui([button, result = std::move(result)] {
          const tray::ResultBox box =
              tray::connectivity_box(t("connectivity.cfproxy_title"), result.merged, result.working_domain.value_or(""),
                                     t("connectivity.cf_auto_fail"));
          show_info_nowait(box.message, box.title, window_of(button));
        });
      }
    } catch (...) {
      const std::string failure = logging::describe(std::current_exception());
      if (domains.empty())
        logging::proxy().error("CF proxy auto-test failed: {}", failure);
      else
        logging::proxy().error("CF proxy test failed: {}", failure);
    }
    post_to_ui([button] {
      if (!button) return;
      end_test(button);
      button->setEnabled(true);
    });
  });
}

void on_cfworker_test(const TrayConfigFormWidgets& form, const ConnectivityProbes& probes) {
  QPushButton* button = form.cfworker_test;
  if (testing(button) || probes.threads == nullptr) return;
  const std::vector<std::string> domains = coerce_domain_list(form.cfproxy_worker_domain->text().toStdString());
  if (domains.empty()) return;
  begin_test(button);
  probes.threads->start(
      [button = QPointer(button), entry = QPointer(form.cfproxy_worker_domain), domains, probes](std::stop_token stop) {
        try {
          tray::MultiDomainResult results = probes.cfworker_multi(domains, stop, test_progress(button));
          post_to_ui([button, results = std::move(results)] {
            const tray::ResultBox box = tray::multi_connectivity_box(t("connectivity.cfworker_title"), results, "DC");
            show_info_nowait(box.message, box.title, window_of(button));
          });
        } catch (...) {
          logging::proxy().error("CF worker test failed: {}", logging::describe(std::current_exception()));
        }
        post_to_ui([button, entry] {
          if (!button) return;
          end_test(button);
          if (entry)
            update_worker_button(button, entry);
          else
            button->setEnabled(false);
        });
      });
}

}  // namespace corvane::ui
