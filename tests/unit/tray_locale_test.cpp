// The catalogs as shipped, the choice of the language from the environment, switching the
// language (also to broken catalogs), and the lookup with named values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "support/log_capture.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// Every key the program looks up, with the names of the values it passes.
const std::map<std::string, std::set<std::string>> KEYS = [] {
  // Filled by a lambda that runs once during static initialization, so the finished map can be
  // const. An empty set means that the text must hold no placeholder at all, since the catalog
  // test compares the sets for equality.
  std::map<std::string, std::set<std::string>> keys;
  const char* plain[] = {"app.name",
                         "app.error_title",
                         "app.settings_title",
                         "app.update_title",
                         "tray.copy_link",
                         "tray.restart",
                         "tray.settings",
                         "tray.logs",
                         "tray.exit",
                         "tray.restart_pending",
                         "dialog.already_running",
                         "dialog.log_not_found",
                         "dialog.ui_missing",
                         "dialog.restart_title",
                         "dialog.restart_body",
                         "error.dc_config",
                         "diagnostics.port_busy",
                         "diagnostics.permission",
                         "diagnostics.bad_address",
                         "ipv6.warning",
                         "settings.title",
                         "settings.language",
                         "settings.theme",
                         "language.en",
                         "language.ru",
                         "appearance.auto",
                         "appearance.light",
                         "appearance.dark",
                         "section.interface",
                         "section.mtproto",
                         "section.dc",
                         "section.cfproxy",
                         "section.cfworker",
                         "section.logs",
                         "section.updates",
                         "label.host",
                         "label.port",
                         "label.secret",
                         "label.dc_hint",
                         "label.cf_enable",
                         "label.cf_custom_domain",
                         "label.cfworker_domains",
                         "label.verbose",
                         "label.buf_kb",
                         "label.pool_size",
                         "label.log_max_mb",
                         "label.check_updates",
                         "tip.host",
                         "tip.port",
                         "tip.secret",
                         "tip.dc",
                         "tip.cfproxy",
                         "tip.cfproxy_user_domain_cb",
                         "tip.cfproxy_domain",
                         "tip.cfworker_domain",
                         "tip.verbose",
                         "tip.buf_kb",
                         "tip.pool",
                         "tip.log_mb",
                         "tip.check_updates",
                         "tip.save",
                         "tip.cancel",
                         "updates.status_error",
                         "updates.status_pending",
                         "updates.status_latest",
                         "validation.bad_host",
                         "validation.bad_port",
                         "validation.bad_secret_len",
                         "validation.bad_secret_hex",
                         "button.save",
                         "button.cancel",
                         "button.open_release",
                         "button.test",
                         "button.test_loading",
                         "button.test_progress",
                         "button.start",
                         "first_run.title",
                         "first_run.how_to",
                         "first_run.auto",
                         "first_run.auto_hint",
                         "first_run.manual",
                         "first_run.manual_path",
                         "first_run.open_now",
                         "connectivity.cfproxy_title",
                         "connectivity.cfworker_title",
                         "connectivity.cf_auto_fail",
                         "connectivity.dc_failure",
                         "connectivity.timeout",
                         "connectivity.too_long",
                         "settings.autostart",
                         "tip.autostart",
                         "status.starting",
                         "status.stopped",
                         "status.bad_settings",
                         "status.start_failed",
                         "unit.bytes",
                         "unit.kb",
                         "unit.mb",
                         "unit.gb",
                         "unit.tb",
                         "unit.decimal_point",
                         "button.ok",
                         "button.yes",
                         "button.no",
                         "connectivity.no_response",
                         "connectivity.refused",
                         "connectivity.not_found",
                         "log.level_all",
                         "log.level_warnings",
                         "log.search",
                         "log.copy",
                         "log.copied",
                         "log.empty",
                         "log.no_match",
                         "diagnostics.copy",
                         "diagnostics.copied"};
  // This loop has to run before the single assignments below: a key that stands in both places,
  // such as button.test_progress, gets an empty set here and its real names later.
  for (const char* key : plain) keys[key] = {};
  keys["tray.open_telegram"] = {"host", "port"};
  keys["dialog.copy_ok"] = {"url"};
  keys["dialog.copy_fail"] = {"error"};
  keys["log.copy_fail"] = {"error"};
  keys["dialog.copy_press"] = {"url"};
  keys["dialog.copy_button"] = {};
  keys["dialog.close_no_tray"] = {};
  keys["dialog.opener_failed"] = {"program", "error"};
  keys["dialog.opener_status"] = {"program", "status", "path"};
  // Replaces the empty set that the plain list gave this key. Moved above that loop, the entry
  // would be lost and the shipped text, with its two placeholders, would fail the test.
  keys["button.test_progress"] = {"done", "total"};
  keys["dialog.save_failed"] = {"error"};
  keys["update.ask_open"] = {"version"};
  keys["updates.status_available"] = {"latest", "current"};
  keys["updates.status_ahead"] = {"current", "latest"};
  keys["validation.dc_format"] = {"entry"};
  keys["validation.dc_invalid"] = {"entry"};
  keys["validation.too_many_dc"] = {"max"};
  keys["validation.bad_domain"] = {"entry"};
  keys["validation.too_many_domains"] = {"max"};
  keys["validation.buf_kb_max"] = {"max"};
  keys["validation.pool_size_max"] = {"max"};
  keys["validation.log_max_mb_max"] = {"max"};
  keys["first_run.auto_link"] = {"url"};
  keys["first_run.manual_mtproto"] = {"host", "port"};
  keys["status.running"] = {"sessions", "up", "down"};
  // Also in the plain list, so this assignment too must come after it.
  keys["connectivity.dc_failure"] = {"dc", "reason", "seconds"};
  keys["connectivity.tls_failed"] = {"reason"};
  keys["status.failed"] = {"reason"};
  keys["status.port_busy"] = {"port"};
  keys["status.no_permission"] = {"port"};
  keys["status.bad_address"] = {"host"};
  keys["first_run.manual_secret"] = {"secret"};
  // These four results share one set of names. A text for one of them that leaves out {title}
  // fails even if it reads well without it.
  for (const char* key :
       {"connectivity.all_ok", "connectivity.partial", "connectivity.unavailable", "connectivity.available"}) {
    keys[key] = {"title"};
  }
  keys["connectivity.auto_ok"] = {"title", "ok", "total"};
  keys["connectivity.multi_all_ok"] = {"domain", "total"};
  keys["connectivity.multi_fail"] = {"domain"};
  keys["connectivity.multi_partial"] = {"domain", "ok_list", "fail_list"};
  // The status window's frame, tabs and state section.
  for (const char* key :
       {"tray.status_window", "window.title", "window.tab_overview", "window.tab_routes", "window.tab_share",
        "window.tab_log", "window.state_running", "window.state_starting", "window.state_stopped",
        "window.state_failed", "window.address", "window.uptime", "window.sessions", "window.bytes_up",
        "window.bytes_down", "window.start", "window.stop", "window.restart"}) {
    keys[key] = {};
  }
  keys["window.uptime_seconds"] = {"seconds"};
  keys["window.uptime_minutes"] = {"minutes", "seconds"};
  keys["window.uptime_hours"] = {"hours", "minutes"};
  keys["window.uptime_days"] = {"days", "hours"};
  // The status window's Share section.
  for (const char* key : {"share.link_label", "share.copy", "share.copied", "share.open_telegram", "share.qr_hint",
                          "share.qr_too_long", "share.lan_switch", "share.local_only", "share.lan_no_address",
                          "share.lan_warning_title", "share.lan_warning"}) {
    keys[key] = {};
  }
  // The address line takes values, unlike the keys in the loop above, so it is entered on its own.
  keys["share.lan_address"] = {"host", "port"};
  // The traffic graph's axes.
  for (const char* key :
       {"graph.now", "graph.bytes_per_second", "graph.kb_per_second", "graph.mb_per_second", "graph.gb_per_second"}) {
    keys[key] = {};
  }
  keys["graph.minutes_ago"] = {"n"};
  // The status window's routes table and Test routes.
  for (const char* key :
       {"routes.column_route",    "routes.column_state",  "routes.column_time",     "routes.column_sessions",
        "routes.column_test",     "routes.kind_gateway",  "routes.kind_worker",     "routes.kind_cfproxy",
        "routes.kind_tcp",        "routes.no_route_yet",  "routes.state_in_use",    "routes.state_ok",
        "routes.state_not_tried", "routes.state_lost",    "routes.failure_timeout", "routes.failure_refused",
        "routes.failure_tls",     "routes.failure_other", "routes.result_ok",       "routes.test_button",
        "routes.test_stop",       "routes.test_all_ok",   "routes.test_hint",       "routes.test_stopped"})
    keys[key] = {};
  keys["routes.dc"] = {"dc"};
  keys["routes.dc_media"] = {"dc"};
  keys["routes.since"] = {"time"};
  keys["routes.cfproxy_pool"] = {"count"};
  keys["routes.result_http"] = {"status"};
  keys["routes.state_down"] = {"failures"};
  keys["routes.state_cooling"] = {"seconds"};
  keys["routes.failed_at"] = {"kind", "time"};
  keys["routes.failure_http"] = {"status"};
  keys["routes.fronted_as"] = {"name"};
  keys["routes.result_ms"] = {"ms", "result"};
  keys["routes.test_count"] = {"ok", "total"};
  keys["routes.test_running"] = {"done", "total"};
  keys["routes.test_missing"] = {"dcs"};
  return keys;
}();

