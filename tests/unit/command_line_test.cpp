#include "cli/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_settings.hpp"

namespace corvane::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Has 16 + 6 + 10 = 32 digits with letters in both cases, so a change of case would show. The
// rejected secrets are cut from it or added to it to miss exactly one rule at a time.
const std::string HEX_32 = "0123456789abcdefABCDEF0123456789";

ProxySettings parsed_config(const Args& args) {
  CommandLine command = parse_command_line(args);
  EXPECT_EQ(command.exit_status, 0) << command.err;
  EXPECT_THAT(command.err, IsEmpty());
  EXPECT_TRUE(command.config.has_value());
  return command.config.value_or(ProxySettings{});
}

// The name becomes the end of the test's name, so it has to be unique within the suite and made of
// letters, digits and underscores.
struct Malformed {
  const char* name;
  Args args;
};

class MalformedCommandLineTest : public ::testing::TestWithParam<Malformed> {};

// The usage text belongs on stderr here and stdout stays empty, the reverse of what --help does.
TEST_P(MalformedCommandLineTest, ExitsWithStatus2AndUsageOnStderr) {
  CommandLine command = parse_command_line(GetParam().args);
  EXPECT_EQ(command.exit_status, 2);
  EXPECT_THAT(command.err, StartsWith("Usage: corvane-proxy"));
  EXPECT_THAT(command.out, IsEmpty());
  EXPECT_FALSE(command.config.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Args, MalformedCommandLineTest,
    ::testing::Values(Malformed{"UnknownOption", {"--bogus"}}, Malformed{"Positional", {"extra"}},
                      Malformed{"MissingValue", {"--port"}}, Malformed{"PortNotANumber", {"--port", "abc"}},
                      Malformed{"PortFraction", {"--port", "1.5"}}, Malformed{"BufKbNotANumber", {"--buf-kb", "big"}},
                      Malformed{"PoolSizeNotANumber", {"--pool-size", "four"}},
                      Malformed{"LogBackupsNotAnInteger", {"--log-backups", "1.5"}},
                      Malformed{"LogMaxMbNotANumber", {"--log-max-mb", "five"}},
                      Malformed{"DcIpTakesOneValuePerUse", {"--dc-ip", "2:1.1.1.1", "4:2.2.2.2"}},
                      Malformed{"FlagWithValue", {"--no-cfproxy=yes"}}, Malformed{"PortZero", {"--port", "0"}},
                      Malformed{"PortAbove65535", {"--port", "65536"}}, Malformed{"NegativePort", {"--port", "-1"}},
                      Malformed{"PoolSizeAboveItsLimit", {"--pool-size", "33"}},
                      Malformed{"PoolSizeOf5000", {"--pool-size", "5000"}},
                      Malformed{"BufKbAboveItsLimit", {"--buf-kb", "16385"}},
                      Malformed{"WsKeepaliveZero", {"--ws-keepalive", "0"}},
                      Malformed{"WsKeepaliveAboveItsLimit", {"--ws-keepalive", "3601"}},
                      Malformed{"WsKeepaliveFraction", {"--ws-keepalive", "0.5"}},
                      Malformed{"LogMaxMbAboveItsLimit", {"--log-max-mb", "1024.5"}},
                      Malformed{"LogMaxMbInfinite", {"--log-max-mb", "inf"}},
                      Malformed{"LogBackupsAboveItsLimit", {"--log-backups", "101"}},
                      Malformed{"HostLongerThanAName", {"--host", std::string(254, 'a')}},
                      Malformed{"FakeTlsDomainLongerThanAName", {"--fake-tls-domain", std::string(254, 'a')}}),
    [](const auto& p) { return std::string(p.param.name); });

// The command line is well formed here, but a value breaks a rule. The message is compared whole,
// with its final line break, so any rewording has to be made here too.
struct Rejected {
  const char* name;
  Args args;
  std::string err;
};

class RejectedValueTest : public ::testing::TestWithParam<Rejected> {};

// Status 1 tells a refused value apart from the status 2 of a malformed command line, and no usage
// text comes with the message.
TEST_P(RejectedValueTest, ExitsWithStatus1AndTheBareMessage) {
  CommandLine command = parse_command_line(GetParam().args);
  EXPECT_EQ(command.exit_status, 1);
  EXPECT_EQ(command.err, GetParam().err);
  EXPECT_THAT(command.out, IsEmpty());
  EXPECT_FALSE(command.config.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Args, RejectedValueTest,
    ::testing::Values(
        Rejected{"DcIpWithoutColon", {"--dc-ip", "2"}, "Invalid --dc-ip format '2', expected DC:IP\n"},
        Rejected{"DcIpDcNotANumber", {"--dc-ip", "x:1.2.3.4"}, "Invalid --dc-ip 'x:1.2.3.4'\n"},
        Rejected{"DcIpSecondEntryIpv6", {"--dc-ip", "2:1.2.3.4", "--dc-ip", "2:::1"}, "Invalid --dc-ip '2:::1'\n"},
        Rejected{"SecretOf31", {"--secret", HEX_32.substr(1)}, "Secret must be exactly 32 hex characters\n"},
        Rejected{"SecretOf33", {"--secret", HEX_32 + "0"}, "Secret must be exactly 32 hex characters\n"},
        Rejected{"EmptySecret", {"--secret", ""}, "Secret must be exactly 32 hex characters\n"},
        Rejected{"SecretWithOneNonHex", {"--secret", HEX_32.substr(1) + "g"}, "Secret must be valid hex\n"},
        Rejected{"SecretWithInnerSpace",
                 {"--secret", HEX_32.substr(0, 16) + " " + HEX_32.substr(17)},
                 "Secret must be valid hex\n"},
        Rejected{"DcIpWithTextAfterTheAddress",
                 {"--dc-ip", "2:149.154.167.220 junk"},
                 "Invalid --dc-ip '2:149.154.167.220 junk'\n"},
        Rejected{"WorkerDomainWithAPort",
                 {"--cfproxy-worker-domain", "w.example:8443"},
                 "Invalid --cfproxy-worker-domain 'w.example:8443': not a domain name\n"},
        Rejected{"ProxiedDomainWithAnotherScheme",
                 {"--cfproxy-domain", "ftp://cfa.test"},
                 "Invalid --cfproxy-domain 'ftp://cfa.test': not a domain name\n"},
        Rejected{"FakeTlsDomainWithAPort",
                 {"--fake-tls-domain", "example.com:443"},
                 "Invalid --fake-tls-domain 'example.com:443': not a domain name\n"},
        Rejected{"SeventeenWorkerDomains",
                 {"--cfproxy-worker-domain",
                  "w1.test w2.test w3.test w4.test w5.test w6.test w7.test w8.test w9.test w10.test w11.test w12.test "
                  "w13.test w14.test w15.test w16.test w17.test"},
                 "Too many --cfproxy-worker-domain values (17): at most 16\n"},
        Rejected{"DcIpCheckedBeforeSecret",
                 {"--secret", "short", "--dc-ip", "2"},
                 "Invalid --dc-ip format '2', expected DC:IP\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Help ends with status 0 but without a config, even after a valid --port. A caller therefore has
// to look at the config, not just at the status, before it starts anything.
TEST(CommandLine, HelpGoesToStdoutWithEveryOptionText) {
  for (const char* flag : {"--help", "-h"}) {
    CommandLine command = parse_command_line({"--port", "1", flag});
    EXPECT_EQ(command.exit_status, 0);
    EXPECT_THAT(command.err, IsEmpty());
    EXPECT_FALSE(command.config.has_value());
    EXPECT_THAT(command.out, StartsWith("Corvane\n"));
    // Each text has to appear unbroken, so wrapping the help output inside one of these phrases
    // would fail the test. The one that stops after "e.g. " leaves the example domain open.
    for (const char* text : {
             "Listen port (default 1443)",
             "Listen host (default 127.0.0.1)",
             "MTProto proxy secret (32 hex chars). Auto-generated if not provided.",
             "Target IP for a DC, e.g. --dc-ip 2:149.154.167.220",
             "Debug logging",
             "Log to file with rotation (default: stderr only)",
             "Max log file size in MB before rotation (default 5)",
             "Number of rotated log files to keep (min 1; rotation needs at least one backup to bound size)",
             "Socket send/recv buffer size in KB (default 256)",
             "WS connection pool size per DC (default 4, min 0)",
             "User defined Cloudflare-proxied domain for WS fallback (repeatable for multiple domains)",
             "Cloudflare Worker domain for WS fallback (tried before other fallback methods, repeatable for "
             "multiple domains)",
             "Disable Cloudflare proxy fallback",
             "Enable Fake TLS (ee-secret) masking with the given SNI domain, e.g. ",
             "Accept PROXY protocol v1 header (for use behind nginx/haproxy with proxy_protocol on)",
         }) {
      EXPECT_THAT(command.out, HasSubstr(text)) << flag;
    }
  }
}

TEST(CommandLine, DefaultsWithoutOptions) {
  CommandLine command = parse_command_line({});
  ASSERT_TRUE(command.config.has_value()) << command.err;
  const ProxySettings& config = *command.config;
  testing::expect_default_settings(config);
  EXPECT_FALSE(command.log.verbose);
  EXPECT_EQ(command.log.log_file, "");
  EXPECT_EQ(command.log.log_max_mb, 5);
  EXPECT_EQ(command.log.log_backups, 1);
  EXPECT_THAT(command.out, IsEmpty());
  EXPECT_THAT(command.err, IsEmpty());
}

TEST(CommandLine, WithoutSecretAFreshLowerHexSecretIsDrawn) {
  const ProxySettings base;
  CommandLine first = parse_command_line({}, base);
  CommandLine second = parse_command_line({}, base);
  ASSERT_TRUE(first.config && second.config);
  EXPECT_THAT(first.config->secret, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(second.config->secret, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(first.config->secret, second.config->secret);
  EXPECT_NE(first.config->secret, base.secret);
}

// The padded form is 2 + 32 + 3 = 37 characters long and still accepted, so trimming comes before
// the length check. The last form shows that a value may also be joined to its option with "=".
TEST(CommandLine, GivenSecretIsTrimmedAndKeepsItsLetterCase) {
  EXPECT_EQ(parsed_config({"--secret", HEX_32}).secret, HEX_32);
  EXPECT_EQ(parsed_config({"--secret", " \t" + HEX_32 + "  \n"}).secret, HEX_32);
  EXPECT_EQ(parsed_config({"--secret=" + HEX_32}).secret, HEX_32);
}

TEST(CommandLine, EveryOptionReachesItsField) {
  CommandLine command = parse_command_line({"--port",
                                            "8443",
                                            "--host",
                                            "0.0.0.0",
                                            "--dc-ip",
                                            "2:1.1.1.1",
                                            "--buf-kb",
                                            "512",
                                            "--pool-size",
                                            "2",
                                            "--no-cfproxy",
                                            "--fake-tls-domain",
                                            "  example.com \t",
                                            "--proxy-protocol",
                                            "-v",
                                            "--log-file",
                                            "/tmp/x.log",
                                            "--log-max-mb",
                                            "0.5",
                                            "--log-backups",
                                            "3",
                                            "--cfproxy-worker-domain",
                                            "w.example"});
  ASSERT_TRUE(command.config.has_value()) << command.err;
  const ProxySettings& config = *command.config;
  EXPECT_EQ(config.port, 8443);
  EXPECT_EQ(config.host, "0.0.0.0");
  EXPECT_EQ(config.dc_redirects, (std::map<int, std::string>{{2, "1.1.1.1"}}));
  EXPECT_EQ(config.buffer_size, 512 * 1024);
  EXPECT_EQ(config.pool_size, 2);
  EXPECT_FALSE(config.fallback_cfproxy);
  EXPECT_EQ(config.fake_tls_domain, "example.com");
  EXPECT_TRUE(config.proxy_protocol);
  EXPECT_THAT(config.cfproxy_worker_domains, ElementsAre("w.example"));
  EXPECT_THAT(config.cfproxy_user_domains, IsEmpty());
  EXPECT_TRUE(command.log.verbose);
  EXPECT_EQ(command.log.log_file, "/tmp/x.log");
  EXPECT_EQ(command.log.log_max_mb, 0.5);
  EXPECT_EQ(command.log.log_backups, 3);
}

TEST(CommandLine, BufferAndPoolSizesAreRaisedToTheirFloors) {
  const struct {
    const char* buf_kb;
    int buffer_size;
    const char* pool_size;
    int pool;
  } cases[] = {{"1", 4096, "-3", 0}, {"-8", 4096, "0", 0}, {"4", 4096, "1", 1}, {"5", 5120, "16", 16}};
  for (const auto& c : cases) {
    const ProxySettings config = parsed_config({"--buf-kb", c.buf_kb, "--pool-size", c.pool_size});
    EXPECT_EQ(config.buffer_size, c.buffer_size) << "--buf-kb " << c.buf_kb;
    EXPECT_EQ(config.pool_size, c.pool) << "--pool-size " << c.pool_size;
  }
}

TEST(CommandLine, ValuesAtTheirBoundsAreTaken) {
  const ProxySettings config = parsed_config(
      {"--port", "65535", "--pool-size", "32", "--buf-kb", "16384", "--log-max-mb", "1024", "--log-backups", "100"});
  EXPECT_EQ(config.port, 65535);
  EXPECT_EQ(config.pool_size, 32);
  EXPECT_EQ(config.buffer_size, 16384 * 1024);
  EXPECT_EQ(parsed_config({"--port", "1"}).port, 1);
  EXPECT_EQ(parsed_config({"--ws-keepalive", "1"}).ws_keepalive_interval, 1);
  EXPECT_EQ(parsed_config({"--ws-keepalive", "3600"}).ws_keepalive_interval, 3600);

  Args dc_ips;
  for (int dc = 1; dc <= 32; ++dc) dc_ips.insert(dc_ips.end(), {"--dc-ip", std::to_string(dc) + ":10.0.0.1"});
  EXPECT_EQ(parsed_config(dc_ips).dc_redirects.size(), 32u);
  dc_ips.insert(dc_ips.end(), {"--dc-ip", "33:10.0.0.1"});
  CommandLine command = parse_command_line(dc_ips);
  EXPECT_EQ(command.exit_status, 1);
  EXPECT_EQ(command.err, "Too many --dc-ip entries (33): at most 32\n");
}

TEST(CommandLine, DomainsAreTakenAsBareNames) {
  const ProxySettings config =
      parsed_config({"--cfproxy-domain", "https://cfa.test/, cfa.test.", "--cfproxy-worker-domain",
                     "wss://w.workers.dev/apiws", "--fake-tls-domain", " https://example.com/ "});
  EXPECT_THAT(config.cfproxy_user_domains, ElementsAre("cfa.test"));
  EXPECT_THAT(config.cfproxy_worker_domains, ElementsAre("w.workers.dev"));
  EXPECT_EQ(config.fake_tls_domain, "example.com");
  EXPECT_EQ(parsed_config({"--fake-tls-domain", "  "}).fake_tls_domain, "");
}

TEST(CommandLine, RepeatableOptionsCollectEveryUse) {
  const ProxySettings config =
      parsed_config({"--cfproxy-domain", "a.com,b.com", "--dc-ip", "2:1.1.1.1", "--cfproxy-domain", "B.COM; c.com",
                     "--cfproxy-worker-domain", "w1.dev w2.dev", "--dc-ip", "4:2.2.2.2", "--cfproxy-worker-domain",
                     "W1.dev", "--dc-ip", "2:3.3.3.3"});
  EXPECT_THAT(config.cfproxy_user_domains, ElementsAre("a.com", "b.com", "c.com"));
  EXPECT_THAT(config.cfproxy_worker_domains, ElementsAre("w1.dev", "w2.dev"));
  EXPECT_EQ(config.dc_redirects, (std::map<int, std::string>{{2, "3.3.3.3"}, {4, "2.2.2.2"}}));
  EXPECT_TRUE(config.fallback_cfproxy);
}

TEST(CommandLine, ARepeatedSingleValueOptionKeepsTheLastValue) {
  const ProxySettings config = parsed_config({"--port", "1", "--host", "::", "--port", "2", "--host", "::1"});
  EXPECT_EQ(config.port, 2);
  EXPECT_EQ(config.host, "::1");
}

}  // namespace
}  // namespace corvane::cli
