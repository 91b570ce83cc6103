/*
 * Checks the arithmetic that turns an open-file limit into a number of sessions. Settings
 * determine a reserve of descriptors; what the limit leaves after the reserve and the descriptors
 * already open is halved. Expected values build on a reserve measured with pools and fallback off,
 * so its size is not fixed here. The last two tests work on the process's real limit and
 * descriptor count.
 */
#include "service/open_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <limits>

namespace corvane {
namespace {

ProxySettings quiet_settings() {
  ProxySettings s{ProxySettings::NoSecret{}};
  s.pool_size = 0;
  s.fallback_cfproxy = false;
  return s;
}

TEST(OpenFiles, ReserveCountsEveryPooledKeyTwiceBesideTheTransientOnes) {
  const size_t transient = run_descriptor_reserve(quiet_settings());
  EXPECT_GT(transient, 0u);
  // A pool holds `pool_size` connections for each key: two keys per redirected DC and six per
  // Worker domain. "both" has one DC and two domains, so 3 * (2 + 12) = 42 connections, which add
  // 84 to the reserve.
  const struct {
    const char* name;
    int pool_size;
    size_t redirected_dcs;
    size_t worker_domains;
    size_t pooled;  // idle connections the pools may hold at once
  } cases[] = {
      {"no pool", 0, 2, 1, 0},
      {"default: DCs 2 and 4, media and not", 4, 2, 0, 4 * 2 * 2},
      {"one Worker domain pools every DC it may forward to", 1, 0, 1, 6},
      {"both", 3, 1, 2, 3 * (2 + 2 * 6)},
      {"a negative size pools nothing", -5, 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings s = quiet_settings();
    s.pool_size = c.pool_size;
    s.dc_redirects.clear();
    for (size_t dc = 1; dc <= c.redirected_dcs; ++dc) s.dc_redirects[static_cast<int>(dc)] = "149.154.167.220";
    for (size_t i = 0; i < c.worker_domains; ++i) s.cfproxy_worker_domains.push_back("w" + std::to_string(i) + ".test");
    EXPECT_EQ(run_descriptor_reserve(s), transient + 2 * c.pooled);
  }
}

TEST(OpenFiles, SessionsShareWhatIsLeftTwoDescriptorsEach) {
  const ProxySettings s = quiet_settings();
  const size_t reserve = run_descriptor_reserve(s);
  // Where the open files and the reserve exceed the limit, as with 64 open against 16, the result
  // must stop at zero; a plain unsigned subtraction would wrap to a huge count.
  const struct {
    const char* name;
    uint64_t limit;
    size_t open;
    size_t sessions;
  } cases[] = {
      {"this machine's hard limit", 20000, 10, (20000 - 10 - reserve) / 2},
      {"an odd remainder rounds down", 1025 + reserve, 0, 512},
      {"exactly one session", 2 + reserve + 7, 7, 1},
      {"one descriptor short of a session", 1 + reserve + 7, 7, 0},
      {"the reserve takes it all", reserve + 7, 7, 0},
      {"open already beyond the limit", 16, 64, 0},
      {"no limit worth the name", std::numeric_limits<uint64_t>::max(), 3,
       static_cast<size_t>((std::numeric_limits<uint64_t>::max() - 3 - reserve) / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto capacity = session_capacity(c.limit, c.open, s);
    EXPECT_EQ(capacity.limit, c.limit);
    EXPECT_EQ(capacity.reserved, c.open + reserve);
    EXPECT_EQ(capacity.sessions, c.sessions);
  }
}

TEST(OpenFiles, RaisingTakesTheSoftLimitUpToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Only the soft limit goes down, to 256 at most, so there is something to raise. An unprivileged
  // process could not undo a lowered hard limit.
  rlimit lowered{std::min<rlim_t>(before.rlim_max, 256), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(OpenFiles, CountsTheDescriptorsOpenNow) {
  const size_t before = open_descriptor_count();
  EXPECT_GE(before, 3u);  // the standard streams at least
  FILE* extra = std::tmpfile();
  ASSERT_NE(extra, nullptr);
  // The difference must be exactly one, so a descriptor the count opens for its own use must not
  // vary the result.
  EXPECT_EQ(open_descriptor_count(), before + 1);
  std::fclose(extra);
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace corvane
