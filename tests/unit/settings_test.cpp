#include "base/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_settings.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using Strings = std::vector<std::string>;

struct DomainTextCase {
  const char* name;
  std::string text;
  Strings expected;
};

class CoerceDomainTextTest : public ::testing::TestWithParam<DomainTextCase> {};

TEST_P(CoerceDomainTextTest, SplitsTrimsAndDropsRepeats) {
  EXPECT_EQ(coerce_domain_list(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CoerceDomainTextTest,
    ::testing::Values(
        DomainTextCase{"EverySeparator",
                       "a.com,b.com;c.com d.com\te.com\nf.com",
                       {"a.com", "b.com", "c.com", "d.com", "e.com", "f.com"}},
        DomainTextCase{"MixedRunsOfSeparators", " ,;a.com ;, \t b.com,,;; c.com ; ", {"a.com", "b.com", "c.com"}},
        DomainTextCase{"FirstWrittenFormWins", "a.com B.com b.com", {"a.com", "B.com"}},
        DomainTextCase{"RepeatInCapitalsLater", "x.org A.COM y.org a.com X.ORG", {"x.org", "A.COM", "y.org"}},
        DomainTextCase{"Empty", "", {}}, DomainTextCase{"OnlySeparators", " ,; \t\n", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CoerceDomainList, ListFormSplitsEachElementAndDedupesAcrossElements) {
  EXPECT_THAT(coerce_domain_list(Strings{"a.com b.com", "", "A.COM", "c.com;B.com"}),
              ElementsAre("a.com", "b.com", "c.com"));
  EXPECT_THAT(coerce_domain_list(Strings{}), IsEmpty());
}

struct DcIpGood {
  const char* name;
  Strings entries;
  std::map<int, std::string> expected;
};

class ParseDcIpGoodTest : public ::testing::TestWithParam<DcIpGood> {};

TEST_P(ParseDcIpGoodTest, BuildsTheMap) {
  EXPECT_EQ(parse_dc_ip_list(GetParam().entries), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ParseDcIpGoodTest,
    ::testing::Values(
        DcIpGood{"Empty", {}, {}}, DcIpGood{"LaterEntryReplaces", {"2:149.154.167.220", "2:1.2.3.4"}, {{2, "1.2.3.4"}}},
        DcIpGood{"SeveralDcs", {"4:1.1.1.1", "203:91.105.192.100"}, {{4, "1.1.1.1"}, {203, "91.105.192.100"}}},
        DcIpGood{"ShorthandKeptAsWritten", {"2:127.1"}, {{2, "127.1"}}},
        DcIpGood{"WhitespaceAroundDcNumber", {" 2 :1.2.3.4", "\t3\t:5.6.7.8"}, {{2, "1.2.3.4"}, {3, "5.6.7.8"}}},
        DcIpGood{"SignedDcNumber", {"+4:1.2.3.4", "-1:1.2.3.4"}, {{4, "1.2.3.4"}, {-1, "1.2.3.4"}}},
        DcIpGood{"BlanksAroundTheAddressAreNotKept", {"2: 1.2.3.4\t"}, {{2, "1.2.3.4"}}}),
    [](const auto& p) { return std::string(p.param.name); });

struct DcIpBad {
  const char* name;
  std::string entry;
  DcIpError::Kind kind;
};

class ParseDcIpBadTest : public ::testing::TestWithParam<DcIpBad> {};

TEST_P(ParseDcIpBadTest, FailsWithKindEntryAndMessage) {
  const auto& bad = GetParam();
  try {
    parse_dc_ip_list({bad.entry});
    FAIL() << "accepted " << bad.entry;
  } catch (const DcIpError& e) {
    EXPECT_EQ(e.kind(), bad.kind);
    EXPECT_EQ(e.entry(), bad.entry);
    if (bad.kind == DcIpError::Kind::format) {
      EXPECT_EQ(std::string(e.what()), "Invalid --dc-ip format '" + bad.entry + "', expected DC:IP");
    } else {
      EXPECT_EQ(std::string(e.what()), "Invalid --dc-ip '" + bad.entry + "'");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ParseDcIpBadTest,
    ::testing::Values(DcIpBad{"NoColon", "2", DcIpError::Kind::format},
                      DcIpBad{"EmptyEntry", "", DcIpError::Kind::format},
                      DcIpBad{"DcNotANumber", "x:1.2.3.4", DcIpError::Kind::invalid},
                      DcIpBad{"Ipv6Address", "2:::1", DcIpError::Kind::invalid},
                      DcIpBad{"EmptyDc", ":1.2.3.4", DcIpError::Kind::invalid},
                      DcIpBad{"EmptyAddress", "2:", DcIpError::Kind::invalid},
                      DcIpBad{"OctetOutOfRange", "2:1.2.3.256", DcIpError::Kind::invalid},
                      DcIpBad{"HostName", "2:gateway.example", DcIpError::Kind::invalid},
                      DcIpBad{"FractionalDc", "2.5:1.2.3.4", DcIpError::Kind::invalid},
                      DcIpBad{"DoubleSign", "+-2:1.2.3.4", DcIpError::Kind::invalid},
                      DcIpBad{"SpaceInsideDc", "1 2:1.2.3.4", DcIpError::Kind::invalid},
                      DcIpBad{"TextAfterTheAddress", "2:149.154.167.220 junk", DcIpError::Kind::invalid},
                      DcIpBad{"TabAndTextAfterTheAddress", "2:1.2.3.4\tx", DcIpError::Kind::invalid}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseDcIpList, TheFirstBadEntryEndsTheCall) {
  try {
    parse_dc_ip_list({"2:1.2.3.4", "oops", "x:1.2.3.4"});
    FAIL() << "accepted a list with bad entries";
  } catch (const DcIpError& e) {
    EXPECT_EQ(e.entry(), "oops");
    EXPECT_EQ(e.kind(), DcIpError::Kind::format);
  }
}

TEST(Ipv4Address, OnlyTheWholeTextCounts) {
  for (const char* good : {"127.0.0.1", "0.0.0.0", "127.1", "0x7f.1", "2130706433"})
    EXPECT_TRUE(is_ipv4_address(good)) << good;
  for (const char* bad :
       {"", "127.0.0.1 x", " 127.0.0.1", "127.0.0.1 ", "127.0.0.1\n", "localhost", "::1", "1.2.3.256"})
    EXPECT_FALSE(is_ipv4_address(bad)) << bad;
  EXPECT_FALSE(is_ipv4_address(std::string("1.2.3.4\0x", 9)));
}

TEST(NormalizeDomain, TakesOffSchemePathAndRootDotOrRefuses) {
  // A name of `length` characters in labels of 49.
  const auto long_name = [](size_t length) {
    std::string name(length - 5, 'a');
    for (size_t i = 49; i < name.size(); i += 50) name[i] = '.';
    return name + ".test";
  };
  const struct {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {
      {"cfa.test", "cfa.test"},
      {"https://cfa.test/", "cfa.test"},
      {"HTTP://Cfa.Test/path?q#f", "Cfa.Test"},
      {"wss://w.workers.dev/apiws", "w.workers.dev"},
      {"cfa.test.", "cfa.test"},
      {"https://cfa.test./", "cfa.test"},
      {"xn--80ak6aa92e.test", "xn--80ak6aa92e.test"},
      {"ftp://cfa.test", std::nullopt},
      {"cfa.test:8443", std::nullopt},
      {"user@cfa.test", std::nullopt},
      {"cfa..test", std::nullopt},
      {"-cfa.test", std::nullopt},
      {"cfa-.test", std::nullopt},
      {"домен.test", std::nullopt},
      {"https://", std::nullopt},
      {".", std::nullopt},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test"},
      {std::string(64, 'a') + ".test", std::nullopt},
      {long_name(DOMAIN_NAME_MAX), long_name(DOMAIN_NAME_MAX)},
      {long_name(DOMAIN_NAME_MAX + 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_domain(c.text), c.name) << c.text;
}

TEST(NormalizeDomainList, OneNamePerSpellingAndTheRefusedSetAside) {
  std::vector<std::string> rejected;
  EXPECT_THAT(normalize_domain_list({"https://cfa.test/", "cfa.test.", "CFA.test", "a:1", "cfb.test"}, &rejected),
              ::testing::ElementsAre("cfa.test", "cfb.test"));
  EXPECT_THAT(rejected, ::testing::ElementsAre("a:1"));
}

TEST(ProxySettings, Defaults) {
  const ProxySettings config;
  testing::expect_default_settings(config);
}

TEST(ProxySettings, EachRecordDrawsItsOwnLowerHexSecretUnlessAskedNotTo) {
  const ProxySettings first, second;
  EXPECT_THAT(first.secret, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(second.secret, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first.secret, second.secret);
  EXPECT_EQ(ProxySettings(ProxySettings::NoSecret{}).secret, "");
}

}  // namespace
}  // namespace corvane
