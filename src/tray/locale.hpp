// The user-visible texts of the tray: the Russian and English catalogs, the choice of the
// language from the system or the settings, and the lookup `t` with named values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::tray {

/// The languages the tray speaks. code() gives each one's catalog name.
enum class LocaleEnum { russian, english };

inline constexpr LocaleEnum DEFAULT_LOCALE = LocaleEnum::english;

/// "ru" or "en".
std::string_view code(LocaleEnum lang);
/// The member whose code is exactly `value` (letter case counts); anything else gives
/// DEFAULT_LOCALE.
LocaleEnum parse_locale(std::string_view value);
inline LocaleEnum parse_locale(LocaleEnum value) {
  return value;
}

/// A catalog: key -> text.
using Catalog = std::map<std::string, std::string, std::less<>>;

/// Reads a catalog file's content: one JSON object whose string members are the texts. Members
/// of any other type are left out. Throws std::runtime_error (with the reason) when the text is
/// not a JSON object or not valid UTF-8.
Catalog parse_catalog(std::string_view content);

// ---- Where the catalogs lie ----

/// The directory of the catalogs, found from the running program's own path (/proc/self/exe),
/// never from the current directory: the nearest "share/corvane/i18n" above the program's
/// directory. An installed program finds <prefix>/share/corvane/i18n; a build tree carries that
/// path as a link to the source tree's resources/i18n, so programs run from a build tree read
/// the catalogs being edited. Empty when none is found. Thread-safe.
std::filesystem::path locales_dir();
/// Points locales_dir() at `dir` from now on (tests, and programs that know better). Call it
/// while no other thread reads texts.
void use_locales_dir(std::filesystem::path dir);

/// Codes of the catalog files in locales_dir() ("<code>.json", "manifest.json" left out), by
/// file name: "en", "ru" with both present.
std::vector<std::string> locale_json_files();
/// Every code with a catalog file, known to LocaleEnum or not.
std::vector<std::string> supported_languages();
/// The members of LocaleEnum that have a catalog, in the order of locale_json_files().
std::vector<LocaleEnum> content_locales();

/// The user's language as the system states it: first the locale this process classifies
/// characters with, then the default locale the environment gives (LC_ALL, LC_CTYPE, LANG),
/// then the variables LC_ALL, LC_MESSAGES and LANG each on its own. The first that names a
/// language with a catalog wins ("ru_RU.UTF-8" gives Russian); otherwise English.
LocaleEnum detect_system_language();

/// parse_locale(value) when that language has a catalog, else DEFAULT_LOCALE.
LocaleEnum resolve_language(std::string_view value);
inline LocaleEnum resolve_language(LocaleEnum value) {
  return resolve_language(code(value));
}

/// The catalog of `lang` from locales_dir(). Throws std::runtime_error when it cannot be read or
/// parsed.
Catalog load_locale(LocaleEnum lang);

// ---- The current language ----
// One per process. Before the first call of any function below returns, the language detected
// from the system is made current.

/// Makes the language named by `value` (a code or a member) current: its catalog becomes the
/// table `t` reads and the label maps are rebuilt in it, all published at once, so a concurrent
/// `t` sees the whole old table or the whole new one. An unknown code, or one without a catalog,
/// gives English. A catalog that cannot be read gives English instead, and when English cannot be
/// read either, an empty table (every key shows as itself); either way one warning is logged.
/// Returns the language in force. Any thread; concurrent calls are serialised.
LocaleEnum set_language(std::string_view value);
inline LocaleEnum set_language(LocaleEnum value) {
  return set_language(code(value));
}
/// The language in force. Any thread.
LocaleEnum get_language();

/// One named value for `t`: text as it is, integers in decimal.
struct TextValue {
  std::string_view name;
  std::string text;

  TextValue(std::string_view n, std::string_view value) : name(n), text(value) {}
  TextValue(std::string_view n, const char* value) : name(n), text(value) {}
  TextValue(std::string_view n, const std::string& value) : name(n), text(value) {}
  template <typename Integer>
  requires std::is_integral_v<Integer> &&
      (!std::is_same_v<Integer, bool>)&&(!std::is_same_v<Integer, char>)TextValue(std::string_view n, Integer value)
      : name(n), text(std::to_string(value)) {}
};

/// Puts values into `text`: {name} becomes the value called name, "{{" and "}}" become one
/// brace each, values the text does not use are ignored. Nothing when the text names a value
/// that was not given, holds a placeholder that is not a name ({} or {0}), or has a brace
/// without its partner.
std::optional<std::string> format_text(std::string_view text, std::initializer_list<TextValue> values);

/// The current language's text for `key`, or the key itself when the catalog lacks it. Without
/// values the text is returned as written (braces included); with values they are put in
/// (format_text), and a text they cannot be put into is returned unchanged. Any thread.
std::string t(std::string_view key, std::initializer_list<TextValue> values = {});

/// `value` with `digits` digits after the point, which is the current language's
/// "unit.decimal_point" ("1.5" in English, "1,5" in Russian). Any thread.
std::string decimal_text(double value, int digits);

/// (member, label) for every member of content_locales(), the label being the current
/// language's "language.<code>".
std::vector<std::pair<LocaleEnum, std::string>> language_option_labels();
/// Rebuilds the label maps from language_option_labels(); set_language does it itself.
void refresh_language_option_maps();
/// The member a label of the language choice stands for; an unknown label gives DEFAULT_LOCALE.
LocaleEnum language_from_label(std::string_view label);
/// The label of parse_locale(value); that of DEFAULT_LOCALE when it has none; "en" when that
/// has none either.
std::string label_from_language(std::string_view value);
inline std::string label_from_language(LocaleEnum value) {
  return label_from_language(code(value));
}

}  // namespace corvane::tray
