// The instance lock against real processes: live holders, reused ids, leftovers of ended ones,
// and several instances started at the same instant.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "tray/files.hpp"
#include "tray/instance_lock.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

std::set<std::string> locks_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".lock")) names.insert(name);
  }
  return names;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What a holder answered, "lock taken" or "lock refused"; empty when it said nothing in time.
std::string outcome(ChildProcess& holder) {
  const auto deadline = std::chrono::steady_clock::now() + testing::DEFAULT_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : holder.lines()) {
      if (line == "lock taken" || line == "lock refused") return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

class TrayLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    dir_ = root_ / "data";
    fs::create_directories(dir_);
  }
  void TearDown() override { release_lock(); }

  // A holder of the lock of `dir`, started as `program` (the helper, or a link to it under
  // another name), that has taken the lock.
  std::unique_ptr<ChildProcess> start_holder(const fs::path& dir, bool packaged,
                                             const std::string& program = CORVANE_TRAY_PROBE_BINARY) {
    auto child =
        std::make_unique<ChildProcess>(program, std::vector<std::string>{"lock", dir.string(), packaged ? "1" : "0"});
    EXPECT_TRUE(child->wait_for_line("lock taken"));
    return child;
  }

  // A process that lives in a directory of its own, so only the lock files a test writes name it.
  std::unique_ptr<ChildProcess> start_bystander(const std::string& program = CORVANE_TRAY_PROBE_BINARY) {
    fs::path own = root_ / ("bystander" + std::to_string(bystanders_++));
    return start_holder(own, false, program);
  }

  // The helper under a name without "corvane" in it.
  std::string other_name() {
    fs::path link = root_ / "lockholder-x";
    if (!fs::exists(link)) fs::create_symlink(CORVANE_TRAY_PROBE_BINARY, link);
    return link.string();
  }

  testing::ScopedTempDir temp_{"corvane-lock"};
  fs::path root_;
  fs::path dir_;
  int bystanders_ = 0;
};

TEST_F(TrayLockTest, WritesItsStartTimeAndReleasesIt) {
  ASSERT_TRUE(acquire_lock(dir_, true));
  const fs::path own = dir_ / lock_file_name(getpid());
  ASSERT_EQ(lock_file_path(), own);
  const std::string content = read_file(own);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(content, match, std::regex(R"(\{"create_time": ([0-9]+\.?[0-9]*)\})"))) << content;
  EXPECT_NEAR(std::stod(match[1]), process_info(getpid())->create_time, 0.05);

  release_lock();
  EXPECT_TRUE(locks_in(dir_).empty());
  EXPECT_EQ(lock_file_path(), std::nullopt);
  release_lock();  // without a lock, nothing happens
}

TEST_F(TrayLockTest, ALiveInstanceBlocksAPackagedStartButNotADevelopmentOne) {
  auto holder = start_holder(dir_, true);
  const std::string held = lock_file_name(holder->pid());
  write_file(dir_ / "abc.lock", "");

  EXPECT_FALSE(acquire_lock(dir_, true));
  EXPECT_EQ(lock_file_path(), std::nullopt);
  EXPECT_EQ(locks_in(dir_).count(held), 1u);
  EXPECT_EQ(locks_in(dir_).count(lock_file_name(getpid())), 0u);

  // A development run takes every lock for stale.
  EXPECT_TRUE(acquire_lock(dir_, false));
  EXPECT_EQ(locks_in(dir_), std::set<std::string>{lock_file_name(getpid())});
}