// Collects the names between innermost braces: "{a} and {b}" gives a and b, "{{word}}" gives word,
// and "{}" gives an empty name. Being a set, the result ignores order and repetition, so a
// translation may move a placeholder or use it twice.
std::set<std::string> placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{([^{}]*)\})");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Binary mode writes the bytes as given, which the case with invalid UTF-8 relies on. The stream
// closes on return, so the content is on disk before a catalog is loaded from it.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

// Sets or clears locale variables for one test and puts the old ones back.
class ScopedLocaleEnv {
 public:
  // Each of the five variables is saved and cleared before the given ones are set, so the locale
  // of the machine running the tests cannot leak into a case. A name outside NAMES would be set
  // here but not put back by the destructor.
  ScopedLocaleEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : NAMES) {
      const char* old = std::getenv(name);
      // The value is copied into a string at once, because the pointer from getenv may become
      // invalid when the environment changes on the next line.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
  ~ScopedLocaleEnv() {
    // A variable that was set but empty comes back as empty and one that was absent is removed
    // again. The optional keeps these two states apart.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* NAMES[] = {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG", "LANGUAGE"};
  // The names point at the literals in NAMES, which live as long as the program, so storing bare
  // pointers is fine. The values are owned copies.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The catalog directory and the current language are state of the whole process, shared by all
// tests in this program. The fixture remembers the shipped directory and restores it afterwards,
// so a test may point the lookup at broken catalogs without affecting the next one.
class TrayLocaleTest : public ::testing::Test {
 protected:
  // The shipped directory is recorded here, before the test body can call use_catalogs.
  TrayLocaleTest() : shipped_(locales_dir()) {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer of its own and
    // cannot take a literal.
    std::string pattern = ::testing::TempDir() + "corvane-i18n-XXXXXX";
    scratch_ = ::mkdtemp(pattern.data());
  }
  ~TrayLocaleTest() override {
    // The order matters: the shipped directory goes back first, so that the switch to English
    // works on the shipped texts and not on the scratch ones. The scratch directory is removed
    // last, when it is no longer the current one.
    use_locales_dir(shipped_);
    set_language("en");
    fs::remove_all(scratch_);
  }

  // A catalog directory holding `files` (name -> content), made the current one.
  void use_catalogs(const std::map<std::string, std::string>& files) {
    // Files from an earlier call in the same test stay in the directory unless a new one has the
    // same name. A test that needs a catalog to be absent must remove it itself.
    for (const auto& [name, content] : files) write_file(scratch_ / name, content);
    use_locales_dir(scratch_);
  }

  fs::path shipped_;
  fs::path scratch_;
};

TEST_F(TrayLocaleTest, ShippedCatalogsHoldEveryKeyWithItsPlaceholders) {
  // Fatal, because without the directory each key would be reported as missing and the real cause
  // would be buried.
  ASSERT_FALSE(shipped_.empty()) << "no share/corvane/i18n above the test program";
  for (LocaleEnum lang : {LocaleEnum::english, LocaleEnum::russian}) {
    SCOPED_TRACE(code(lang));
    const Catalog catalog = load_locale(lang);
    // Keys are gathered into sets instead of being checked one at a time, so a single failure
    // lists all the missing or surplus keys of a language.
    std::set<std::string> missing, extra;
    for (const auto& [key, names] : KEYS) {
      auto it = catalog.find(key);
      if (it == catalog.end()) {
        missing.insert(key);
        continue;
      }
      EXPECT_FALSE(it->second.empty()) << key;
      // Equality catches both directions: a name the program does not pass, such as a misspelt
      // one, and a passed value that the translation forgot to show.
      EXPECT_EQ(placeholders(it->second), names) << key << ": " << it->second;
    }
    // The reverse pass finds texts that no entry in KEYS asks for, so removing a key from the
    // table means removing it from both catalogs too.
    for (const auto& [key, text] : catalog) {
      if (!KEYS.contains(key)) extra.insert(key);
    }
    EXPECT_THAT(missing, ::testing::IsEmpty());
    EXPECT_THAT(extra, ::testing::IsEmpty());
  }
  // The 105 keys of the settings, dialogs and guide, the tray's two boxes of its own, the
  // probes' "answer too long", the tray's status line with its units, and the settings window's
  // failed save and start at login, the menu's pending restart, a missed DC's line, the box that
  // copies the link on a click, an opener that failed, the boxes' own buttons and the decimal
  // point, the settings' bounds and domain names, a Test button's progress; the status window's
  // frame and state section, its log view and its Copy diagnostics button, its Share section,
  // its traffic graph's axes, its routes table with Test routes.
  EXPECT_EQ(KEYS.size(), 232u);
  // The codes are expected in alphabetical order, and ElementsAre fails on any other order.
  EXPECT_THAT(supported_languages(), ElementsAre("en", "ru"));
}

TEST_F(TrayLocaleTest, ShippedTextsTakeTheirValues) {
  set_language("en");
  // The port is passed as an integer and appears as plain digits, without a thousands separator.
  EXPECT_EQ(t("tray.open_telegram", {{"host", "127.0.0.1"}, {"port", 1443}}), "Open in Telegram (127.0.0.1:1443)");
  // The return value is the language now in force, which can differ from the one asked for when
  // its catalog is unusable.
  EXPECT_EQ(set_language(LocaleEnum::russian), LocaleEnum::russian);
  EXPECT_EQ(t("updates.status_available", {{"latest", "1.9.0"}, {"current", "1.8.1"}}),
            "Доступна версия 1.9.0 (у вас 1.8.1).");
}

TEST_F(TrayLocaleTest, DetectionFollowsTheEnvironment) {
  struct Case {
    // An initializer_list does not own its elements. Here they live as long as the local table,
    // because the braces initialize the member directly; a Case that outlived the table would
    // point at dead storage.
    std::initializer_list<std::pair<const char*, const char*>> env;
    LocaleEnum expected;
  };
  // The language is the part before "_" or ".", in either letter case, so "RU_ru.KOI8-R" is
  // Russian. A known language ends the search: en_GB in LC_ALL beats ru_RU in LANG, while de_DE in
  // LC_ALL lets the search go on to LC_MESSAGES.
  const Case cases[] = {
      {{{"LANG", "ru_RU.UTF-8"}}, LocaleEnum::russian},
      {{{"LANG", "de_DE.UTF-8"}}, LocaleEnum::english},
      {{{"LANG", "ru"}}, LocaleEnum::russian},
      {{{"LANG", "RU_ru.KOI8-R"}}, LocaleEnum::russian},
      {{{"LANG", "ru.UTF-8"}}, LocaleEnum::russian},
      {{{"LANG", "C.UTF-8"}}, LocaleEnum::english},
      {{{"LANG", "POSIX"}}, LocaleEnum::english},
      {{}, LocaleEnum::english},
      // The default locale of the environment: LC_CTYPE counts there, above LANG.
      {{{"LC_CTYPE", "ru_RU.UTF-8"}, {"LANG", "en_US.UTF-8"}}, LocaleEnum::russian},
      // A variable naming no known language does not end the search.
      {{{"LC_ALL", "C"}, {"LANG", "ru_RU.UTF-8"}}, LocaleEnum::russian},
      {{{"LC_ALL", "de_DE"}, {"LC_MESSAGES", "ru_RU"}}, LocaleEnum::russian},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "ru_RU.UTF-8"}}, LocaleEnum::russian},
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, LocaleEnum::english},
      // LC_MESSAGES only counts once the default locale has named no known language.
      {{{"LC_MESSAGES", "en_US"}, {"LANG", "ru_RU"}}, LocaleEnum::russian},
      {{{"LC_MESSAGES", "ru_RU"}, {"LANG", "de_DE"}}, LocaleEnum::russian},
  };
  for (const auto& c : cases) {
    // Built anew in each pass and destroyed at its end, so the variables of one case are gone
    // before the next one sets its own.
    ScopedLocaleEnv env(c.env);
    std::string shown;
    // Puts the variables into the failure message, since the cases have no names. It stays empty
    // for the case that sets none.
    for (const auto& [name, value] : c.env) shown += std::string(name) + "=" + value + " ";
    EXPECT_EQ(detect_system_language(), c.expected) << shown;
  }
}

