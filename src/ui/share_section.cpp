#include "ui/share_section.hpp"

#include <spdlog/logger.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <initializer_list>
#include <utility>

#include "base/logging.hpp"
#include "protocol/transport.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/proxy_link.hpp"
#include "tray/settings_schema.hpp"
#include "ui/clipboard.hpp"
#include "ui/message_box.hpp"
#include "ui/qr_code.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {

namespace setting = tray::setting;
using tray::log;
using tray::t;

namespace {

// The height of the link's field and its buttons, as the window's other buttons have.
constexpr int CONTROL_HEIGHT = 32;

bool is_loopback(const std::string& host) {
  return host.starts_with("127.");
}

QLabel* wrapped_label(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace

ShareSection::ShareSection(ShareHost host, QWidget* parent) : QFrame(parent), host_(std::move(host)) {
  setObjectName("share");
  setProperty("role", "card");
  if (!host_.link_host) host_.link_host = get_link_host;
  if (!host_.config) host_.config = [] { return tray::TraySettings::object(); };
  if (!host_.link_settings) host_.link_settings = host_.config;
  const UiTheme theme = ui_theme_for_platform();

  auto* title = new QLabel(qs(t("share.link_label")), this);
  title->setProperty("role", "section");
  link_ = new QLineEdit(this);
  link_->setObjectName("share_link");
  link_->setProperty("role", "small");
  link_->setReadOnly(true);
  link_->setFont(QFont(theme.mono_font_family));
  open_ = new QPushButton(qs(t("share.open_telegram")), this);
  open_->setObjectName("share_open");
  open_->setProperty("role", "accent");
  copy_ = new QPushButton(qs(t("share.copy")), this);
  copy_->setObjectName("share_copy");
  copy_->setProperty("role", "plain");
  for (QWidget* field : std::initializer_list<QWidget*>{link_, open_, copy_}) field->setFixedHeight(CONTROL_HEIGHT);
  for (QPushButton* button : {open_, copy_}) {
    button->setMinimumWidth(96);
    button->setCursor(Qt::PointingHandCursor);
  }
  // The accent role brings no padding of its own.
  open_->setStyleSheet(QStringLiteral("padding: 0 14px;"));
  connect(copy_, &QPushButton::clicked, this, [this] {
    if (!host_.copy_link) return;
    host_.copy_link();
    // The tray's action reports a failure in a box of its own, and a success nowhere.
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard != nullptr && clipboard->text() == link_->text()) show_copied_note(copy_, qs(t("share.copied")));
  });
  connect(open_, &QPushButton::clicked, this, [this] {
    if (host_.open_in_telegram) host_.open_in_telegram();
  });

  qr_ = new QrCodeView(this);
  qr_->setObjectName("share_qr");
  hint_ = wrapped_label(this, "share_hint");
  lan_ = new QCheckBox(qs(t("share.lan_switch")), this);
  lan_->setObjectName("share_lan");
  // clicked, not toggled: only the user's click acts; refresh() sets the box without acting.
  connect(lan_, &QCheckBox::clicked, this, &ShareSection::on_switch);
  note_ = wrapped_label(this, "share_note");
  note_->setProperty("role", "caption");

  auto* link_row = new QHBoxLayout;
  link_row->setSpacing(8);
  link_row->addWidget(link_, 1);
  link_row->addWidget(copy_);
  link_row->addWidget(open_);

  // The switch decides which address the link and its code name, so it stands above them, as
  // wide as the section (its text does not wrap).
  auto* code_row = new QHBoxLayout;
  code_row->setSpacing(16);
  // At its hinted size: a larger code scans no better.
  code_row->addWidget(qr_, 0, Qt::AlignTop);
  code_row->addWidget(hint_, 1, Qt::AlignTop);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 14);
  column->setSpacing(8);
  column->addWidget(title);
  column->addLayout(link_row);
  column->addSpacing(4);
  column->addWidget(lan_);
  column->addWidget(note_);
  column->addSpacing(4);
  column->addLayout(code_row, 1);
  refresh();
}

void ShareSection::refresh() {
  const tray::TraySettings settings = host_.link_settings();
  const std::string listen = setting::HOST.get(settings);
  tray::ProxyLink link = tray::ProxyLink::from_settings(settings);
  link.host = host_.link_host(listen);
  const std::string url = link.url();
  if (link_->text() != qs(url)) {
    link_->setText(qs(url));
    link_->setCursorPosition(0);
  }
  qr_->set_text(url);
  hint_->setText(qs(t(qr_->has_code() ? "share.qr_hint" : "share.qr_too_long")));

  // The switch follows the saved settings (a change waiting for its restart shows as made); the
  // note follows the link, which is the running proxy's.
  const bool shared = setting::HOST.get(host_.config()) == ALL_NETWORKS_HOST;
  if (!asking_ && lan_->isChecked() != shared) lan_->setChecked(shared);
  std::string note;
  if (listen == ALL_NETWORKS_HOST)
    note = is_loopback(link.host) ? t("share.lan_no_address")
                                  : t("share.lan_address", {{"host", link.host}, {"port", link.port}});
  else if (is_loopback(listen))
    note = t("share.local_only");
  note_->setText(qs(note));
  note_->setVisible(!note.empty());
}

void ShareSection::on_switch(bool on) {
  if (on) {
    asking_ = true;
    const bool confirmed =
        owned_msgbox(window(), BoxKind::warning, t("share.lan_warning"), t("share.lan_warning_title"));
    asking_ = false;
    if (!confirmed) {
      log().info("Sharing the proxy with this network: declined");
      refresh();
      return;
    }
  }
  // Read after the box: the settings window may have saved while it was open.
  const tray::TraySettings config = host_.config();
  const std::string current = setting::HOST.get(config);
  if (on == (current == ALL_NETWORKS_HOST)) {
    refresh();
    return;
  }
  tray::TraySettings changes = tray::TraySettings::object();
  if (on) {
    changes[std::string(setting::HOST.key)] = ALL_NETWORKS_HOST;
    changes[std::string(setting::LAN_PREVIOUS_HOST.key)] = current;
  } else {
    changes[std::string(setting::HOST.key)] = setting::LAN_PREVIOUS_HOST.get(config);
  }
  if (apply(changes))
    log().info("Sharing the proxy with this network: {}, host {}", on ? "on" : "off",
               changes[std::string(setting::HOST.key)].get<std::string>());
  refresh();
}

bool ShareSection::apply(const tray::TraySettings& changes) {
  // The file gets the run's settings with the changes merged in, as the settings window saves.
  tray::TraySettings merged = host_.config();
  for (const auto& [key, value] : changes.items()) merged[key] = value;
  try {
    tray::save_config(host_.config_file, merged);
  } catch (const std::exception& error) {
    log().error("Cannot save the settings: {}", logging::describe(error));
    owned_msgbox(window(), BoxKind::error, t("dialog.save_failed", {{"error", error.what()}}), t("app.error_title"));
    return false;
  }
  if (host_.merge_config) host_.merge_config(changes);
  if (host_.restart_proxy) host_.restart_proxy();
  return true;
}

}  // namespace corvane::ui
