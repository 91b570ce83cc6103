#include "tray/tray_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/files.hpp"
#include "tray/proxy_link.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The order counts: it is compared for fresh defaults and again for the keys that loading adds
// behind those of a file.
const std::vector<std::string> DEFAULT_KEYS = {"port",
                                               "host",
                                               "dc_ip",
                                               "verbose",
                                               "check_updates",
                                               "log_max_mb",
                                               "buf_kb",
                                               "pool_size",
                                               "cfproxy",
                                               "cfproxy_user_domain",
                                               "cfproxy_worker_domain",
                                               "ws_keepalive_interval",
                                               "secret",
                                               "language"};

// Has the form of a drawn secret, 32 hex digits, but is fixed so that whole files and objects can
// be compared.
constexpr std::string_view SECRET = "0123456789abcdef0123456789abcdef";

// The file the defaults make, as the tray writes it.
constexpr std::string_view DEFAULT_FILE = R"({
  "port": 1443,
  "host": "127.0.0.1",
  "dc_ip": [
    "2:149.154.167.220",
    "4:149.154.167.220"
  ],
  "verbose": false,
  "check_updates": true,
  "log_max_mb": 5,
  "buf_kb": 256,
  "pool_size": 4,
  "cfproxy": true,
  "cfproxy_user_domain": [],
  "cfproxy_worker_domain": [],
  "ws_keepalive_interval": 30,
  "secret": "0123456789abcdef0123456789abcdef",
  "language": "ru"
})";

// Gives the keys in the order the object holds them, which is also the order in which they are
// written to the file.
std::vector<std::string> keys_of(const TraySettings& settings) {
  std::vector<std::string> keys;
  for (const auto& item : settings.items()) keys.push_back(item.key());
  return keys;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// default_tray_config draws a new secret on each call, so two plain results would not be equal.
// Assigning to the existing key replaces the value and keeps its place in the order.
TraySettings fixed_defaults() {
  TraySettings defaults = default_tray_config("ru");
  defaults["secret"] = SECRET;
  return defaults;
}

class TrayConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    file_ = dir_ / "config.json";
  }

  testing::ScopedTempDir temp_{"corvane-config"};
  fs::path dir_;
  fs::path file_;
};

