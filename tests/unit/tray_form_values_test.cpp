// The settings form's plain values: initial values from a record, the checks of Save in their
// order with their messages, the advanced numbers, what counts as a change, and the update line.
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/settings.hpp"
#include "tray/form_values.hpp"
#include "tray/locale.hpp"
#include "tray/settings_schema.hpp"
#include "tray/tray_config.hpp"
#include "tray/update_check.hpp"

namespace corvane::tray {
namespace {

using ::testing::ElementsAre;

constexpr const char* SECRET = "0123456789abcdef0123456789ABCDEF";

class FormValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { set_language("en"); }

  static FormInputs valid_inputs() {
    FormInputs inputs = form_inputs_from(TraySettings::object(), DEFAULT_CONFIG());
    inputs.secret = SECRET;
    return inputs;
  }
  // The message for `inputs`, or "" when they pass.
  static std::string message(const FormInputs& inputs) {
    const auto result = validate_config_form(inputs, DEFAULT_CONFIG());
    return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "";
  }
  static TraySettings record(const FormInputs& inputs) {
    return std::get<TraySettings>(validate_config_form(inputs, DEFAULT_CONFIG()));
  }
};

TEST_F(FormValuesTest, InitialValuesComeFromTheRecordAndAbsentKeysFromTheDefaults) {
  const TraySettings cfg = {{"port", 8443},
                            {"dc_ip", {"2:1.2.3.4", "4:5.6.7.8"}},
                            {"cfproxy_user_domain", "b.example; a.example B.example"},
                            {"cfproxy_worker_domain", {"w.example", 7}},
                            {"log_max_mb", 2.5},
                            {"appearance", "dark"},
                            {"language", "ru"},
                            {"something_else", true}};
  const FormInputs inputs = form_inputs_from(cfg, DEFAULT_CONFIG());
  EXPECT_EQ(inputs.port, "8443");
  EXPECT_EQ(inputs.host, DEFAULT_CONFIG()["host"].get<std::string>());
  EXPECT_EQ(inputs.secret, DEFAULT_CONFIG()["secret"].get<std::string>());
  EXPECT_EQ(inputs.dc_text, "2:1.2.3.4\n4:5.6.7.8");
  EXPECT_TRUE(inputs.user_domain_enabled);
  EXPECT_EQ(inputs.cfproxy_user_domain, "b.example, a.example");
  EXPECT_EQ(inputs.cfproxy_worker_domain, "w.example");
  EXPECT_THAT(inputs.adv, ElementsAre("256", "4", "2.5"));
  EXPECT_TRUE(inputs.cfproxy);
  EXPECT_FALSE(inputs.verbose);
  EXPECT_EQ(inputs.appearance, "dark");
  EXPECT_EQ(inputs.language, "ru");

  const FormInputs plain = form_inputs_from({{"appearance", "blue"}, {"cfproxy_user_domain", ""}}, DEFAULT_CONFIG());
  EXPECT_EQ(plain.appearance, "auto");
  EXPECT_FALSE(plain.user_domain_enabled);
}

TEST_F(FormValuesTest, TheFirstInvalidInputGivesItsMessage) {
  struct Case {
    std::function<void(FormInputs&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](FormInputs& f) { f.host = "localhost"; }, "Host must be an IPv4 address, such as 127.0.0.1."},
      {[](FormInputs& f) { f.host = "::1"; }, "Host must be an IPv4 address, such as 127.0.0.1."},
      // Both wrong: only the host is reported.
      {[](FormInputs& f) { f.host = "x", f.port = "0"; }, "Host must be an IPv4 address, such as 127.0.0.1."},
      {[](FormInputs& f) { f.port = "0"; }, "Port must be a number from 1 to 65535."},
      {[](FormInputs& f) { f.port = "65536"; }, "Port must be a number from 1 to 65535."},
      {[](FormInputs& f) { f.port = ""; }, "Port must be a number from 1 to 65535."},
      {[](FormInputs& f) { f.port = "abc"; }, "Port must be a number from 1 to 65535."},
      {[](FormInputs& f) { f.port = "99999999999999999999"; }, "Port must be a number from 1 to 65535."},
      {[](FormInputs& f) { f.dc_text = "2:1.2.3.4\n4-5.6.7.8"; }, "Missing \":\" in DC line: 4-5.6.7.8"},
      {[](FormInputs& f) { f.dc_text = "2:abc"; }, "Invalid DC number or address: 2:abc"},
      {[](FormInputs& f) { f.secret = std::string(SECRET).substr(1); },
       "The secret must be exactly 32 characters long."},
      {[](FormInputs& f) { f.secret = "g" + std::string(SECRET).substr(1); },
       "The secret may contain only hexadecimal digits (0-9, a-f)."},
      {[](FormInputs& f) { f.secret = "0123456789abcdef 123456789ABCDEF"; },
       "The secret may contain only hexadecimal digits (0-9, a-f)."},
      // Text after an address: the system's parser stops at the blank, the form does not.
      {[](FormInputs& f) { f.host = "127.0.0.1 x"; }, "Host must be an IPv4 address, such as 127.0.0.1."},
      {[](FormInputs& f) { f.dc_text = "2:149.154.167.220 junk"; },
       "Invalid DC number or address: 2:149.154.167.220 junk"},
      {[](FormInputs& f) {
         f.dc_text.clear();
         for (int dc = 1; dc <= 33; ++dc) f.dc_text += std::to_string(dc) + ":10.0.0.1\n";
       },
       "The DC list may hold at most 32 lines."},
      {[](FormInputs& f) {
         f.user_domain_enabled = true;
         f.cfproxy_user_domain = "cfa.test, cfb.test:8443";
       },
       "Not a domain name: cfb.test:8443. Write only the name, such as name.workers.dev."},
      {[](FormInputs& f) { f.cfproxy_worker_domain = "user@w.example"; },
       "Not a domain name: user@w.example. Write only the name, such as name.workers.dev."},
      {[](FormInputs& f) {
         for (int i = 0; i < 17; ++i) f.cfproxy_worker_domain += "w" + std::to_string(i) + ".test,";
       },
       "At most 16 domains fit in one field."},
      {[](FormInputs& f) { f.adv[0] = "16385"; }, "The buffer may be at most 16384 KB."},
      {[](FormInputs& f) { f.adv[1] = "5000"; }, "The connection pool size may be at most 32."},
      {[](FormInputs& f) { f.adv[2] = "1e6"; }, "The log size limit may be at most 1024 MB."},
      // Passing inputs, some written loosely or at their bounds.
      {[](FormInputs& f) {
         f.adv = {"16384", "32", "1024"};
       },
       ""},
      {[](FormInputs& f) { f.port = "65535"; }, ""},
      {[](FormInputs& f) { f.host = " 127.1 "; }, ""},
      {[](FormInputs& f) { f.port = " +8080 "; }, ""},
      {[](FormInputs& f) { f.dc_text = "  "; }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    FormInputs inputs = valid_inputs();
    cases[i].change(inputs);
    EXPECT_EQ(message(inputs), cases[i].expected) << "case " << i;
  }
}

TEST_F(FormValuesTest, DomainsAreSavedAsBareNames) {
  FormInputs inputs = valid_inputs();
  inputs.user_domain_enabled = true;
  inputs.cfproxy_user_domain = "https://cfa.test/, cfa.test.";
  inputs.cfproxy_worker_domain = "wss://w.workers.dev/apiws";
  const TraySettings saved = record(inputs);
  EXPECT_EQ(saved["cfproxy_user_domain"], TraySettings::array({"cfa.test"}));
  EXPECT_EQ(saved["cfproxy_worker_domain"], TraySettings::array({"w.workers.dev"}));
}

TEST_F(FormValuesTest, ARecordHoldsTheCleanedInputsInTheFilesOrder) {
  FormInputs inputs = valid_inputs();
  inputs.host = " 127.0.0.1 ";
  inputs.port = " 8080 ";
  inputs.dc_text = "\n 2:149.154.167.220 \n\n\n4:149.154.167.220\n";
  inputs.user_domain_enabled = false;
  inputs.cfproxy_user_domain = "left.example";  // the box is unticked: not saved
  inputs.cfproxy_worker_domain = " ,; w.example;W.example ";
  inputs.appearance = "dark";
  inputs.language = "ru";
  const TraySettings saved = record(inputs);

  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("host", "port", "secret", "dc_ip", "verbose", "buf_kb", "pool_size", "log_max_mb",
                                "check_updates", "cfproxy", "cfproxy_user_domain", "cfproxy_worker_domain",
                                "appearance", "language"));
  EXPECT_EQ(saved["host"], "127.0.0.1");
  EXPECT_EQ(saved["port"], 8080);
  EXPECT_TRUE(saved["port"].is_number_integer());
  EXPECT_EQ(saved["secret"], SECRET);  // as typed, upper case kept
  EXPECT_EQ(saved["dc_ip"], TraySettings({"2:149.154.167.220", "4:149.154.167.220"}));
  EXPECT_EQ(saved["cfproxy_user_domain"], TraySettings::array());
  EXPECT_EQ(saved["cfproxy_worker_domain"], TraySettings({"w.example"}));
  EXPECT_EQ(saved["appearance"], "dark");
  EXPECT_EQ(saved["language"], "ru");

