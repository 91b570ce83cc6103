// What the settings window edits, without the widgets: the form's inputs as plain values, their
// initial values from a settings record, the check that turns them into a new record (or says
// what is wrong), and what a save has to tell apart.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tray/settings_schema.hpp"
#include "tray/tray_config.hpp"
#include "tray/update_check.hpp"

namespace corvane {
class DcIpError;
}

namespace corvane::tray {

using setting::APPEARANCE_KEYS;
/// The settings keys of the three advanced rows, in the form's order.
inline constexpr std::array<std::string_view, 3> ADV_KEYS{setting::BUF_KB.key, setting::POOL_SIZE.key,
                                                          setting::LOG_MAX_MB.key};
/// Keys whose change alone never asks for a proxy restart.
inline constexpr std::array<std::string_view, 3> UI_ONLY_KEYS{"language", "appearance", "check_updates"};

/// The settings form's inputs: text as typed, boxes as ticked, combo boxes by the key of their
/// pick (never by its label, which is in whatever language the window shows).
struct FormInputs {
  std::string host;
  std::string port;
  std::string secret;
  std::string dc_text;  // the DC list box, one entry per line
  bool verbose = false;
  std::array<std::string, 3> adv;  // in ADV_KEYS order
  bool check_updates = true;
  bool cfproxy = true;
  bool user_domain_enabled = false;  // the own-domain check box
  std::string cfproxy_user_domain;
  std::string cfproxy_worker_domain;
  std::string appearance;  // one of APPEARANCE_KEYS; anything else saves as "auto"
  std::string language;    // a language code; one without a catalog saves as DEFAULT_LOCALE's
};

/// The form's initial values from `cfg`, absent keys from `defaults`.
FormInputs form_inputs_from(const TraySettings& cfg, const TraySettings& defaults);

/// The theme box's labels in APPEARANCE_KEYS order, in the current language.
std::vector<std::string> appearance_options();

/// The new settings record, or the localized message for the first invalid input: host (wholly
/// an IPv4 address), port, DC list (at most DC_IP_ENTRIES_MAX lines), secret length, secret
/// digits, own domains, Worker domains (each a domain name once normalised, at most
/// USER_DOMAINS_MAX and WORKER_DOMAINS_MAX of them), then an advanced value above its ceiling
/// (BUF_KB_MAX, POOL_SIZE_MAX, LOG_MAX_MB_MAX). The record holds the normalised domains.
std::variant<TraySettings, std::string> validate_config_form(const FormInputs& inputs, const TraySettings& defaults);
/// Adds "buf_kb", "pool_size" (cut to integers) and "log_max_mb" (a real number) read from
/// `adv` to `base`; a text that is not a finite number gives the key's default.
void merge_adv_from_form(const std::array<std::string, 3>& adv, TraySettings& base, const TraySettings& defaults);
/// The message for a DC list that failed to parse.
std::string dc_validation_message(const DcIpError& error);

/// Whether some key of `record` has a different value in `config` (or is absent there); numbers
/// compare by value, so 5 equals 5.0.
bool settings_changed(const TraySettings& config, const TraySettings& record);
/// The same, for the keys outside UI_ONLY_KEYS only.
bool proxy_settings_changed(const TraySettings& config, const TraySettings& record);

/// The update status line of the form, from a copy of the release check's status.
std::string update_status_text(const UpdateStatus& status);
/// The release page: the status's page when it has one, else RELEASES_PAGE_URL.
std::string release_page_url(const UpdateStatus& status);

/// A fresh secret: 16 bytes from the system's secure source as 32 lower-case hex digits.
std::string new_secret();

}  // namespace corvane::tray