TEST(TrayConfigDefaults, FourteenKeysInOrderWithAFreshSecretAndTheGivenLanguage) {
  TraySettings a = default_tray_config("en");
  TraySettings b = default_tray_config("en");
  EXPECT_THAT(keys_of(a), ElementsAreArray(DEFAULT_KEYS));
  EXPECT_THAT(a["secret"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The same arguments still give two secrets; a constant one would pass the pattern check above.
  EXPECT_NE(a["secret"], b["secret"]);
  EXPECT_EQ(a["language"], "en");
  EXPECT_FALSE(a.contains("appearance"));

  // The run's defaults are drawn once: every fallback in a run gives the same secret.
  EXPECT_EQ(&DEFAULT_CONFIG(), &DEFAULT_CONFIG());
  // Nothing in the test fixes the language of these defaults, so either code is accepted.
  EXPECT_THAT(DEFAULT_CONFIG()["language"].get<std::string>(), ::testing::AnyOf("en", "ru"));
}

TEST_F(TrayConfigFileTest, SavesTheExactFileFormPrivatelyAndLoadsItBack) {
  save_config(file_, fixed_defaults());
  // Compared byte for byte: two spaces of indent, empty lists on one line, and no line break after
  // the last brace.
  EXPECT_EQ(read_file(file_), DEFAULT_FILE);
  // Mode 0600, since the file holds the secret.
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The fallback passed here has another language and another secret, so equality shows that the
  // values of the file win over it.
  EXPECT_EQ(load_config(file_, default_tray_config("en")), fixed_defaults());
  // Only the file itself is left: the temporary one became it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TrayConfigFileTest, NonAsciiTextIsWrittenAsItIsAndUnknownKeysRoundTrip) {
  TraySettings settings = TraySettings::object();
  settings["host"] = "хост";
  // The inner braces become a key with its value, because they hold two elements and the first is
  // a string. The list {1, 2} starts with a number and so stays an array.
  settings["extra"] = {{"nested", {1, 2}}};
  settings["cfproxy_user_domain"] = {"a.example"};
  save_config(file_, settings);
  EXPECT_EQ(read_file(file_), R"({
  "host": "хост",
  "extra": {
    "nested": [
      1,
      2
    ]
  },
  "cfproxy_user_domain": [
    "a.example"
  ]
})");
}

TEST_F(TrayConfigFileTest, MissingFileGivesTheDefaults) {
  EXPECT_EQ(load_config(file_, fixed_defaults()), fixed_defaults());
  // Loading alone does not write the defaults out.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(TrayConfigFileTest, FileKeysComeFirstThenTheMissingDefaultsInOrder) {
  // One unknown key, one usable value and one of the wrong type: load_config keeps all three as
  // they are.
  write_file(file_, R"({"zeta": "kept", "port": 8443, "verbose": "not checked here"})");
  TraySettings settings = load_config(file_, fixed_defaults());
  std::vector<std::string> expected = {"zeta", "port", "verbose"};
  // The three keys of the file come first, then the 14 defaults without port and verbose, which
  // makes 3 + 12 = 15 keys.
  for (const std::string& key : DEFAULT_KEYS) {
    if (key != "port" && key != "verbose") expected.push_back(key);
  }
  EXPECT_THAT(keys_of(settings), ElementsAreArray(expected));
  EXPECT_EQ(settings["port"], 8443);
  EXPECT_EQ(settings["zeta"], "kept");
  EXPECT_EQ(settings["verbose"], "not checked here");
  EXPECT_EQ(settings["secret"], SECRET);
}

TEST_F(TrayConfigFileTest, AFileThatFailsToLoadIsKeptAsideAndTheDefaultsAreUsed) {
  // An array and a string are valid JSON but no object; the others do not parse: plain words,
  // nothing at all, an object cut off, and a byte that is not UTF-8. All have to end the same way.
  for (std::string_view broken : {"[1, 2]", "not json", "", "{\"port\": ", "\"text\"", "{\"a\": \"\xff\"}"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(broken)));
    // Each round needs an empty directory, or the file kept by the round before would push this
    // one on to config.json.broken.2.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_file(file_, broken);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(file_, fixed_defaults()), fixed_defaults());
    std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(warnings, HasSubstr("Failed to load config: "));
    EXPECT_THAT(warnings, HasSubstr((dir_ / "config.json.broken").string()));
    // The file was moved and not copied, so a later save cannot overwrite what the user had in it;
    // the kept one has the same bytes.
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(read_file(dir_ / "config.json.broken"), broken);
  }
}

TEST_F(TrayConfigFileTest, AnEarlierKeptFileIsNotOverwritten) {
  write_file(dir_ / "config.json.broken", "first");
  write_file(file_, "second");
  ::testing::internal::CaptureStderr();
  // The plain name is taken by "first", so the new file gets the number 2 and both contents
  // survive.
  load_config(file_, fixed_defaults());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("config.json.broken.2"));
  EXPECT_EQ(read_file(dir_ / "config.json.broken"), "first");
  EXPECT_EQ(read_file(dir_ / "config.json.broken.2"), "second");
}

