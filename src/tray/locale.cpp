#include "tray/locale.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "tray/bounded_json.hpp"
#include "tray/files.hpp"
#include "tray/logging_setup.hpp"

namespace corvane::tray {
namespace fs = std::filesystem;

namespace {

// locale_of_code knows a language only through this array, so a new enum member has to be added
// here and in code(), or its code parses as unknown.
constexpr LocaleEnum ALL_LOCALES[] = {LocaleEnum::russian, LocaleEnum::english};

// Tells an unknown code apart from English, which parse_locale cannot, as it folds both into
// DEFAULT_LOCALE.
std::optional<LocaleEnum> locale_of_code(std::string_view value) {
  for (LocaleEnum lang : ALL_LOCALES) {
    if (code(lang) == value) return lang;
  }
  return std::nullopt;
}

// Climbs from the program's directory towards the root and takes the first match. For
// /opt/x/bin/app it tries /opt/x/bin/share/corvane/i18n, then /opt/x/share/corvane/i18n, and so
// on.
fs::path find_locales_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    fs::path candidate = dir / "share" / "corvane" / "i18n";
    if (fs::is_directory(candidate, ec)) return candidate;
    // The parent of the root is the root itself, so without this stop a search that finds nothing
    // would never end.
    if (dir == dir.root_path()) break;
  }
  return {};
}

// Guards the override only; the directory found by searching is a function-local static, which the
// language initialises once.
std::mutex locales_dir_mutex;
std::optional<fs::path> locales_dir_override;

// The language of a locale name: the part before the first "_" or ".", lower-cased.
std::string language_part(std::string_view name) {
  // Without either separator find_first_of gives npos and substr keeps the whole name:
  // "ru_RU.UTF-8" becomes "ru", "C" becomes "c".
  return ascii_lower(name.substr(0, name.find_first_of("_.")));
}

// Names such as "C" or "POSIX" match no code and give nothing, which lets detect_system_language
// go on to its next source.
std::optional<LocaleEnum> available_locale(std::string_view name, const std::vector<LocaleEnum>& available) {
  auto lang = locale_of_code(language_part(name));
  if (!lang) return std::nullopt;
  for (LocaleEnum a : available) {
    if (a == *lang) return lang;
  }
  return std::nullopt;
}

// A variable that is set but empty counts as unset. The pointer refers to the environment itself,
// so use it before anything changes that variable.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What the current language is: the language, its table and the label maps, built together and
// never changed once published.
struct LanguageState {
  // The language really in force, which after a failed load is English and not the one asked for.
  LocaleEnum lang = DEFAULT_LOCALE;
  Catalog table;
  std::vector<std::pair<LocaleEnum, std::string>> labels;
  std::map<std::string, LocaleEnum, std::less<>> label_to_language;
};

// Returns a copy, so the text stays valid after the caller lets go of the snapshot that owns the
// table.
std::string lookup(const Catalog& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string(key) : it->second;
}

// Lists the directory anew, so the labels follow the catalog files present at this moment. A table
// without "language.ru" labels Russian with that key itself.
std::vector<std::pair<LocaleEnum, std::string>> labels_in(const Catalog& table) {
  std::vector<std::pair<LocaleEnum, std::string>> labels;
  for (LocaleEnum lang : content_locales()) {
    labels.emplace_back(lang, lookup(table, "language." + std::string(code(lang))));
  }
  return labels;
}

// When two languages carry the same label, the later one in the list wins the reverse lookup.
void fill_label_maps(LanguageState& state) {
  state.label_to_language.clear();
  for (const auto& [lang, label] : state.labels) state.label_to_language.insert_or_assign(label, lang);
}

// Takes the table as a local and looks texts up in it directly. It must not call t() or state():
// it runs inside state()'s call_once, and re-entering that would deadlock.
std::shared_ptr<const LanguageState> build_state(std::string_view value) {
  auto state = std::make_shared<LanguageState>();
  state->lang = resolve_language(value);
  try {
    state->table = load_locale(state->lang);
  } catch (const std::exception& chosen_error) {
    // One line names both failures when English is missing too, so a broken installation shows
    // up once per language switch, not once per text.
    std::string english_problem;
    // When English is the catalog that just failed, a second attempt is pointless and would only
    // repeat the same error in the warning.
    if (state->lang != LocaleEnum::english) {
      try {
        state->table = load_locale(LocaleEnum::english);
      } catch (const std::exception& english_error) {
        english_problem = english_error.what();
      }
    }
    state->lang = LocaleEnum::english;
    // Empty when both loads failed, but also when the English file loaded and holds no texts; in
    // that case english_problem is empty and its separator is left out of the message.
    if (state->table.empty()) {
      log().warn("Cannot load locale catalog ({}){}{}; texts show as their keys", chosen_error.what(),
                 english_problem.empty() ? "" : "; ", english_problem);
    } else {
      log().warn("Cannot load locale catalog ({}); using English", chosen_error.what());
    }
  }
  // Done last, so that the labels come from the table finally chosen, including the English
  // fallback.
  state->labels = labels_in(state->table);
  fill_label_maps(*state);
  return state;
}

