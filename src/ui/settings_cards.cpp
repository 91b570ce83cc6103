#include "ui/settings_cards.hpp"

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
#include <algorithm>
#include <memory>
#include <utility>

#include "base/settings.hpp"
#include "build_settings.hpp"
#include "tray/desktop_open.hpp"
#include "tray/locale.hpp"
#include "tray/settings_schema.hpp"
#include "tray/update_check.hpp"
#include "ui/qt_text.hpp"
#include "ui/tooltip.hpp"

namespace corvane::ui {

using tray::t;

namespace {

// The wheel moves three steps a notch: 20 pixels a step takes the form's length in a few turns.
constexpr int SCROLL_STEP = 20;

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

// Builds the form's blocks in their look and remembers how to re-label each one.
class FormBuilder {
 public:
  explicit FormBuilder(std::vector<std::function<void()>>& texts) : texts_(texts) {}

  // A label in one of the looks of the style sheet ("caption", "small", "section", "title").
  QLabel* label(QWidget* parent, const char* key, const char* role) {
    auto* label = new QLabel(qs(t(key)), parent);
    label->setProperty("role", role);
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
    if (fill) {
      field->setMinimumWidth(width);
      row->addWidget(column, 1);
    } else {
      field->setFixedWidth(width);
      row->addWidget(column, 0, Qt::AlignLeft);
    }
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

  QPushButton* button(QWidget* parent, const QString& text, const char* name, const char* role, QSize size) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setProperty("role", role);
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
    init_test_button(made);
    bind([made = QPointer(made)] {
      if (made) set_test_caption(made);
    });
    return made;
  }

  void bind(std::function<void()> retranslate) { texts_.push_back(std::move(retranslate)); }

 private:
  std::vector<std::function<void()>>& texts_;
};

QHBoxLayout* row_layout(int spacing) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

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
  const QSignalBlocker hold(combo);
  combo->clear();
  for (const auto& [member, label] : tray::language_option_labels())
    combo->addItem(qs(label), qs(std::string(tray::code(member))));
  const int shown = combo->findData(qs(code));
  combo->setCurrentIndex(shown >= 0 ? shown : 0);
}

namespace {

// ---- The cards, top to bottom ----

// The title, and at the right the Donate button and the version.
void add_header(FormBuilder& b, QWidget* parent, QVBoxLayout* layout) {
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
}

// Interface: language and theme side by side.
void add_interface_card(FormBuilder& b, QWidget* parent, QVBoxLayout* layout, const tray::FormInputs& inputs,
                        TrayConfigFormWidgets& form) {
  QVBoxLayout* card = b.section(parent, layout, "section.interface");
  auto* row = row_layout(16);
  auto* left = column_layout(2);
  left->addWidget(b.label(parent, "settings.language", "small"));
  form.language = new QComboBox(parent);
  form.language->setObjectName(QStringLiteral("language"));
  form.language->setFixedHeight(32);
  sync_language_combobox(form.language, inputs.language);
  left->addWidget(form.language);
  auto* right = column_layout(2);
  right->addWidget(b.label(parent, "settings.theme", "small"));
  form.appearance = new QComboBox(parent);
  form.appearance->setObjectName(QStringLiteral("appearance"));
  form.appearance->setFixedHeight(32);
  const std::vector<std::string> labels = tray::appearance_options();
  for (size_t i = 0; i < labels.size(); ++i)
    form.appearance->addItem(qs(labels[i]), qs(std::string(tray::APPEARANCE_KEYS[i])));
  form.appearance->setCurrentIndex(std::max(0, form.appearance->findData(qs(inputs.appearance))));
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
void add_mtproto_card(FormBuilder& b, QWidget* parent, QVBoxLayout* layout, const tray::FormInputs& inputs,
                      TrayConfigFormWidgets& form) {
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
void add_dc_card(FormBuilder& b, QWidget* parent, QVBoxLayout* layout, const tray::FormInputs& inputs,
                 TrayConfigFormWidgets& form) {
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
void add_cfproxy_card(FormBuilder& b, QWidget* parent, QVBoxLayout* layout, const tray::FormInputs& inputs,
                      TrayConfigFormWidgets& form) {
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
void add_cfworker_card(FormBuilder& b, QWidget* parent, QVBoxLayout* layout, const tray::FormInputs& inputs,
                       TrayConfigFormWidgets& form) {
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
void add_logs_card(FormBuilder& b, QWidget* parent, QVBoxLayout* layout, const tray::FormInputs& inputs,
                   TrayConfigFormWidgets& form) {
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
void add_updates_card(FormBuilder& b, QWidget* parent, QVBoxLayout* layout, const tray::FormInputs& inputs,
                      TrayConfigFormWidgets& form, const tray::UpdateStatus& status) {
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

}  // namespace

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

  add_header(b, parent, layout);
  add_interface_card(b, parent, layout, inputs, form);
  add_mtproto_card(b, parent, layout, inputs, form);
  add_dc_card(b, parent, layout, inputs, form);
  add_cfproxy_card(b, parent, layout, inputs, form);
  add_cfworker_card(b, parent, layout, inputs, form);
  add_logs_card(b, parent, layout, inputs, form);
  add_updates_card(b, parent, layout, inputs, form, status);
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
                     const std::string value = combo->currentData().toString().toStdString();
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
  QObject::connect(form.cf_test, &QPushButton::clicked, form.cf_test, [form, probes = hooks.probes] {
    on_cf_test(form.cf_test, form.user_domain_enabled, form.cfproxy_user_domain, probes);
  });
  QObject::connect(form.cfworker_test, &QPushButton::clicked, form.cfworker_test, [form, probes = hooks.probes] {
    on_cfworker_test(form.cfworker_test, form.cfproxy_worker_domain, probes);
  });
  return form;
}

FooterButtons install_tray_config_buttons(QFrame* footer, std::function<void()> on_save,
                                          std::function<void()> on_cancel) {
  std::vector<std::function<void()>> texts;
  FormBuilder b(texts);
  auto* layout = new QVBoxLayout(footer);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->setSpacing(0);
  add_separator(layout, footer);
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
  QObject::connect(buttons.save, &QPushButton::clicked, footer, std::move(on_save));
  QObject::connect(buttons.cancel, &QPushButton::clicked, footer, std::move(on_cancel));
  buttons.retranslate = [texts = std::move(texts)] {
    for (const auto& retranslate : texts) retranslate();
  };
  return buttons;
}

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
  inputs.appearance = form.appearance->currentData().toString().toStdString();
  inputs.language = form.language->currentData().toString().toStdString();
  return inputs;
}

}  // namespace corvane::ui