// Nested arrays under an unknown key, `depth` levels below the settings object.
std::string nested_under_unknown_key(size_t depth) {
  return "{\"later\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(TrayConfigFileTest, DeepLargeOrEndlessFilesAreKeptAsideBeforeAnythingIsBuilt) {
  std::string many_keys = "{";
  for (int i = 0; i < 20'000; ++i) many_keys += "\"k" + std::to_string(i) + "\": 0, ";
  many_keys += "\"port\": 1}";
  const std::string big = "{\"later\": \"" + std::string(MAX_SETTINGS_FILE_SIZE, 'x') + "\"}";
  for (const std::string& text : {nested_under_unknown_key(60'000), nested_under_unknown_key(64), many_keys, big}) {
    SCOPED_TRACE(text.substr(0, 40));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_file(file_, text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(file_, fixed_defaults()), fixed_defaults());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Failed to load config: "));
    EXPECT_EQ(read_file(dir_ / "config.json.broken", 2 * MAX_SETTINGS_FILE_SIZE), text);
  }
  // One level less is still a settings file: the object itself is the first level.
  write_file(file_, nested_under_unknown_key(63));
  EXPECT_EQ(load_config(file_, fixed_defaults())["later"].dump().size(), 2u * 63);

  // Neither a FIFO nor an endless device is waited on or read: both are kept aside.
  for (const char* kind : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (std::string_view(kind) == "fifo")
      ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    else
      fs::create_symlink(kind, file_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(file_, fixed_defaults()), fixed_defaults());
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "config.json.broken")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
  }
}

TEST_F(TrayConfigFileTest, WarningsNeverQuoteTheFile) {
  const std::string text = std::string("{\"port\": 1443, \"secret\": \"") + std::string(SECRET) + "\" // mine\n}";
  write_file(file_, text);
  ::testing::internal::CaptureStderr();
  load_config(file_, fixed_defaults());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("Failed to load config: "));
  for (std::string_view quoted : {SECRET.substr(0, 8), std::string_view("mine"), std::string_view("last read")})
    EXPECT_THAT(warnings, ::testing::Not(HasSubstr(std::string(quoted))));
}

TEST_F(TrayConfigFileTest, AFileThatCannotBeKeptAsideIsNeverWrittenOver) {
  write_file(file_, "{broken");
  write_file(dir_ / "config.json.broken", "");
  for (int n = 2; n <= 999; ++n) write_file(dir_ / ("config.json.broken." + std::to_string(n)), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(file_, fixed_defaults()), fixed_defaults());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("could not be kept aside"));
  EXPECT_TRUE(settings_file_unkept(file_));
  EXPECT_THAT(take_config_load_notes(), ::testing::Contains(HasSubstr("could not be kept aside")));
  EXPECT_THAT(take_config_load_notes(), ::testing::IsEmpty());

  EXPECT_THROW(save_config(file_, fixed_defaults()), std::system_error);
  EXPECT_EQ(read_file(file_), "{broken");
  // Once a place is free, a save keeps the file there first.
  fs::remove(dir_ / "config.json.broken.500");
  save_config(file_, fixed_defaults());
  EXPECT_EQ(read_file(dir_ / "config.json.broken.500"), "{broken");
  EXPECT_EQ(read_file(file_), DEFAULT_FILE);
  EXPECT_FALSE(settings_file_unkept(file_));
}

TEST_F(TrayConfigFileTest, LoadingRemovesTemporariesAnInterruptedSaveLeft) {
  write_file(file_, "{}");
  write_file(dir_ / "config.json.Xy12Zq", std::string("{\"secret\": \"") + std::string(SECRET) + "\"}");
  write_file(dir_ / "config.json.backup", "{}");
  load_config(file_, fixed_defaults());
  EXPECT_FALSE(fs::exists(dir_ / "config.json.Xy12Zq"));
  EXPECT_TRUE(fs::exists(dir_ / "config.json.backup"));
}

