// Starting the desktop's opener: detached, with what it needs and nothing of the tray's bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
  // The record is written under another name and then renamed, so once it exists it is complete.
  // Field 6 of the stat line is the shell's session. Descriptor 1 is not looked at because it is
  // redirected into the record.
  std::ofstream(stub) << "#!/bin/sh\n"
                         "{ echo \"args: $*\"; echo \"session: $(cut -d\" \" -f6 /proc/$$/stat)\"; "
                         "readlink /proc/self/fd/0; readlink /proc/self/fd/2; env; } > '"
                      << record.string() << ".part' && mv '" << record.string() << ".part' '" << record.string()
                      << "'\n";
  // A file made by ofstream has no execute bit. The stream was a temporary and closed at the end
  // of its statement; Linux refuses to run a file that is still open for writing.
  fs::permissions(stub, fs::perms::owner_all);

  ::setenv("LD_LIBRARY_PATH", "/opt/bundle/lib", 1);
  ::setenv("QT_PLUGIN_PATH", "/opt/bundle/plugins", 1);
  ::setenv("CORVANE_KEPT", "yes", 1);
  // The variables are removed right after the call and before the assertion, so the child must
  // have its environment by the time this returns, and a failure leaves nothing behind for later
  // tests.
  const auto error = spawn_detached(stub.string(), {"/home/user/proxy.log"});
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("QT_PLUGIN_PATH");
  ::unsetenv("CORVANE_KEPT");
  ASSERT_FALSE(error) << *error;

  // A detached program gives the caller no exit to wait for, so its record is polled for.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }, testing::DEFAULT_WAIT, "the opener's record"));
  const std::string text = read_file(record);
  EXPECT_THAT(text, HasSubstr("args: /home/user/proxy.log\n"));
  // The newline closes the number: without it a test session of 12 would also match an opener's
  // session of 123.
  EXPECT_THAT(text, Not(HasSubstr("session: " + std::to_string(::getsid(0)) + "\n")));
  EXPECT_THAT(text, HasSubstr("/dev/null\n/dev/null\n"));
  EXPECT_THAT(text, HasSubstr("CORVANE_KEPT=yes"));
  // Looks for the bare name, so a variable passed on with an empty value would fail here too.
  EXPECT_THAT(text, Not(HasSubstr("LD_LIBRARY_PATH")));
  EXPECT_THAT(text, Not(HasSubstr("QT_PLUGIN_PATH")));
}

// The tray blocks SIGINT, SIGTERM and SIGHUP on every thread but one and ignores SIGPIPE; the
// programs it starts must not inherit that, or they would outlive a Ctrl-C or a closed pipe.
TEST(TrayDesktopOpenTest, StartedProgramsGetTheDefaultSignals) {
  // Covers the three ways of starting a program, each leaving a record under its own name.
  testing::ScopedTempDir temp{"corvane-open"};
  const fs::path stub = temp / "signals";
  // Read by the shell itself, before it forks anything: around a fork the shell blocks every
  // signal for a moment.
  std::ofstream(stub) << "#!/bin/sh\n"
                         "while IFS= read -r line; do case \"$line\" in Sig[BI]*) echo \"$line\";; esac; done "
                         "< /proc/$$/status > \"$1.part\"\n"
                         "mv \"$1.part\" \"$1\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  auto record = [&](const char* name) { return (temp / name).string(); };

  // A signal mask belongs to one thread, so blocking in a short-lived thread leaves the test's own
  // mask as it was. Ignoring SIGPIPE holds for the whole process and has to be undone by hand.
  std::thread([&] {
    sigset_t stop;
    sigemptyset(&stop);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, signal);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(spawn_detached(stub.string(), {record("detached")}));
    EXPECT_FALSE(spawn_watched(stub.string(), {record("watched")}));
    // The script prints nothing to its standard output, so success here is an empty string, which
    // still counts as a value.
    EXPECT_TRUE(program_output(stub.string(), {record("output")}, std::chrono::seconds(5)));
    std::signal(SIGPIPE, SIG_DFL);
  }).join();

  for (const char* name : {"detached", "watched", "output"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(record(name)); }, testing::DEFAULT_WAIT, "the record"));
    const std::string text = read_file(record(name));
    EXPECT_THAT(text, HasSubstr("SigBlk:\t0000000000000000\n"));
    // Skips the eight characters of the label and its tab, then reads the 16 hex digits of the
    // mask.
    const auto ignored = std::stoull(text.substr(text.find("SigIgn:\t") + 8, 16), nullptr, 16);
    // Signal n is bit n-1 of the mask, so SIGPIPE, 13 on Linux, is bit 12 or 0x1000. Other bits
    // are let be, as the test itself may have been started with signals ignored.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
  }
}