TEST_F(TrayLocaleTest, WithoutARussianCatalogEverythingIsEnglish) {
  // The directory holds four files but two languages: manifest.json must not be taken for a
  // language although it ends in .json, and notes.txt is no catalog at all.
  use_catalogs({{"en.json", R"({"language.en": "English", "language.ru": "Russian"})"},
                {"manifest.json", R"({"files": ["en.json"]})"},
                {"fr.json", R"({"language.en": "Anglais"})"},
                {"notes.txt", "not a catalog"}});
  // The environment asks for Russian, so the English result below comes from the missing catalog
  // and not from a default.
  ScopedLocaleEnv env({{"LANG", "ru_RU.UTF-8"}});

  EXPECT_THAT(supported_languages(), ElementsAre("en", "fr"));
  // French has a file and is listed above, but LocaleEnum is what these entries are made of and
  // the expected list holds English alone. The two functions therefore answer different questions
  // and cannot stand in for each other.
  EXPECT_THAT(content_locales(), ElementsAre(LocaleEnum::english));
  EXPECT_EQ(detect_system_language(), LocaleEnum::english);
  EXPECT_EQ(set_language("ru"), LocaleEnum::english);
  EXPECT_EQ(get_language(), LocaleEnum::english);
  // en.json does hold a label for Russian, yet no such option is offered: a label without a
  // catalog is not enough.
  EXPECT_THAT(language_option_labels(), ElementsAre(Pair(LocaleEnum::english, "English")));
}