TEST_F(TrayConfigFileTest, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  write_file(file_, "{}");
  fs::create_directory(dir_ / "sub");
  // The target is a directory: the rename fails after the temporary file was written.
  EXPECT_THROW(save_config(dir_ / "sub", fixed_defaults()), std::system_error);
  // This one fails earlier: the parent directory does not exist, so no file can be created in it.
  EXPECT_THROW(save_config(dir_ / "missing" / "config.json", fixed_defaults()), std::system_error);
  EXPECT_EQ(read_file(file_), "{}");
  // The two entries are config.json and sub; a third would be a temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

class TrayProxySettingsTest : public ::testing::Test {
 protected:
  testing::LogCapture logs_;
};

TEST_F(TrayProxySettingsTest, CopiesEveryKeyWithItsFloorsAndTheProxysDefaultsForTheRest) {
  TraySettings settings = fixed_defaults();
  settings["port"] = 8443;
  settings["host"] = "0.0.0.0";
  settings["dc_ip"] = {"1:10.0.0.1", "2:10.0.0.2"};
  settings["cfproxy"] = false;
  settings["cfproxy_user_domain"] = "a.example, b.example";
  settings["cfproxy_worker_domain"] = {"w.example", "W.example"};
  std::optional<ProxySettings> run = proxy_settings_from(settings, fixed_defaults());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->port, 8443);
  EXPECT_EQ(run->host, "0.0.0.0");
  EXPECT_EQ(run->secret, SECRET);
  EXPECT_THAT(run->dc_redirects, ElementsAre(std::pair(1, "10.0.0.1"), std::pair(2, "10.0.0.2")));
  EXPECT_EQ(run->buffer_size, 256 * 1024);
  EXPECT_EQ(run->pool_size, 4);
  EXPECT_FALSE(run->fallback_cfproxy);
  EXPECT_THAT(run->cfproxy_user_domains, ElementsAre("a.example", "b.example"));
  EXPECT_THAT(run->cfproxy_worker_domains, ElementsAre("w.example"));
  // What the file has no key for is the proxy's own default, whatever an earlier run had.
  const ProxySettings proxy_defaults(ProxySettings::NoSecret{});
  EXPECT_EQ(run->fake_tls_domain, proxy_defaults.fake_tls_domain);
  EXPECT_EQ(run->proxy_protocol, proxy_defaults.proxy_protocol);

  struct Case {
    int buf_kb, pool_size, buffer_size, pool;
  };
  for (Case c : {Case{1, -3, 4096, 0}, Case{4, 0, 4096, 0}, Case{256, 9, 262144, 9}, Case{-10, 1, 4096, 1}}) {
    settings["buf_kb"] = c.buf_kb;
    settings["pool_size"] = c.pool_size;
    run = proxy_settings_from(settings, fixed_defaults());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->buffer_size, c.buffer_size) << c.buf_kb;
    EXPECT_EQ(run->pool_size, c.pool) << c.pool_size;
  }
}

TEST_F(TrayProxySettingsTest, AbsentKeysTakeTheDefaults) {
  const std::optional<ProxySettings> run = proxy_settings_from(TraySettings::object(), fixed_defaults());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->port, 1443);
  EXPECT_EQ(run->secret, SECRET);
  EXPECT_THAT(run->dc_redirects, ElementsAre(std::pair(2, "149.154.167.220"), std::pair(4, "149.154.167.220")));
  EXPECT_TRUE(run->fallback_cfproxy);
}

TEST_F(TrayProxySettingsTest, ABadDcIpEntryGivesNoSettings) {
  for (const char* entry : {"2-149.154.167.220", "x:1.2.3.4", "2:not-an-address"}) {
    TraySettings settings = fixed_defaults();
    settings["dc_ip"] = {"4:1.2.3.4", entry};
    settings["port"] = 9000;
    size_t mark = logs_.mark();
    EXPECT_FALSE(proxy_settings_from(settings, fixed_defaults())) << entry;
    EXPECT_TRUE(logs_.wait_for_line(spdlog::level::err, "Bad config dc_ip: ", mark, std::chrono::milliseconds(0)));
  }
}

