#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.hpp"
#include "tray/files.hpp"
#include "tray/update_check.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Sets the process's umask for the test's duration.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class TrayFilesTest : public ::testing::Test {
 protected:
  testing::ScopedTempDir temp_{"corvane-files"};
  fs::path dir_ = temp_.path();
};

TEST_F(TrayFilesTest, ReadsOnlyRegularFilesUpToTheBound) {
  write_file(dir_ / "small", "12345");
  EXPECT_EQ(read_file(dir_ / "small", 5), "12345");
  EXPECT_EQ(try_read_file(dir_ / "small", 4), std::nullopt);
  // Files under /proc report a size of 0 and still read whole.
  EXPECT_THAT(read_file("/proc/self/stat"), HasSubstr(std::to_string(::getpid())));

  // Nothing that could block or never end: a FIFO without a writer, an endless device behind a
  // link, a directory.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directory(dir_ / "directory");
  for (const char* name : {"fifo", "zero", "directory", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(read_file(dir_ / name), std::system_error);
  }
}

TEST_F(TrayFilesTest, FilesWeCreateArePrivateWhateverTheUmask) {
  ScopedUmask mask(0377);
  write_file_atomically(dir_ / "written", "x");
  ASSERT_TRUE(touch_private_file(dir_ / "marker"));
  EXPECT_TRUE(touch_private_file(dir_ / "marker"));
  save_cache(dir_ / ".update_check_cache.json", {{"etag", "e"}});
  for (const char* name : {"written", "marker", ".update_check_cache.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::status(dir_ / name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(load_cache(dir_ / ".update_check_cache.json"), nlohmann::ordered_json({{"etag", "e"}}));
}

TEST_F(TrayFilesTest, StaleTemporariesOfOurFilesAreRemovedAndNothingElse) {
  for (const char* name : {"config.json.Ab3dE9", "config.json.QWERTY", "config.json.a1b2c3", "config.json.backup",
                           "config.json.Ab3dE", "config.json.broken", "other.json.Ab3dE9", "config.json"})
    write_file(dir_ / name, "{}");
  fs::create_directory(dir_ / "config.json.Dir123");
  remove_stale_temporaries(dir_, {"config.json"});
  EXPECT_THAT(names_in(dir_), UnorderedElementsAre("config.json.backup", "config.json.Ab3dE", "config.json.broken",
                                                   "other.json.Ab3dE9", "config.json", "config.json.Dir123"));
}

}  // namespace
}  // namespace corvane::tray