TEST_F(TrayLocaleTest, SettingsValuesThatAreNoCodeGiveEnglish) {
  // A settings value must equal a code exactly, so "RU" and " ru" are refused. This is stricter
  // than the detection from the environment, which ignores letter case.
  for (const char* value : {"RU", "", "de", " ru", "russian"}) {
    // Starts each pass from Russian, so that English afterwards proves the bad value caused a
    // switch and did not simply leave the language as it was.
    set_language("ru");
    EXPECT_EQ(set_language(value), LocaleEnum::english) << '"' << value << '"';
    EXPECT_EQ(t("tray.exit"), "Exit") << '"' << value << '"';
  }
  // Shows that the refused values leave nothing behind that would block a later valid switch.
  EXPECT_EQ(set_language("ru"), LocaleEnum::russian);
  EXPECT_EQ(t("tray.exit"), "Выход");
}

TEST_F(TrayLocaleTest, UnreadableCatalogFallsBackToEnglishThenToKeysWithOneWarning) {
  // tray.restart is left out on purpose, so that looking it up ends at the key itself in all four
  // cases, whichever catalog is in use.
  const std::string english = R"({"tray.exit": "Exit", "language.en": "English", "language.ru": "Russian"})";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string exit_text;
  };
  // The first three cases spoil the Russian file in different ways: cut-off JSON, valid JSON of
  // the wrong type, and a byte that is not UTF-8. English then supplies "Exit". With both files
  // broken no text is left and the lookup returns the key.
  const Case cases[] = {
      {"broken Russian", {{"en.json", english}, {"ru.json", "{\"tray.exit\": "}}, "Exit"},
      {"Russian not an object", {{"en.json", english}, {"ru.json", R"(["tray.exit"])"}}, "Exit"},
      {"Russian not UTF-8", {{"en.json", english}, {"ru.json", "{\"tray.exit\": \"\xff\"}"}}, "Exit"},
      {"both broken", {{"en.json", "nope"}, {"ru.json", "{"}}, "tray.exit"},
  };
  for (const auto& c : cases) {
    // Each case writes both files, so nothing from the previous case survives in the shared
    // scratch directory.
    use_catalogs(c.files);
    // A new capture for each case keeps the count from adding up over the table.
    testing::LogCapture logs;
    EXPECT_EQ(set_language("ru"), LocaleEnum::english) << c.what;
    EXPECT_EQ(t("tray.exit"), c.exit_text) << c.what;
    EXPECT_EQ(t("tray.restart"), "tray.restart") << c.what;
    size_t warnings = 0;
    // The comparison yields 0 or 1, so this counts the warning lines. One is expected even when
    // both catalogs are broken, and the lookups after the switch must not add another.
    for (const auto& line : logs.lines()) warnings += line.level == spdlog::level::warn;
    EXPECT_EQ(warnings, 1u) << c.what;
  }
}