TEST_F(TrayProxySettingsTest, AValueOfTheWrongTypeTakesTheDefaultWithAWarningNamingTheKey) {
  struct Case {
    const char* key;
    TraySettings value;
  };
  const Case cases[] = {
      {"port", "8443"},
      {"port", 1.5},
      {"port", 1e12},
      {"host", 127},
      {"secret", nullptr},
      {"secret", 98765432109876LL},
      {"dc_ip", 5},
      {"dc_ip", "2:1.2.3.4"},
      {"dc_ip", {"2:1.2.3.4", 7}},
      {"buf_kb", "big"},
      {"buf_kb", 4294967296LL},
      {"pool_size", true},
      {"cfproxy", "yes"},
      {"cfproxy_user_domain", 1},
      {"cfproxy_worker_domain", {{"a", 1}}},
      // Out of range, or not wholly an address: refused like a value of the wrong type.
      {"port", 0},
      {"port", 65536},
      {"port", -1},
      {"host", "127.0.0.1 x"},
      {"host", "localhost"},
  };
  const ProxySettings expected = proxy_settings_from(fixed_defaults(), fixed_defaults()).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    TraySettings settings = fixed_defaults();
    settings[c.key] = c.value;
    size_t mark = logs_.mark();
    const std::optional<ProxySettings> run = proxy_settings_from(settings, fixed_defaults());
    ASSERT_TRUE(run);
    EXPECT_TRUE(
        logs_.wait_for_line(spdlog::level::warn, std::string("\"") + c.key + "\"", mark, std::chrono::milliseconds(0)));
    EXPECT_FALSE(logs_.find("98765432109876", mark));
    EXPECT_EQ(run->port, expected.port);
    EXPECT_EQ(run->host, expected.host);
    EXPECT_EQ(run->secret, expected.secret);
    EXPECT_EQ(run->dc_redirects, expected.dc_redirects);
    EXPECT_EQ(run->buffer_size, expected.buffer_size);
    EXPECT_EQ(run->pool_size, expected.pool_size);
    EXPECT_EQ(run->fallback_cfproxy, expected.fallback_cfproxy);
    EXPECT_EQ(run->cfproxy_user_domains, expected.cfproxy_user_domains);
    EXPECT_EQ(run->cfproxy_worker_domains, expected.cfproxy_worker_domains);
  }
}

TEST_F(TrayProxySettingsTest, ValuesAboveTheirCeilingsAreLoweredWithAWarningNamingTheKey) {
  const auto names = [](const char* stem, int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back(stem + std::to_string(i) + ".test");
    return list;
  };
  std::vector<std::string> dc_ip;
  for (int dc = 1; dc <= 40; ++dc) dc_ip.push_back(std::to_string(dc) + ":10.0.0.1");

  TraySettings settings = fixed_defaults();
  settings["pool_size"] = 5000;
  settings["buf_kb"] = 3000000;
  settings["dc_ip"] = dc_ip;
  settings["cfproxy_user_domain"] = names("p", 100);
  settings["cfproxy_worker_domain"] = names("w", 10000);
  settings["log_max_mb"] = 1e9;
  settings["ws_keepalive_interval"] = 0;
  size_t mark = logs_.mark();
  const std::optional<ProxySettings> run = proxy_settings_from(settings, fixed_defaults());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->pool_size, POOL_SIZE_MAX);
  EXPECT_EQ(run->buffer_size, BUF_KB_MAX * 1024);
  EXPECT_EQ(run->dc_redirects.size(), DC_IP_ENTRIES_MAX);
  EXPECT_EQ(run->dc_redirects.rbegin()->first, 32);
  EXPECT_EQ(run->cfproxy_user_domains, names("p", USER_DOMAINS_MAX));
  EXPECT_EQ(run->cfproxy_worker_domains, names("w", WORKER_DOMAINS_MAX));
  for (const char* key : {"pool_size", "buf_kb", "dc_ip", "cfproxy_user_domain", "cfproxy_worker_domain", "log_max_mb",
                          "ws_keepalive_interval"})
    EXPECT_TRUE(logs_.wait_for_line(spdlog::level::warn, std::string("Config \"") + key + "\"", mark,
                                    std::chrono::milliseconds(0)))
        << key;

  // At their ceilings nothing is said.
  settings["pool_size"] = POOL_SIZE_MAX;
  settings["buf_kb"] = BUF_KB_MAX;
  settings["dc_ip"] = std::vector<std::string>(dc_ip.begin(), dc_ip.begin() + DC_IP_ENTRIES_MAX);
  settings["cfproxy_user_domain"] = names("p", USER_DOMAINS_MAX);
  settings["cfproxy_worker_domain"] = names("w", WORKER_DOMAINS_MAX);
  settings["log_max_mb"] = LOG_MAX_MB_MAX;
  settings["ws_keepalive_interval"] = 30;
  mark = logs_.mark();
  ASSERT_TRUE(proxy_settings_from(settings, fixed_defaults()));
  EXPECT_FALSE(logs_.find("Config \"", mark));
}

