// Starting the desktop's opener: detached, with what it needs and nothing of the tray's bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/desktop_open.hpp"
#include "tray/files.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TrayDesktopOpenTest, TheOpenerGetsItsArgumentAnEnvironmentWithoutTheBundleAndNoTerminal) {
  testing::ScopedTempDir temp{"corvane-open"};
  const fs::path stub = temp / "opener";
  const fs::path record = temp / "record";
  std::ofstream(stub) << "#!/bin/sh\n"
                         "{ echo \"args: $*\"; echo \"session: $(cut -d\" \" -f6 /proc/$$/stat)\"; "
                         "readlink /proc/self/fd/0; readlink /proc/self/fd/2; env; } > '"
                      << record.string() << ".part' && mv '" << record.string() << ".part' '" << record.string()
                      << "'\n";
  fs::permissions(stub, fs::perms::owner_all);

  ::setenv("LD_LIBRARY_PATH", "/opt/bundle/lib", 1);
  ::setenv("QT_PLUGIN_PATH", "/opt/bundle/plugins", 1);
  ::setenv("CORVANE_KEPT", "yes", 1);
  const auto error = spawn_detached(stub.string(), {"/home/user/proxy.log"});
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("QT_PLUGIN_PATH");
  ::unsetenv("CORVANE_KEPT");
  ASSERT_FALSE(error) << *error;

  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }, testing::DEFAULT_WAIT, "the opener's record"));
  const std::string text = read_file(record);
  EXPECT_THAT(text, HasSubstr("args: /home/user/proxy.log\n"));
  EXPECT_THAT(text, Not(HasSubstr("session: " + std::to_string(::getsid(0)) + "\n")));
  EXPECT_THAT(text, HasSubstr("/dev/null\n/dev/null\n"));
  EXPECT_THAT(text, HasSubstr("CORVANE_KEPT=yes"));
  EXPECT_THAT(text, Not(HasSubstr("LD_LIBRARY_PATH")));
  EXPECT_THAT(text, Not(HasSubstr("QT_PLUGIN_PATH")));
}

TEST(TrayDesktopOpenTest, AnOpenerThatCannotRunIsReported) {
  testing::ScopedTempDir temp{"corvane-open"};
  EXPECT_THAT(spawn_detached("corvane-no-such-opener", {"x"}).value_or(""), HasSubstr("not found"));
  const fs::path not_a_program = temp / "broken";
  std::ofstream(not_a_program) << "#!/nonexistent/interpreter\n";
  fs::permissions(not_a_program, fs::perms::owner_all);
  EXPECT_TRUE(spawn_detached(not_a_program.string(), {}).has_value());
}

}  // namespace
}  // namespace corvane::tray
