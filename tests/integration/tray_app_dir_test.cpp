// The data directory as a real tray process fixes it: from its own executable's place and its
// own arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;

class TrayAppDirProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "bin");
    // A copy, not a link: the program's place is where its file really lies.
    fs::copy_file(CORVANE_TRAY_PROBE_BINARY, root_ / "bin" / "corvane");
    fs::create_directories(root_ / "config" / "Corvane");
    std::ofstream(root_ / "config" / "Corvane" / "config.json") << "{}";
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = old;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_)
      setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

  // The data directory the program chooses when started with `args`.
  std::string app_dir_of_run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"app-dir"};
    for (const std::string& arg : args) all.push_back(arg);
    testing::ChildProcess run((root_ / "bin" / "corvane").string(), all);
    EXPECT_EQ(run.wait_exit(), 0);
    std::string text = run.stderr_text();
    const std::string prefix = "app dir: ";
    if (!text.starts_with(prefix) || !text.ends_with("\n")) return "unexpected: " + text;
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
  }

  testing::ScopedTempDir temp_{"corvane-appdir-run"};
  fs::path root_;
  std::optional<std::string> old_xdg_;
};

TEST_F(TrayAppDirProcessTest, PortableByArgumentThenByThePresenceOfTheDirectory) {
  const fs::path portable = fs::canonical(root_ / "bin") / "Corvane_data";
  EXPECT_EQ(app_dir_of_run({}), (root_ / "config" / "Corvane").string());
  EXPECT_FALSE(fs::exists(portable));

  EXPECT_EQ(app_dir_of_run({"--verbose", "--portable"}), portable.string());
  EXPECT_TRUE(fs::exists(portable / "config.json"));

  EXPECT_EQ(app_dir_of_run({}), portable.string());
}

}  // namespace
}  // namespace corvane::tray
