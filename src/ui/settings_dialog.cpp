#include "ui/settings_dialog.hpp"

#include <spdlog/logger.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QPushButton>
#include <exception>
#include <string>
#include <variant>

#include "base/logging.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/settings_schema.hpp"
#include "ui/icon.hpp"
#include "ui/message_box.hpp"
#include "ui/qt_text.hpp"
#include "ui/settings_style.hpp"
#include "ui/theme.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {

using tray::t;

namespace {

// One open settings window: its working copy of the settings and what it remembers from the
// moment it opened. Owned by its window. GUI thread.
class SettingsDialog : public QObject {
 public:
  SettingsDialog(ThemedWindow* window, SettingsHost host, DoneEvent done)
      : QObject(window), window_(window), host_(std::move(host)), done_(std::move(done)) {}

  void build() {
    working_ = host_.config();
    opening_language_ = tray::setting::LANGUAGE.get(working_, host_.defaults);
    content_ = main_content_frame(window_, theme_, CONFIG_DIALOG_FRAME_PAD);
    const ScrollAndFooter parts = tray_settings_scroll_and_footer(content_);
    FormHooks hooks{
        .on_language_change = [this](const std::string&) { on_language_change(); },
        .on_appearance_change =
            [this](const std::string& appearance) {
              working_["appearance"] = appearance;
              apply_look();
            },
        .probes = host_.probes,
    };
    form_ = install_tray_config_form(parts.form_parent, working_, host_.defaults, std::move(hooks));
    opening_autostart_ = host_.autostart_enabled && host_.autostart_enabled();
    form_.autostart->setChecked(opening_autostart_);
    opening_appearance_ = current_appearance();
    footer_ = install_tray_config_buttons(
        parts.footer, [this] { on_save(); }, [this] { cancel(); });
    connect(window_, &ThemedWindow::close_requested, this, [this] { cancel(); });
    // The form set the record's language; the title follows it.
    window_->setWindowTitle(qs(t("app.settings_title")));
    apply_look();
  }

 private:
  void apply_look() {
    const Appearance a = current_appearance();
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, theme_.bg.in(a));
    window_->setPalette(palette);
    // On the content, not the window: the window's boxes keep the look of every other box.
    content_->setStyleSheet(settings_style_sheet(theme_, a));
  }

  void on_language_change() {
    window_->setWindowTitle(qs(t("app.settings_title")));
    footer_.retranslate();
    if (host_.refresh_menu) host_.refresh_menu();
  }

  void restore_ui_locale() {
    tray::set_language(opening_language_);
    if (host_.refresh_menu) host_.refresh_menu();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    window_->hide();
    window_->deleteLater();
    done_.set();
  }

  void cancel() {
    if (current_appearance() != opening_appearance_)
      apply_ui_appearance(opening_appearance_ == Appearance::dark ? AppearanceMode::dark : AppearanceMode::light);
    restore_ui_locale();
    finish();
  }

  void on_save() {
    auto validated = tray::validate_config_form(read_form_inputs(form_), host_.defaults);
    if (const auto* message = std::get_if<std::string>(&validated)) {
      owned_msgbox(window_, BoxKind::error, *message, t("app.error_title"));
      return;
    }
    const tray::TraySettings record = std::get<tray::TraySettings>(std::move(validated));
    if (!apply_autostart()) return;
    const tray::TraySettings config = host_.config();
    if (!tray::settings_changed(config, record)) {
      restore_ui_locale();
      finish();
      return;
    }
    const bool ask_restart = tray::proxy_settings_changed(config, record);
    // The file gets the run's settings with the record merged in, so that keys the form does not
    // show (and keys of a newer version) stay in it.
    tray::TraySettings merged = config;
    for (const auto& [key, value] : record.items()) merged[key] = value;
    try {
      tray::save_config(host_.config_file, merged);
    } catch (const std::exception& error) {
      // Nothing is merged: the run's settings, the file and the menu stay as they were, and the
      // window keeps what was typed, so the user can try again or cancel.
      tray::log().error("Cannot save the settings: {}", logging::describe(error));
      owned_msgbox(window_, BoxKind::error, t("dialog.save_failed", {{"error", error.what()}}), t("app.error_title"));
      return;
    }
    tray::set_language(tray::setting::LANGUAGE.get(record));
    host_.merge_config(record);
    tray::log().info("Config saved: {}", tray::masked_settings(record));
    if (!ask_restart) {
      finish();
      return;
    }
    const bool restart = owned_msgbox(window_, BoxKind::question, t("dialog.restart_body"), t("dialog.restart_title"));
    finish();
    if (restart && host_.restart_proxy) host_.restart_proxy();
  }

  // Start at login follows the box; it is no setting of the file, so it applies whether or not
  // the settings changed. False, after an error box, when it could not be switched.
  bool apply_autostart() {
    const bool wanted = form_.autostart->isChecked();
    if (wanted == opening_autostart_ || !host_.set_autostart) return true;
    try {
      host_.set_autostart(wanted);
    } catch (const std::exception& error) {
      tray::log().error("Cannot switch start at login: {}", logging::describe(error));
      owned_msgbox(window_, BoxKind::error, t("dialog.save_failed", {{"error", error.what()}}), t("app.error_title"));
      return false;
    }
    opening_autostart_ = wanted;
    tray::log().info("Start at login: {}", wanted ? "on" : "off");
    return true;
  }

  ThemedWindow* window_;
  QFrame* content_ = nullptr;
  SettingsHost host_;
  DoneEvent done_;
  const UiTheme theme_ = ui_theme_for_platform();
  tray::TraySettings working_;
  std::string opening_language_;
  bool opening_autostart_ = false;
  Appearance opening_appearance_ = Appearance::light;
  TrayConfigFormWidgets form_;
  FooterButtons footer_;
  bool finished_ = false;
};

}  // namespace

void edit_config_dialog(const SettingsHost& host) {
  if (!ensure_ui_thread(tray::setting::APPEARANCE.get(host.config()))) {
    show_error(t("dialog.ui_missing"));
    return;
  }
  run_ui_dialog([&host](DoneEvent done) {
    // One settings window: asked for again, the open one comes to the front as it was left.
    for (QWidget* open : QApplication::topLevelWidgets()) {
      if (open->objectName() == QStringLiteral("settings") && open->isVisible()) {
        open->showNormal();
        open->raise();
        open->activateWindow();
        done.set();
        return;
      }
    }
    const UiTheme theme = ui_theme_for_platform();
    ThemedWindow* window = create_themed_toplevel(qs(t("app.settings_title")), CONFIG_DIALOG_SIZE.width,
                                                  CONFIG_DIALOG_SIZE.height, theme, true, apply_window_icon);
    window->setObjectName(QStringLiteral("settings"));
    fit_height_to_screen(window);
    auto* dialog = new SettingsDialog(window, host, done);
    try {
      dialog->build();
    } catch (...) {
      delete window;
      throw;
    }
    window->show();
    window->raise();
    window->activateWindow();
  });
}

}  // namespace corvane::ui