TEST_F(TrayProxySettingsTest, KeepaliveIntervalReachesTheProxyHeldToItsBounds) {
  struct Case {
    TraySettings value;  // null: the key is absent
    int carried;
    bool warned;
  };
  const Case cases[] = {{nullptr, 30, false}, {1, 1, false}, {45, 45, false},    {3600, 3600, false},
                        {0, 1, true},         {-5, 1, true}, {4000, 3600, true}, {"often", 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    TraySettings settings = fixed_defaults();
    if (c.value.is_null())
      settings.erase("ws_keepalive_interval");
    else
      settings["ws_keepalive_interval"] = c.value;
    const size_t mark = logs_.mark();
    const std::optional<ProxySettings> run = proxy_settings_from(settings, fixed_defaults());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->ws_keepalive_interval, c.carried);
    EXPECT_EQ(logs_.find("\"ws_keepalive_interval\"", mark).has_value(), c.warned);
  }
}

TEST_F(TrayProxySettingsTest, DomainsAreNormalisedAndNonNamesLeftOutWithAWarning) {
  TraySettings settings = fixed_defaults();
  settings["cfproxy_user_domain"] = {"https://cfa.test/", "cfa.test.", "cfb.test"};
  settings["cfproxy_worker_domain"] = "w.example:8443, wss://w.workers.dev/";
  const size_t mark = logs_.mark();
  const std::optional<ProxySettings> run = proxy_settings_from(settings, fixed_defaults());
  ASSERT_TRUE(run);
  EXPECT_THAT(run->cfproxy_user_domains, ElementsAre("cfa.test", "cfb.test"));
  EXPECT_THAT(run->cfproxy_worker_domains, ElementsAre("w.workers.dev"));
  EXPECT_TRUE(logs_.wait_for_line(spdlog::level::warn, "Config \"cfproxy_worker_domain\" entry 'w.example:8443'", mark,
                                  std::chrono::milliseconds(0)));
}

TEST_F(TrayProxySettingsTest, TheLinkShowsTheHostAndPortTheProxyListensOn) {
  TraySettings settings = fixed_defaults();
  settings["host"] = "127.0.0.1 x";
  settings["port"] = 0;
  const std::optional<ProxySettings> run = proxy_settings_from(settings, fixed_defaults());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->host, "127.0.0.1");
  EXPECT_EQ(run->port, 1443);
  EXPECT_EQ(tg_proxy_url(settings).rfind("tg://proxy?server=127.0.0.1&port=1443&secret=dd", 0), 0u)
      << tg_proxy_url(settings);

  settings["host"] = " 10.1.2.3 ";
  settings["port"] = 8443;
  EXPECT_EQ(tg_proxy_url(settings).rfind("tg://proxy?server=10.1.2.3&port=8443&secret=dd", 0), 0u)
      << tg_proxy_url(settings);
}

TEST(TrayMaskedSettings, ShowsEverythingButTheSecretsCharacters) {
  TraySettings settings = fixed_defaults();
  settings["host"] = "хост";
  std::string line = masked_settings(settings);
  // The line is compact JSON, without blanks after colons and commas. Each character of the secret
  // gives one asterisk, so its length can still be read: 32 here.
  EXPECT_THAT(line, HasSubstr("\"secret\":\"" + std::string(32, '*') + "\""));
  EXPECT_THAT(line, HasSubstr("\"host\":\"хост\""));
  EXPECT_THAT(line, HasSubstr("\"dc_ip\":[\"2:149.154.167.220\",\"4:149.154.167.220\"]"));
  EXPECT_THAT(line, ::testing::Not(HasSubstr(std::string(SECRET))));

  // Characters are counted and not bytes: three Cyrillic letters take six bytes in UTF-8 and give
  // three asterisks.
  settings["secret"] = "сек";
  EXPECT_THAT(masked_settings(settings), HasSubstr("\"secret\":\"***\""));
  // A secret that is not a string is masked as well, by the length of its written form: five
  // digits, five asterisks.
  settings["secret"] = 12345;
  EXPECT_THAT(masked_settings(settings), HasSubstr("\"secret\":\"*****\""));
}

}  // namespace
}  // namespace corvane::tray