// The table in force. Readers copy the pointer under a short lock and then read the table without
// one; a switch publishes a whole new table. (libstdc++'s atomic<shared_ptr> guards itself with a
// lock bit that ThreadSanitizer cannot see, so it would hide real races behind false ones.)
class PublishedState {
 public:
  // The returned pointer shares ownership, so a replaced state lives on until its last reader
  // drops it.
  std::shared_ptr<const LanguageState> load() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void store(std::shared_ptr<const LanguageState> next) {
    std::lock_guard lock(mutex_);
    state_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LanguageState> state_;
};

// Holds null until state() has run its initialisation, so read it only after a call to state().
PublishedState current_state;
std::mutex set_language_mutex;  // one writer at a time, so a switch is never lost half-way
std::once_flag initialised;

std::shared_ptr<const LanguageState> state() {
  // Threads arriving during the first call wait here until the state is stored. If the initialiser
  // throws, the flag stays unset and the next call tries again.
  std::call_once(initialised, [] {
    const LocaleEnum detected = detect_system_language();
    current_state.store(build_state(code(detected)));
  });
  return current_state.load();
}

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view code(LocaleEnum lang) {
  return lang == LocaleEnum::russian ? "ru" : "en";
}

LocaleEnum parse_locale(std::string_view value) {
  return locale_of_code(value).value_or(DEFAULT_LOCALE);
}

Catalog parse_catalog(std::string_view content) {
  nlohmann::json document;
  try {
    document = parse_bounded_json(content);
  } catch (const JsonInputError& error) {
    throw std::runtime_error(error.what());
  }
  if (!document.is_object()) throw std::runtime_error("not a JSON object");
  Catalog catalog;
  for (const auto& [key, value] : document.items()) {
    if (value.is_string()) catalog.insert_or_assign(key, value.get<std::string>());
  }
  return catalog;
}

fs::path locales_dir() {
  {
    std::lock_guard lock(locales_dir_mutex);
    if (locales_dir_override) return *locales_dir_override;
  }
  // Searched once per process, and an empty result is kept too: a directory created later is not
  // noticed without an override.
  static const fs::path found = find_locales_dir();
  return found;
}

// Changes only where later reads look. The published table and labels stay as they are until
// set_language or a refresh builds new ones.
void use_locales_dir(fs::path dir) {
  std::lock_guard lock(locales_dir_mutex);
  locales_dir_override = std::move(dir);
}

std::vector<std::string> locale_json_files() {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir = locales_dir();
  if (dir.empty()) return {};
  // Uses the non-throwing forms: a directory that cannot be opened or read further ends the loop
  // with the names gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code kind_error;
    // The type check has its own error code, because a failure on one entry stored in ec would end
    // the whole listing.
    if (path.extension() != ".json" || path.stem() == "manifest" || !it->is_regular_file(kind_error)) continue;
    names.push_back(path.filename().string());
  }
  // Directory order is unspecified, so it is fixed here. The extension still takes part in the
  // comparison: "en-US.json" sorts before "en.json", as "-" precedes ".".
  std::sort(names.begin(), names.end());
  for (auto& name : names) name.resize(name.size() - 5);  // ".json"
  return names;
}

std::vector<std::string> supported_languages() {
  return locale_json_files();
}

std::vector<LocaleEnum> content_locales() {
  std::vector<LocaleEnum> members;
  for (const auto& name : locale_json_files()) {
    // A file such as "de.json" is listed by supported_languages() but dropped here, as no enum
    // member stands for it.
    if (auto lang = locale_of_code(name)) members.push_back(*lang);
  }
  return members;
}