  inputs.dc_text = "";
  inputs.language = "tlh";
  inputs.appearance = "Dark";  // a label, not a key
  EXPECT_EQ(record(inputs)["dc_ip"], TraySettings::array());
  EXPECT_EQ(record(inputs)["language"], "en");
  EXPECT_EQ(record(inputs)["appearance"], "auto");
}

TEST_F(FormValuesTest, AdvancedNumbersAreCutOrKeptRealAndBadOnesTakeTheDefault) {
  struct Case {
    std::array<std::string, 3> adv;
    TraySettings expected;
  };
  const std::vector<Case> cases = {
      {{"12.9", "-5", "2"}, {{"buf_kb", 12}, {"pool_size", -5}, {"log_max_mb", 2.0}}},
      {{"abc", "inf", "nan"}, {{"buf_kb", 256}, {"pool_size", 4}, {"log_max_mb", 5}}},
      {{" +1e3 ", "7.", "0.25"}, {{"buf_kb", 1000}, {"pool_size", 7}, {"log_max_mb", 0.25}}},
      {{"1e300", "", "++1"}, {{"buf_kb", 256}, {"pool_size", 4}, {"log_max_mb", 5}}},
  };
  for (const auto& c : cases) {
    TraySettings base = TraySettings::object();
    merge_adv_from_form(c.adv, base, DEFAULT_CONFIG());
    EXPECT_EQ(base, c.expected) << c.adv[0] << " " << c.adv[1] << " " << c.adv[2];
    EXPECT_TRUE(base["buf_kb"].is_number_integer());
  }
  TraySettings base = TraySettings::object();
  merge_adv_from_form({"1", "1", "2"}, base, DEFAULT_CONFIG());
  EXPECT_EQ(base["log_max_mb"].dump(), "2.0");
}