TEST_F(TrayLockTest, LockFilesOfLiveProcessesByContentAndName) {
  auto corvane = start_bystander();
  auto other = start_bystander(other_name());
  const double corvane_start = process_info(corvane->pid())->create_time;
  const double other_start = process_info(other->pid())->create_time;
  struct Case {
    const char* what;
    pid_t pid;
    std::string content;
    bool packaged;
    bool blocks;
  };
  const Case cases[] = {
      {"start time 0.5 s off", corvane->pid(), fmt::format("{{\"create_time\": {}}}", corvane_start + 0.5), true, true},
      {"id reused, 1.5 s off", corvane->pid(), fmt::format("{{\"create_time\": {}}}", corvane_start - 1.5), true,
       false},
      {"empty", corvane->pid(), "", true, true},
      {"blank", corvane->pid(), " \n", true, true},
      {"garbage", corvane->pid(), "\x01garbage{", true, true},
      {"not an object", corvane->pid(), "[1]", true, false},
      {"empty, other name", other->pid(), "", true, false},
      {"exact, other name", other->pid(), fmt::format("{{\"create_time\": {}}}", other_start), true, false},
      {"empty, development", corvane->pid(), "", false, false},
      {"exact, development", corvane->pid(), fmt::format("{{\"create_time\": {}}}", corvane_start), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = lock_file_name(c.pid);
    write_file(dir_ / name, c.content);
    EXPECT_EQ(acquire_lock(dir_, c.packaged), !c.blocks);
    if (c.blocks) {
      EXPECT_EQ(locks_in(dir_), std::set<std::string>{name});
      EXPECT_EQ(read_file(dir_ / name), c.content);
    } else {
      EXPECT_EQ(locks_in(dir_), std::set<std::string>{lock_file_name(getpid())});
    }
    release_lock();
    fs::remove(dir_ / name);
  }
}

TEST_F(TrayLockTest, LeftoversOfEndedProcessesAreCleared) {
  // An ended process's id: the holder is killed, so its lock stays behind as after a forced exit.
  auto killed = start_holder(dir_, true);
  const std::string left = lock_file_name(killed->pid());
  killed->send_signal(SIGKILL);
  killed->wait_exit();
  killed.reset();
  ASSERT_EQ(locks_in(dir_), std::set<std::string>{left});

  write_file(dir_ / "abc.lock", "{}");
  write_file(dir_ / "-1.lock", "");
  write_file(dir_ / ".lock", "");
  write_file(dir_ / "99999999999.lock", "");
  ASSERT_TRUE(acquire_lock(dir_, true));
  EXPECT_EQ(locks_in(dir_), std::set<std::string>{lock_file_name(getpid())});
}

TEST_F(TrayLockTest, AHolderReleasesOnANormalEnd) {
  auto holder = start_holder(dir_, true);
  EXPECT_EQ(locks_in(dir_).size(), 1u);
  holder->send_signal(SIGTERM);
  EXPECT_EQ(holder->wait_exit(), 0);
  EXPECT_TRUE(locks_in(dir_).empty());
}

TEST_F(TrayLockTest, OfInstancesStartedTogetherOnlyOneRuns) {
  constexpr int ROUNDS = 5;
  constexpr int INSTANCES = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const fs::path start = root_ / ("start" + std::to_string(round));
    std::vector<std::unique_ptr<ChildProcess>> instances;
    for (int i = 0; i < INSTANCES; ++i) {
      instances.push_back(std::make_unique<ChildProcess>(
          CORVANE_TRAY_PROBE_BINARY, std::vector<std::string>{"lock", dir_.string(), "1", start.string()}));
    }
    write_file(start, "");
    int refused = 0;
    ChildProcess* runner = nullptr;
    for (auto& instance : instances) {
      const std::string said = outcome(*instance);
      ASSERT_FALSE(said.empty()) << instance->tail(5);
      if (said == "lock refused") {
        ++refused;
      } else {
        runner = instance.get();
      }
    }
    EXPECT_EQ(refused, INSTANCES - 1);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(locks_in(dir_), std::set<std::string>{lock_file_name(runner->pid())});
    runner->send_signal(SIGTERM);
    EXPECT_EQ(runner->wait_exit(), 0);
    EXPECT_TRUE(locks_in(dir_).empty());
  }
}

}  // namespace
}  // namespace corvane::tray
