#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/instance_channel.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer from getenv. An unset variable leaves old_ empty, which is not the same as one set
    // to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Lists the direct entries only, so a subdirectory counts as one name and its content does not
// show.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void write_file(const fs::path& path, std::string_view text) {
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the next step reads or copies it.
  std::ofstream(path, std::ios::binary) << text;
}

class TrayAppDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    program_dir_ = root_ / "bin";
    standard_ = root_ / "home" / ".config" / "Corvane";
    // The portable directory is left out on purpose: it must not exist until a test or
    // detect_portable makes it.
    fs::create_directories(program_dir_);
    fs::create_directories(standard_);
  }

  fs::path portable() const { return program_dir_ / "Corvane_data"; }

  testing::ScopedTempDir temp_{"corvane-appdir"};
  fs::path root_;
  fs::path program_dir_;
  fs::path standard_;
};

TEST(TrayStandardAppDir, FollowsXdgConfigHomeElseHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(standard_app_dir(), fs::path("/home/someone/.config/Corvane"));
  }
  {
    // An empty value has to count as unset; joined as it stands it would give the relative path
    // "Corvane".
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(standard_app_dir(), fs::path("/home/someone/.config/Corvane"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/elsewhere/cfg");
    EXPECT_EQ(standard_app_dir(), fs::path("/elsewhere/cfg/Corvane"));
  }
}

TEST_F(TrayAppDirTest, ProgramDirResolvesLinksToTheFilesDirectory) {
  write_file(program_dir_ / "corvane", "");
  fs::create_directories(root_ / "links");
  fs::create_symlink(program_dir_ / "corvane", root_ / "links" / "corvane");
  // The answer is bin, where the link points, and not links, where it lies. The expected side is
  // made canonical too, since the temporary path may itself contain links.
  EXPECT_EQ(program_dir(root_ / "links" / "corvane"), fs::canonical(program_dir_));
  EXPECT_EQ(program_dir(program_dir_), fs::canonical(program_dir_));
  EXPECT_EQ(program_dir(""), std::nullopt);
  // The running test binary is a regular file, so its directory is where it lies.
  EXPECT_EQ(exe_dir(), fs::canonical("/proc/self/exe").parent_path());
}

TEST_F(TrayAppDirTest, PortableModeByArgumentOrByAnExistingDirectory) {
  // Without a program directory there is no place for the portable one, so even the argument gives
  // nothing.
  EXPECT_EQ(detect_portable(std::nullopt, {"--portable"}, standard_), std::nullopt);
  EXPECT_EQ(detect_portable(program_dir_, {"--verbose"}, standard_), std::nullopt);
  EXPECT_FALSE(fs::exists(portable()));

  EXPECT_EQ(detect_portable(program_dir_, {"-x", "--portable"}, standard_), portable());
  EXPECT_TRUE(fs::is_directory(portable()));
  EXPECT_EQ(fs::status(portable()).permissions(), fs::perms::owner_all);
  // Once it exists it stays the data directory without the argument.
  EXPECT_EQ(detect_portable(program_dir_, {}, standard_), portable());
}

TEST_F(TrayAppDirTest, APortableDirThatCannotBeCreatedFallsBackWithAWarning) {
  // A program "directory" that is a file: nothing can be created beneath it, even by root.
  write_file(root_ / "file", "");
  ::testing::internal::CaptureStderr();
  // The failure comes back as nullopt, the same answer as for no portable mode, and not as an
  // exception.
  EXPECT_EQ(detect_portable(root_ / "file", {"--portable"}, standard_), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Cannot create portable dir " + (root_ / "file" / "Corvane_data").string() + ": "));
}

TEST_F(TrayAppDirTest, MigrationCopiesFilesButNotLogsOrDirectories) {
  write_file(standard_ / "config.json", "{\"port\": 1}");
  write_file(standard_ / "proxy.log", "log");
  write_file(standard_ / "proxy.log.1", "old log");
  write_file(standard_ / ".first_run_done_mtproto", "");
  // What belongs to the running instance stays: its lock would make a portable copy started
  // beside it refuse to run, and an unfinished save's temporary holds the secret.
  write_file(standard_ / "4711.lock", "");
  write_file(standard_ / ".instance_guard", "");
  write_file(standard_ / "config.json.Q1w2E3", "{}");
  // The running instance's socket: no file to copy, and no warning about it either.
  InstanceChannel channel(standard_);
  ASSERT_TRUE(channel.listening());
  fs::create_directory(standard_ / "subdir");
  write_file(standard_ / "subdir" / "inner", "x");
  fs::permissions(standard_ / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(standard_ / "config.json", old_time);
  const auto before = names_in(standard_);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(detect_portable(program_dir_, {"--portable"}, standard_), portable());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(names_in(portable()), UnorderedElementsAre("config.json", ".first_run_done_mtproto"));
  EXPECT_EQ(fs::status(portable() / "config.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(portable() / "config.json"), old_time);
  EXPECT_EQ(read_file(portable() / "config.json"), "{\"port\": 1}");
  EXPECT_EQ(names_in(standard_), before);
}

TEST_F(TrayAppDirTest, MigrationLeavesAPortableDirWithAnyEntryAlone) {
  write_file(standard_ / "config.json", "{}");
  fs::create_directories(portable());
  write_file(portable() / "mine", "");
  // The unrelated file is enough to stop the copy, although config.json would not clash with it.
  migrate_into_portable(portable(), standard_);
  EXPECT_THAT(names_in(portable()), UnorderedElementsAre("mine"));

  // Nor does anything happen without a standard directory.
  fs::remove(portable() / "mine");
  // The portable directory is empty again, so only the absent source explains that nothing is
  // copied.
  migrate_into_portable(portable(), root_ / "none");
  EXPECT_TRUE(names_in(portable()).empty());
}

TEST_F(TrayAppDirTest, EnsureDirsCreatesPrivatelyAndAcceptsAnExistingDirectory) {
  const fs::path dir = root_ / "a" / "b" / "Corvane";
  ensure_dirs(dir);
  ensure_dirs(dir);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  // One that others may look into is closed to them.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  ensure_dirs(dir);
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  write_file(root_ / "plain", "");
  EXPECT_THROW(ensure_dirs(root_ / "plain"), fs::filesystem_error);
}

}  // namespace
}  // namespace corvane::tray