TEST_F(FormValuesTest, ChangesCompareAsJsonValuesAndUiKeysAloneAreNoProxyChange) {
  const TraySettings config = {{"port", 1443}, {"log_max_mb", 5}, {"dc_ip", {"2:1.2.3.4"}}, {"language", "en"}};
  EXPECT_FALSE(settings_changed(config, {{"log_max_mb", 5.0}, {"port", 1443}}));
  EXPECT_TRUE(settings_changed(config, {{"dc_ip", {"2:1.2.3.4", "4:1.2.3.4"}}}));
  EXPECT_TRUE(settings_changed(config, {{"appearance", "auto"}}));  // absent counts as changed
  EXPECT_FALSE(proxy_settings_changed(config, {{"appearance", "auto"}, {"language", "ru"}, {"check_updates", false}}));
  EXPECT_TRUE(proxy_settings_changed(config, {{"language", "ru"}, {"port", 1444}}));
  EXPECT_TRUE(proxy_settings_changed(config, {{"verbose", true}}));
}

TEST_F(FormValuesTest, TheUpdateLineHasFiveStates) {
  UpdateStatus status;
  EXPECT_EQ(update_status_text(status), "Update check has not run yet.");
  status.checked = true;
  EXPECT_EQ(update_status_text(status), "You have the latest version.");
  status.latest = "9.0.0";
  status.has_update = true;
  EXPECT_EQ(update_status_text(status), "Version 9.0.0 is available (you have " + std::string(PROXY_VERSION) + ").");
  status.has_update = false;
  status.ahead_of_release = true;
  status.latest = "0.1";
  EXPECT_EQ(update_status_text(status),
            "Your version " + std::string(PROXY_VERSION) + " is newer than the latest release 0.1.");
  status.error = "HTTP 500";
  EXPECT_EQ(update_status_text(status), "Could not check for updates.");

  status.html_url = "  https://example.org/r  ";
  EXPECT_EQ(release_page_url(status), "https://example.org/r");
}