TEST_F(TrayLocaleTest, LookupAndSubstitution) {
  // These texts cover the edges of the brace syntax: doubled, positional, unclosed, unopened and
  // with an attribute. The raw string keeps the braces and quotes readable without escapes.
  use_catalogs({{"en.json", R"({
    "braces": "keep {{word}} here",
    "greet": "Hello, {name}!",
    "two": "{a} and {b}",
    "positional": "{} and {0}",
    "open": "a {name",
    "close": "a } b",
    "attribute": "{name.upper}",
    "number": "port {port}"
  })"}});
  set_language("en");

  EXPECT_EQ(t("missing.key"), "missing.key");
  EXPECT_EQ(t("missing.key", {{"name", "x"}}), "missing.key");
  // Without values the text comes back untouched, doubled braces included. The first case of the
  // table below passes an unrelated value and gets "{word}", so passing values at all is what
  // turns the formatting on.
  EXPECT_EQ(t("braces"), "keep {{word}} here");
  EXPECT_EQ(t("greet"), "Hello, {name}!");

  struct Case {
    const char* key;
    std::initializer_list<TextValue> values;
    const char* expected;
  };
  // Substitution is all or nothing: with a alone, "two" stays "{a} and {b}" and does not become "1
  // and {b}". Malformed texts likewise come back whole. A surplus value is ignored, and an
  // inserted value is not scanned again, so a name of "{b}" appears literally.
  const Case cases[] = {
      {"braces", {{"other", "x"}}, "keep {word} here"},
      {"greet", {{"name", "Ann"}, {"unused", "x"}}, "Hello, Ann!"},
      {"greet", {{"other", "Ann"}}, "Hello, {name}!"},
      {"greet", {{"name", "{b}"}}, "Hello, {b}!"},
      {"two", {{"a", "1"}}, "{a} and {b}"},
      {"two", {{"b", "2"}, {"a", "1"}}, "1 and 2"},
      {"positional", {{"x", "1"}}, "{} and {0}"},
      {"open", {{"name", "x"}}, "a {name"},
      {"close", {{"name", "x"}}, "a } b"},
      {"attribute", {{"name", "x"}}, "{name.upper}"},
      {"number", {{"port", 1443}}, "port 1443"},
      {"number", {{"port", -1}}, "port -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(t(c.key, c.values), c.expected) << c.key;
}

TEST_F(TrayLocaleTest, LanguageLabels) {
  set_language("ru");
  // Each language is labelled in its own words even while Russian is current, so a user can find
  // their language in a list they otherwise cannot read.
  EXPECT_THAT(language_option_labels(),
              ElementsAre(Pair(LocaleEnum::english, "English"), Pair(LocaleEnum::russian, "Русский")));
  EXPECT_EQ(language_from_label("Русский"), LocaleEnum::russian);
  EXPECT_EQ(language_from_label("English"), LocaleEnum::english);
  // An unknown label, like an unknown code two lines below, leads to English and not to an error.
  EXPECT_EQ(language_from_label("Deutsch"), LocaleEnum::english);
  EXPECT_EQ(label_from_language("ru"), "Русский");
  EXPECT_EQ(label_from_language("xx"), "English");

  // Labels follow the current language, and two languages with one label: the later one wins.
  use_catalogs({{"en.json", R"({"language.en": "Same", "language.ru": "Same"})"}, {"ru.json", R"({})"}});
  set_language("ru");
  // The key is returned although en.json has a text for it. A readable catalog that lacks a key
  // does not borrow from English, unlike one that cannot be read, which is replaced as a whole.
  EXPECT_EQ(label_from_language(LocaleEnum::russian), "language.ru");
  set_language("en");
  EXPECT_EQ(language_from_label("Same"), LocaleEnum::russian);
  // No label at all: the code itself.
  use_catalogs({{"ru.json", R"({})"}});
  // use_catalogs left en.json from the step before, so it is deleted here, ahead of the switch
  // that has to find it gone. The expected label is then "en" and not the key "language.en".
  fs::remove(scratch_ / "en.json");
  set_language("ru");
  EXPECT_EQ(label_from_language("en"), "en");
}

// Readers on other threads see one whole table or the other, never a mix or a torn one.
TEST_F(TrayLocaleTest, SwitchingWhileOtherThreadsLookUp) {
  // The readers hold references to these locals, so all of them must be joined before the function
  // returns. The counter is atomic because three threads may raise it at once.
  std::atomic<bool> stop{false};
  std::atomic<size_t> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string exit_text = t("tray.exit");
        // The language may change between any two calls, so either text is right. Anything else,
        // such as the bare key, means that a lookup saw a table that was not completely in place.
        if (exit_text != "Exit" && exit_text != "Выход") ++mixed;
        // This label is the same in both catalogs, so here no switch excuses a different value.
        const std::string label = label_from_language("ru");
        if (label != "Русский") ++mixed;
      }
    });
  }
  // Alternates 200 times, so the readers meet changes in both directions. It ends on Russian, and
  // the fixture's destructor goes back to English.
  for (int i = 0; i < 200; ++i) set_language(i % 2 ? "ru" : "en");
  stop = true;
  // Joined before the counter is read, so the check sees the final total.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixed, 0u);
}

}  // namespace
}  // namespace corvane::tray