LocaleEnum detect_system_language() {
  const std::vector<LocaleEnum> available = content_locales();
  if (available.empty()) return DEFAULT_LOCALE;

  // The locale the process classifies characters with (set by the program, "C" until it does).
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) {
    if (auto lang = available_locale(current, available)) return *lang;
  }
  // The default locale the environment gives for character classification, by the precedence
  // the C library applies. Its name is enough: the locale need not be installed.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (const char* value = non_empty_env(name)) {
      if (auto lang = available_locale(value, available)) return *lang;
      // The first non-empty variable settles this step even if its language has no catalog. With
      // LC_ALL=de_DE.UTF-8 and LANG=ru_RU.UTF-8 the loop stops at LC_ALL; the next loop has no
      // such stop and reaches Russian through LANG.
      break;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = non_empty_env(name)) {
      if (auto lang = available_locale(value, available)) return *lang;
    }
  }
  return DEFAULT_LOCALE;
}

// Checks only that the catalog file exists, not that it can be parsed. DEFAULT_LOCALE is returned
// even without a file of its own; build_state deals with the load that then fails.
LocaleEnum resolve_language(std::string_view value) {
  const LocaleEnum lang = parse_locale(value);
  for (const auto& supported : supported_languages()) {
    if (supported == code(lang)) return lang;
  }
  return DEFAULT_LOCALE;
}

Catalog load_locale(LocaleEnum lang) {
  const fs::path path = locales_dir() / (std::string(code(lang)) + ".json");
  const auto content = try_read_file(path);
  if (!content) throw std::runtime_error("cannot read " + path.string());
  try {
    return parse_catalog(*content);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path.string() + ": " + error.what());
  }
}

LocaleEnum set_language(std::string_view value) {
  // Forces the first detection to happen before the switch. Otherwise the first later reader would
  // run it and overwrite the chosen language with the detected one.
  state();
  std::lock_guard lock(set_language_mutex);
  auto next = build_state(value);
  current_state.store(next);
  return next->lang;
}

LocaleEnum get_language() {
  return state()->lang;
}

// One pass from left to right; inserted values are not scanned again, so braces inside them stay.
// "{{{n}}}" with n = 5 gives "{5}": the doubled opening brace, the value, the doubled closing
// brace.
std::optional<std::string> format_text(std::string_view text, std::initializer_list<TextValue> values) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    const size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i + 1, close - i - 1);
    if (name.empty() || !is_name_start(name.front())) return std::nullopt;
    // Format specifications are not supported: in "{n:d}" the colon is no name character, so the
    // whole text is refused.
    for (char n : name) {
      if (!is_name_char(n)) return std::nullopt;
    }
    const TextValue* found = nullptr;
    for (const auto& value : values) {
      // The search does not stop at a match, so of two values with the same name the last is used.
      if (value.name == name) found = &value;
    }
    if (found == nullptr) return std::nullopt;
    out += found->text;
    i = close;
  }
  return out;
}

std::string t(std::string_view key, std::initializer_list<TextValue> values) {
  std::string text = lookup(state()->table, key);
  if (values.size() == 0) return text;
  if (auto formatted = format_text(text, values)) return std::move(*formatted);
  return text;
}

std::string decimal_text(double value, int digits) {
  std::string number = fmt::format("{:.{}f}", value, digits);
  if (const auto point = number.find('.'); point != std::string::npos)
    number.replace(point, 1, t("unit.decimal_point"));
  return number;
}

// Computed from the disk at each call, whereas language_from_label searches the stored map. After
// the set of catalog files changes, a new label is recognised only once the maps are refreshed.
std::vector<std::pair<LocaleEnum, std::string>> language_option_labels() {
  return labels_in(state()->table);
}

void refresh_language_option_maps() {
  state();
  std::lock_guard lock(set_language_mutex);
  // Copied while the writer lock is held, so a concurrent set_language cannot be undone by storing
  // an older table. The table itself is not read from disk again.
  auto next = std::make_shared<LanguageState>(*current_state.load());
  next->labels = labels_in(next->table);
  fill_label_maps(*next);
  current_state.store(std::move(next));
}

LocaleEnum language_from_label(std::string_view label) {
  const auto current = state();
  auto it = current->label_to_language.find(label);
  return it == current->label_to_language.end() ? DEFAULT_LOCALE : it->second;
}

std::string label_from_language(std::string_view value) {
  // label_of returns pointers into this snapshot, so it has to be held until the label has been
  // copied out.
  const auto current = state();
  const auto label_of = [&](LocaleEnum lang) -> const std::string* {
    for (const auto& [member, label] : current->labels) {
      if (member == lang) return &label;
    }
    return nullptr;
  };
  if (const auto* label = label_of(parse_locale(value))) return *label;
  if (const auto* label = label_of(DEFAULT_LOCALE)) return *label;
  return std::string(code(DEFAULT_LOCALE));
}

}  // namespace corvane::tray