TEST_F(FormValuesTest, ThemeLabelsAreInKeyOrderAndSecretsAreFresh) {
  EXPECT_THAT(appearance_options(), ElementsAre("System", "Light", "Dark"));

  const std::string secret = new_secret();
  EXPECT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(secret, new_secret());
}

// A yes/no key read by the window and by what the key switches: both must see the same value,
// the boolean itself or, for anything else, the key's default.
TEST_F(FormValuesTest, EveryReaderOfAYesNoKeyAgreesOnHandEditedValues) {
  struct Case {
    TraySettings value;
    bool check_updates;  // default true
    bool cfproxy;        // default true
  };
  const Case cases[] = {{true, true, true},
                        {false, false, false},
                        {"", true, true},
                        {TraySettings::array(), true, true},
                        {"false", true, true},
                        {0, true, true},
                        {1, true, true},
                        {nullptr, true, true},
                        {TraySettings::object(), true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const TraySettings cfg = {{"check_updates", c.value}, {"cfproxy", c.value}, {"verbose", c.value}};
    const FormInputs inputs = form_inputs_from(cfg, DEFAULT_CONFIG());
    EXPECT_EQ(inputs.check_updates, c.check_updates);
    EXPECT_EQ(setting::CHECK_UPDATES.get(cfg), c.check_updates);
    EXPECT_EQ(inputs.cfproxy, c.cfproxy);
    const std::optional<ProxySettings> run = proxy_settings_from(cfg, DEFAULT_CONFIG());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->fallback_cfproxy, c.cfproxy);
    EXPECT_EQ(inputs.verbose, c.value == true);
  }
}

TEST_F(FormValuesTest, EveryReaderOfADomainListOrTheLanguageAgreesOnHandEditedValues) {
  struct Case {
    TraySettings value;
    std::vector<std::string> domains;
  };
  const Case cases[] = {{{"w.example", 7}, {"w.example"}},
                        {{"a.example b.example", nullptr, "A.example"}, {"a.example", "b.example"}},
                        {"x.example;y.example", {"x.example", "y.example"}},
                        {{7}, {}},
                        {7, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const TraySettings cfg = {{"cfproxy_user_domain", c.value}, {"cfproxy_worker_domain", c.value}};
    const FormInputs inputs = form_inputs_from(cfg, DEFAULT_CONFIG());
    const std::optional<ProxySettings> run = proxy_settings_from(cfg, DEFAULT_CONFIG());
    ASSERT_TRUE(run);
    EXPECT_EQ(inputs.cfproxy_worker_domain, fmt::format("{}", fmt::join(c.domains, ", ")));
    EXPECT_EQ(inputs.cfproxy_user_domain, inputs.cfproxy_worker_domain);
    EXPECT_EQ(run->cfproxy_worker_domains, c.domains);
    EXPECT_EQ(run->cfproxy_user_domains, c.domains);
  }

  // The language the UI takes at start is the one the settings window then shows.
  for (const TraySettings& language : {TraySettings(5), TraySettings(nullptr), TraySettings("ru")}) {
    SCOPED_TRACE(language.dump());
    const TraySettings cfg = {{"language", language}};
    apply_ui_language(cfg);
    EXPECT_EQ(parse_locale(form_inputs_from(cfg, DEFAULT_CONFIG()).language), get_language());
  }
}

}  // namespace
}  // namespace corvane::tray
