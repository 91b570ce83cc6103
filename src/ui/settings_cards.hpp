// The settings window's form, one card builder per section (interface, MTProto, DC list,
// Cloudflare proxy, Cloudflare Worker, logs and performance, updates) under its header, and the
// footer with Save and Cancel. The values themselves (initial values, validation) are those of
// tray/form_values.hpp, the look that of settings_style.hpp, the Test buttons those of
// connectivity_buttons.hpp; this file lays out the widgets.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tray/form_values.hpp"
#include "tray/tray_config.hpp"
#include "ui/connectivity_buttons.hpp"
#include "ui/theme.hpp"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace corvane::ui {

/// The width of the DC list box and of the advanced entries, and the wrap width of long status
/// texts.
inline constexpr int INNER_W = 396;

/// What the form tells its window.
struct FormHooks {
  /// A language was picked (its code, already made the UI language); the window re-labels what
  /// lies outside the form.
  std::function<void(const std::string& code)> on_language_change;
  /// A theme was picked: the "appearance" value, already in force.
  std::function<void(const std::string& appearance)> on_appearance_change;
  ConnectivityProbes probes;
};

/// The form's widgets, owned by the window they were built in. Tests find them by these object
/// names too: "language", "appearance", "autostart", "host", "port", "secret", "regenerate", "dc_ip", "cfproxy",
/// "user_domain_enabled", "cfproxy_user_domain", "cf_test", "cfproxy_worker_domain",
/// "cfworker_test", "verbose", "buf_kb", "pool_size", "log_max_mb", "check_updates",
/// "update_status", "open_release", "donate". GUI thread.
struct TrayConfigFormWidgets {
  QComboBox* language = nullptr;
  QComboBox* appearance = nullptr;
  QCheckBox* autostart = nullptr;  // start at login
  QLineEdit* host = nullptr;
  QLineEdit* port = nullptr;
  QLineEdit* secret = nullptr;
  QPlainTextEdit* dc = nullptr;
  QCheckBox* cfproxy = nullptr;
  QCheckBox* user_domain_enabled = nullptr;
  QLineEdit* cfproxy_user_domain = nullptr;
  QPushButton* cf_test = nullptr;
  QLineEdit* cfproxy_worker_domain = nullptr;
  QPushButton* cfworker_test = nullptr;
  QCheckBox* verbose = nullptr;
  std::array<QLineEdit*, 3> adv{};  // in tray::ADV_KEYS order
  QCheckBox* check_updates = nullptr;
  QLabel* update_status = nullptr;
  /// Puts every text of the form into the current language (captions, tooltips, the combo
  /// boxes' choices, the Test buttons' captions by their state); what was typed stays.
  std::function<void()> retranslate;
};

/// The scrolled area the form goes into and the footer under it, which stays in view.
struct ScrollAndFooter {
  QScrollArea* scroll = nullptr;
  QWidget* form_parent = nullptr;  // the scrolled widget
  QFrame* footer = nullptr;
};
/// Splits `content` (a content frame with a vertical layout) into the scroll area, filling it,
/// and the footer at the bottom. The look of this and of the form and footer below comes from
/// settings_style_sheet() on the content frame.
ScrollAndFooter tray_settings_scroll_and_footer(QFrame* content);

/// Builds the form into `parent` from `cfg`, absent keys from `defaults`, after making the
/// record's language current. GUI thread.
TrayConfigFormWidgets install_tray_config_form(QWidget* parent, const tray::TraySettings& cfg,
                                               const tray::TraySettings& defaults, FormHooks hooks);

struct FooterButtons {
  QPushButton* save = nullptr;
  QPushButton* cancel = nullptr;
  std::function<void()> retranslate;
};
/// The separator and the Save and Cancel buttons ("save", "cancel") in `footer`.
FooterButtons install_tray_config_buttons(QFrame* footer, std::function<void()> on_save,
                                          std::function<void()> on_cancel);

/// The form's inputs as plain values, for tray::validate_config_form.
tray::FormInputs read_form_inputs(const TrayConfigFormWidgets& form);

/// The choices of `combo` as the current language's labels, showing the label of the language
/// `code`. Signals are held back meanwhile.
void sync_language_combobox(QComboBox* combo, const std::string& code);

}  // namespace corvane::ui