TEST(TrayDesktopOpenTest, AnOpenerThatCannotRunIsReported) {
  testing::ScopedTempDir temp{"corvane-open"};
  EXPECT_THAT(spawn_detached("corvane-no-such-opener", {"x"}).value_or(""), HasSubstr("not found"));
  const fs::path not_a_program = temp / "broken";
  // This file exists and may be executed, but its interpreter does not exist, so the failure shows
  // only when the system tries to run it, not in a search for the file.
  std::ofstream(not_a_program) << "#!/nonexistent/interpreter\n";
  fs::permissions(not_a_program, fs::perms::owner_all);
  EXPECT_TRUE(spawn_detached(not_a_program.string(), {}).has_value());
}

TEST(TrayDesktopOpenTest, AWatchedOpenerReportsAFailingExitAndIsLeftAloneWhileItRuns) {
  testing::ScopedTempDir temp{"corvane-open"};
  auto script = [&](const char* name, const std::string& body) {
    const fs::path path = temp / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  EXPECT_EQ(spawn_watched(script("ok", "exit 0"), {"f"}), std::nullopt);
  const auto failed = spawn_watched(script("fails", "exit 3"), {"f"});
  ASSERT_TRUE(failed);
  // Tells a program that ran and failed from one that could not be started, which has not_started
  // set instead.
  EXPECT_FALSE(failed->not_started);
  EXPECT_EQ(failed->exit_status, 3);
  const auto killed = spawn_watched(script("killed", "kill -9 $$"), {"f"});
  ASSERT_TRUE(killed);
  // Death by a signal is given as the shell gives it, 128 plus the signal number, here 137.
  EXPECT_EQ(killed->exit_status, 128 + 9);
  EXPECT_THAT(spawn_watched("corvane-no-such-opener", {"x"}).value_or(OpenerFailure{}).not_started.value_or(""),
              HasSubstr("not found"));

  // Still running when the watch ends: fine, and the caller waited no longer than the watch.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(spawn_watched(script("slow", "sleep 3"), {}, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(TrayDesktopOpenTest, ARegisteredTgHandlerIsFoundAndTheOpenerHandsItTheLink) {
  testing::ScopedTempDir temp{"corvane-tg"};
  // Both the user's and the system-wide search paths are pointed at these directories, so handlers
  // registered on the machine running the test cannot be found.
  const fs::path config = temp / "config", data = temp / "data", record = temp / "link";
  fs::create_directories(config);
  fs::create_directories(data / "applications");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
  // The opener hands links to registered handlers only on a desktop; none is dialled here.
  ::setenv("DISPLAY", ":99", 1);
  EXPECT_EQ(tg_link_handler(), "") << "nothing registered yet";

  // A stand-in for Telegram Desktop that records the link it was given.
  const fs::path stub = temp / "fake-telegram";
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".part' && mv '" << record.string()
                      << ".part' '" << record.string() << "'\n";
  fs::permissions(stub, fs::perms::owner_all);
  std::ofstream(data / "applications" / "corvane-test-tg.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Telegram\nExec=" << stub.string()
      << " %u\nMimeType=x-scheme-handler/tg;\n";
  // The desktop entry says what the program can open; this list makes it the default for tg links,
  // and its file name is what the lookup returns.
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/tg=corvane-test-tg.desktop\n";
  EXPECT_EQ(tg_link_handler(), "corvane-test-tg.desktop");

  const std::string link = "tg://proxy?server=127.0.0.1&port=1443&secret=dd0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(spawn_detached(DESKTOP_OPENER, {link}));
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(record); }, testing::DEFAULT_WAIT, "the handler's record"));
  // The stub prints its first argument with no newline, so equality shows that the whole link
  // arrived as one argument, with its ? and & untouched by any shell.
  EXPECT_EQ(read_file(record), link);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "DISPLAY"})
    ::unsetenv(name);
}

TEST(TrayDesktopOpenTest, ProgramOutputIsReadAndASlowProgramIsCutOff) {
  EXPECT_EQ(program_output("printf", {"%s", "handler.desktop"}, std::chrono::seconds(5)), "handler.desktop");
  // A program that ran but exited with a failure gives no value, just like one that could not be
  // found.
  EXPECT_EQ(program_output("false", {}, std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(program_output("corvane-no-such-program", {}, std::chrono::seconds(5)), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  // Unlike a watched opener, a program read for its output is not waited for past its limit: 200
  // ms here, with the bound below far short of the 30 seconds it would sleep.
  EXPECT_EQ(program_output("sleep", {"30"}, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvane::tray
