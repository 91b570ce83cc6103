/*
 * Checks the two steps behind deciding whether a lock still belongs to a live instance. A
 * process's start time and name are read for a pid, and those are then compared with the JSON the
 * lock holds. The comparison runs on a table of invented processes, so it needs no real lock file,
 * while the reading is tried on the test process itself.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "tray/instance_lock.hpp"

namespace corvane::tray {
namespace {

using json = nlohmann::json;

TEST(TraySameProcess, StartTimeNameAndBuildKindDecide) {
  const ProcessInfo corvane{1000.0, "Corvane-Tray"};
  const ProcessInfo other{1000.0, "python3"};
  struct Case {
    const char* meta;  // nullptr: an empty or unreadable lock
    const ProcessInfo& process;
    bool packaged;
    bool same;
  };
  // The process started at 1000.0: 999.0 is 1.0 s away and matches, 998.5 is 1.5 s away and does
  // not. A zero, negative or absent time leaves the decision to the name and build kind, but text
  // that is no number, or JSON that is no object, is a mismatch.
  const Case cases[] = {
      {R"({"create_time": 1000.5})", corvane, true, true},
      {R"({"create_time": 999.0})", corvane, true, true},
      {R"({"create_time": 1001.5})", corvane, true, false},
      {R"({"create_time": 998.5})", corvane, true, false},
      {R"({"create_time": "1000.25"})", corvane, true, true},
      {R"({"create_time": "1001.5"})", corvane, true, false},
      {R"({"create_time": "soon"})", corvane, true, false},
      {R"({"create_time": [1]})", corvane, true, false},
      {R"({"create_time": 0})", corvane, true, true},
      {R"({"create_time": -5})", corvane, true, true},
      {R"({})", corvane, true, true},
      {R"([1000])", corvane, true, false},
      {R"(1000)", corvane, true, false},
      {nullptr, corvane, true, true},
      {nullptr, other, true, false},
      {R"({"create_time": 1000.0})", other, true, false},
      {nullptr, corvane, false, false},
      {R"({"create_time": 1000.0})", corvane, false, false},
  };
  for (const Case& c : cases) {
    json meta = c.meta != nullptr ? json::parse(c.meta) : json();
    EXPECT_EQ(same_process(meta, c.process, c.packaged), c.same)
        << (c.meta ? c.meta : "(empty)") << " " << c.process.name << " packaged=" << c.packaged;
  }
}

TEST(TrayProcessInfo, ReadsThisProcessesStartTimeAndName) {
  auto self = process_info(getpid());
  ASSERT_TRUE(self.has_value());
  // The kernel keeps the first 15 bytes of the program's file name.
  EXPECT_EQ(self->name, std::filesystem::read_symlink("/proc/self/exe").filename().string().substr(0, 15));
  // tv_sec drops the fraction, hence the extra second above. The lower bound assumes that this
  // test program started less than an hour ago.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_LT(self->create_time, static_cast<double>(now.tv_sec) + 1.0);
  EXPECT_GT(self->create_time, static_cast<double>(now.tv_sec) - 3600.0);
  // Read twice, the start time agrees well within the lock's one-second tolerance.
  EXPECT_LT(std::fabs(process_info(getpid())->create_time - self->create_time), 0.05);
  EXPECT_EQ(process_info(0), std::nullopt);
}

}  // namespace
}  // namespace corvane::tray
