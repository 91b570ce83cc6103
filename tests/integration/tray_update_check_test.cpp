// The release check against a fake release API in the test world: what a request carries, the
// hour between requests, ETag and 304, failures, the cache file, and the update prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "build_settings.hpp"
#include "service/https_client.hpp"
#include "support/fake_https_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/update_check.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::FakeHttpsHost;
using testing::GITHUB_RESOLVED_ADDRESS;
using testing::HttpsAnswer;
using namespace std::chrono_literals;

constexpr const char* API_PATH = "/repos/Brindlemoor/corvane/releases/latest";
// The address expected whenever an answer names no page or the request fails.
const std::string DEFAULT_PAGE(build::RELEASES_PAGE_URL);

// `extra` is pasted in unescaped after the tag, so it must be empty or begin with a comma:
// release("1.8", "") gives {"tag_name": "1.8"}. The default page ends in v9 whatever the tag is,
// which shows that an address came from the answer and was not built from the tag.
std::string release(
    const std::string& tag,
    const std::string& extra = R"(, "html_url": "https://github.com/Brindlemoor/corvane/releases/tag/v9")") {
  return R"({"tag_name": ")" + tag + "\"" + extra + "}";
}

HttpsAnswer with_etag(HttpsAnswer answer, const std::string& etag) {
  answer.headers.emplace_back("ETag", etag);
  return answer;
}

// Has no body, so whatever a check reports after it must come from the cache.
HttpsAnswer not_modified(std::optional<std::string> etag = std::nullopt) {
  HttpsAnswer answer;
  answer.status = 304;
  answer.reason = "Not Modified";
  if (etag) answer.headers.emplace_back("ETag", *etag);
  return answer;
}

// Seconds since the epoch as a fraction, the unit of last_attempt_at in the cache.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class TrayUpdateCheckTest : public ::testing::Test {
 protected:
  TrayUpdateCheckTest() : api_(GITHUB_RESOLVED_ADDRESS) { init_https_client(); }

  fs::path cache_path() const { return data_dir_ / ".update_check_cache.json"; }

  // The last read comes up short and fails, but its bytes still count: 5000 bytes arrive as 4096
  // and then 904, and a third read with 0 ends the loop. A file that does not exist gives an empty
  // text, on which cache() throws.
  std::string cache_text() const {
    std::ifstream file(cache_path(), std::ios::binary);
    std::string text;
    char chunk[4096];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) text.append(chunk, static_cast<size_t>(file.gcount()));
    return text;
  }
  ordered_json cache() const { return ordered_json::parse(cache_text()); }

  // Moves the last request `seconds` into the past.
  void age_cache(double seconds) {
    ordered_json c = cache();
    // A negative number moves the request into the future, as if the clock had been set back
    // since. The other members are written back as they were.
    c["last_attempt_at"] = c["last_attempt_at"].get<double>() - seconds;
    save_cache(cache_path(), c);
  }

  // Runs on the calling thread, so the record is complete on return. The same record is used again
  // by later checks of a test; those that imitate a new start bring their own.
  UpdateStatus check(std::string_view version = "1.8.1") {
    run_check(version, data_dir_, status_);
    return status_.get();
  }

  FakeHttpsHost api_;
  testing::ScopedTempDir temp_{"corvane-update"};
  fs::path data_dir_ = temp_ / "data";  // made by the check itself
  UpdateStatusRecord status_;
};

TEST_F(TrayUpdateCheckTest, FirstCheckAsksOnceAndCachesTheAnswer) {
  // The tag has blanks and a capital V to be trimmed. Of the six assets only the two with both a
  // name and an address may survive, and the one without a digest gets an empty one.
  api_.answer(API_PATH, with_etag(HttpsAnswer::ok(R"({
    "tag_name": " V1.9.0 ", "html_url": "https://github.com/Brindlemoor/corvane/releases/tag/V1.9.0",
    "assets": [
      {"name": "corvane.deb", "browser_download_url": "https://github.com/x/corvane.deb", "digest": "sha256:ab"},
      {"name": "", "browser_download_url": "https://github.com/x/nameless"},
      {"name": "no-url"},
      {"browser_download_url": "https://github.com/x/no-name"},
      "not an object",
      {"name": "Сборка.tar.gz", "browser_download_url": "https://github.com/x/b.tar.gz"}
    ]})"),
                                  "\"abc\""));
  const double before = unix_now();

  const UpdateStatus status = check();

  ASSERT_TRUE(api_.wait_for_requests(1));
  const auto hit = api_.requests().front();
  EXPECT_EQ(hit.sni, build::GITHUB_API_HOST);
  EXPECT_EQ(hit.headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(hit.headers.at("user-agent"), "corvane-update-check");
  // Nothing is cached yet, so there is no ETag to ask with.
  EXPECT_FALSE(hit.headers.contains("if-none-match"));

  EXPECT_TRUE(status.checked);
  EXPECT_TRUE(status.has_update);
  EXPECT_FALSE(status.ahead_of_release);
  EXPECT_EQ(status.latest, "1.9.0");
  EXPECT_EQ(status.html_url, "https://github.com/Brindlemoor/corvane/releases/tag/V1.9.0");
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(status.assets, (std::vector<ReleaseAsset>{
                               {"corvane.deb", "https://github.com/x/corvane.deb", "sha256:ab"},
                               {"Сборка.tar.gz", "https://github.com/x/b.tar.gz", ""},
                           }));

  // One line, the separators and escapes shown, the members in the order they were first set.
  const std::string text = cache_text();
  // Only the time is left open. The cached tag has lost its blanks but keeps the V, which the
  // status above drops, and the Cyrillic name is stored as escapes, so the file is plain ASCII.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\{"last_attempt_at": [0-9.e+]+, "etag": "\\"abc\\"", "tag_name": "V1.9.0", )"
          R"("html_url": "https://github.com/Brindlemoor/corvane/releases/tag/V1.9.0", "assets": \[)"
          R"(\{"name": "corvane.deb", "url": "https://github.com/x/corvane.deb", "digest": "sha256:ab"\}, )"
          R"(\{"name": "\\u0421\\u0431\\u043e\\u0440\\u043a\\u0430.tar.gz", "url": "https://github.com/x/b.tar.gz", "digest": ""\}\]\})")))
      << text;
  const double attempt = cache()["last_attempt_at"].get<double>();
  // A second of slack on either side allows for rounding of the stored time.
  EXPECT_GE(attempt, before - 1);
  EXPECT_LE(attempt, unix_now() + 1);
}

TEST_F(TrayUpdateCheckTest, WithinTheHourTheCacheAnswersThenTheETagAsks) {
  api_.answer(API_PATH, with_etag(HttpsAnswer::ok(release("v1.9.0")), "W/\"one\""));
  check();
  ASSERT_EQ(api_.request_count(), 1u);

  // A second start within the hour: no request, the cached release.
  api_.answer(API_PATH, HttpsAnswer::error(500, "Internal Server Error"));
  // A new record knows nothing of the first check, so what it shows can only come from the cache
  // file. A request would have met the 500 and shown an error.
  UpdateStatusRecord second;
  run_check("1.8.1", data_dir_, second);
  EXPECT_EQ(api_.request_count(), 1u);
  EXPECT_TRUE(second.get().has_update);
  EXPECT_EQ(second.get().latest, "1.9.0");
  EXPECT_EQ(second.get().error, std::nullopt);

  // A clock set back counts as within the hour.
  age_cache(-600);
  check();
  EXPECT_EQ(api_.request_count(), 1u);

  // After the hour: a conditional request; 304 keeps the cached release and a new ETag replaces
  // the old one.
  age_cache(3600 + 600 + 1);
  // With the stamp 600 s ahead, moving it back by 4201 s makes it 3601 s old, one second past the
  // hour.
  api_.answer(API_PATH, not_modified("W/\"two\""));
  UpdateStatus status = check();
  ASSERT_EQ(api_.request_count(), 2u);
  EXPECT_EQ(api_.requests()[1].headers.at("if-none-match"), "W/\"one\"");
  EXPECT_TRUE(status.has_update);
  EXPECT_EQ(status.latest, "1.9.0");
  // The 304 names no page, so this address was kept from the first answer.
  EXPECT_EQ(status.html_url, "https://github.com/Brindlemoor/corvane/releases/tag/v9");
  EXPECT_EQ(cache()["etag"], "W/\"two\"");
  EXPECT_EQ(cache()["tag_name"], "v1.9.0");

  // A 304 without an ETag keeps the one sent.
  age_cache(3601);
  api_.answer(API_PATH, not_modified());
  check();
  ASSERT_EQ(api_.request_count(), 3u);
  // The ETag from the last 304 is the one sent, not the one that came with the release.
  EXPECT_EQ(api_.requests()[2].headers.at("if-none-match"), "W/\"two\"");
  EXPECT_EQ(cache()["etag"], "W/\"two\"");
}

TEST_F(TrayUpdateCheckTest, FailuresAreRecordedAndHoldOffTheNextRequest) {
  struct Case {
    const char* what;
    HttpsAnswer answer;
    std::string error_part;
  };
  // One case each for a refusal with its own text, any other status, an answer that cannot be
  // parsed, and a connection that ends without an answer.
  const Case cases[] = {
      {"forbidden", HttpsAnswer::error(403, "Forbidden"), UPDATE_FORBIDDEN_TEXT},
      {"server error", HttpsAnswer::error(502, "Bad Gateway"), "HTTP 502"},
      {"bad JSON", HttpsAnswer::ok("{\"tag_name\": "), "not JSON"},
      {"dropped", HttpsAnswer::dropped(), "GET https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the attempt of the case before would still be within its hour and hold back the
    // request.
    fs::remove_all(data_dir_);
    api_.answer(API_PATH, c.answer);
    // The host counts over all cases, so each compares with the number before its own check.
    const size_t requests = api_.request_count();

    const UpdateStatus status = check();
    EXPECT_EQ(api_.request_count(), requests + 1);
    // An ASSERT, as the next line reads the value.
    ASSERT_TRUE(status.error);
    EXPECT_THAT(*status.error, ::testing::HasSubstr(c.error_part));
    EXPECT_FALSE(status.has_update);
    EXPECT_EQ(status.latest, std::nullopt);
    EXPECT_EQ(status.html_url, DEFAULT_PAGE);
    EXPECT_EQ(cache()["last_error"], *status.error);
    // A failed attempt is stamped like a successful one; that stamp is what holds off the next
    // request.
    EXPECT_TRUE(cache()["last_attempt_at"].is_number());

    // Within the hour, with no release cached: the same error, no request.
    UpdateStatusRecord later;
    run_check("1.8.1", data_dir_, later);
    EXPECT_EQ(api_.request_count(), requests + 1);
    EXPECT_EQ(later.get().error, status.error);
  }
}

TEST_F(TrayUpdateCheckTest, FailureKeepsTheCachedReleaseForTheHourAndSuccessClearsIt) {
  api_.answer(API_PATH, HttpsAnswer::ok(release("v1.9.0")));
  check();
  age_cache(3601);
  api_.answer(API_PATH, HttpsAnswer::error(403, "Forbidden"));
  // The check that fails reports its error, even with a release in the cache.
  EXPECT_EQ(check().error, UPDATE_FORBIDDEN_TEXT);

  UpdateStatusRecord later;
  run_check("1.8.1", data_dir_, later);
  // Here a cached release takes precedence over the stored error; in the test above there was
  // none, so the error was repeated.
  EXPECT_EQ(later.get().error, std::nullopt);
  EXPECT_EQ(later.get().latest, "1.9.0");

  age_cache(3601);
  api_.answer(API_PATH, HttpsAnswer::ok(release("v1.9.1")));
  EXPECT_EQ(check().error, std::nullopt);
  // A stale error left in the file would come back as soon as no release was cached.
  EXPECT_FALSE(cache().contains("last_error"));
}

TEST_F(TrayUpdateCheckTest, TagsAgainstTheRunningVersion) {
  struct Case {
    const char* tag;
    bool has_update;
    bool ahead;
    std::optional<std::string> latest;
  };
  // Measured against 1.8.1. "1.8" is the older release, so the running program is ahead of it, and
  // "-rc1" makes no difference to the comparison though it stays in the text. An empty tag gives
  // no version at all, while "vV" loses both letters and leaves an empty one.
  const Case cases[] = {
      {"V1.9.0", true, false, "1.9.0"},          {"v1.9.0", true, false, "1.9.0"}, {"1.8.1", false, false, "1.8.1"},
      {"V1.8.1", false, false, "1.8.1"},         {"v1.8.0", false, true, "1.8.0"}, {"1.8", false, true, "1.8"},
      {"v1.8.1-rc1", false, false, "1.8.1-rc1"}, {"", false, false, std::nullopt}, {"vV", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // Each tag needs a request of its own, which a cache from the case before would prevent.
    fs::remove_all(data_dir_);
    api_.answer(API_PATH, HttpsAnswer::ok(release(c.tag, "")));
    const UpdateStatus status = check();
    EXPECT_EQ(status.has_update, c.has_update);
    EXPECT_EQ(status.ahead_of_release, c.ahead);
    EXPECT_EQ(status.latest, c.latest);
    EXPECT_EQ(status.html_url, DEFAULT_PAGE);  // the answers name no page
    EXPECT_EQ(cache()["html_url"], DEFAULT_PAGE);
  }
}

TEST_F(TrayUpdateCheckTest, WithoutADataDirectoryEveryCheckAsks) {
  api_.answer(API_PATH, HttpsAnswer::ok(release("v1.9.0")));
  // With nowhere to store the time of the last request there is no hour to keep, although both
  // checks share a record.
  for (int i = 0; i < 2; ++i) run_check("1.8.1", std::nullopt, status_);
  EXPECT_EQ(api_.request_count(), 2u);
  EXPECT_TRUE(status_.get().has_update);
}

TEST_F(TrayUpdateCheckTest, AnswerThatIsNoObjectLeavesTheCheck) {
  api_.answer(API_PATH, HttpsAnswer::ok(R"(["v1.9.0"])"));
  // Valid JSON of the wrong shape is not recorded as an error like a failed parse; it leaves
  // run_check as an exception. The record still counts as checked.
  EXPECT_THROW(check(), std::runtime_error);
  EXPECT_TRUE(status_.get().checked);
  EXPECT_FALSE(status_.get().has_update);
}

// The prompt on its own thread, with the tray's side played by the test.
class TrayUpdatePromptTest : public TrayUpdateCheckTest {
 protected:
  // Written by the callbacks on the prompt's thread, hence the mutex. A question is stored as its
  // text and then its title.
  struct Asked {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> questions;
    std::vector<std::string> opened;
  };

  // The callbacks point into the fixture, so the thread they are given to must end before the test
  // does; each test joins it or drops it.
  UpdatePrompt prompt(
      bool answer, std::function<bool()> is_exiting = [] { return false; }) {
    UpdatePrompt p;
    p.is_exiting = std::move(is_exiting);
    p.ask_open = [this, answer](const std::string& text, const std::string& title) {
      std::lock_guard lock(asked_.mutex);
      asked_.questions.emplace_back(text, title);
      return answer;
    };
    p.open_page = [this](const std::string& url) {
      std::lock_guard lock(asked_.mutex);
      asked_.opened.push_back(url);
      return true;
    };
    return p;
  }

  // Takes the thread over and waits for its end, after which the tests read asked_ without the
  // lock. A thread that was never started fails here, but the ASSERT leaves only this helper, not
  // the test.
  static void finish(std::jthread check) {
    ASSERT_TRUE(check.joinable());
    check.join();
  }

  Asked asked_;
};

TEST_F(TrayUpdatePromptTest, NewerReleaseIsOfferedAndOpenedOnYes) {
  api_.answer(API_PATH, HttpsAnswer::ok(release("V1.9.0")));
  finish(maybe_notify_update(ordered_json{{"check_updates", true}}, prompt(true), data_dir_, status_));
  ASSERT_EQ(asked_.questions.size(), 1u);
  EXPECT_THAT(asked_.questions[0].first, ::testing::HasSubstr("1.9.0"));
  EXPECT_FALSE(asked_.questions[0].second.empty());
  // The page opened is the one the answer names, ending in v9, not one derived from the tag.
  EXPECT_THAT(asked_.opened, ::testing::ElementsAre("https://github.com/Brindlemoor/corvane/releases/tag/v9"));
}

TEST_F(TrayUpdatePromptTest, NoQuestionWithoutANewerReleaseAndNothingOpenedOnNo) {
  api_.answer(API_PATH, HttpsAnswer::ok(release("v1.8.1")));
  // Settings without check_updates count as switched on; the record being checked below shows that
  // the request was made.
  finish(maybe_notify_update(ordered_json::object(), prompt(true), data_dir_, status_));
  EXPECT_TRUE(asked_.questions.empty());
  EXPECT_TRUE(status_.get().checked);

  // Otherwise the second prompt would find 1.8.1 in the cache and never see the new answer.
  fs::remove_all(data_dir_);
  api_.answer(API_PATH, HttpsAnswer::ok(release("v2.0")));
  finish(maybe_notify_update(ordered_json::object(), prompt(false), data_dir_, status_));
  // The first half asked nothing, so this one question belongs to the second.
  EXPECT_EQ(asked_.questions.size(), 1u);
  EXPECT_TRUE(asked_.opened.empty());
}

TEST_F(TrayUpdatePromptTest, SwitchedOffOrExitingMakesNoRequest) {
  // A newer release is on offer, so a request made by mistake would lead to a question.
  api_.answer(API_PATH, HttpsAnswer::ok(release("V1.9.0")));
  // Switched off, no thread is started at all.
  EXPECT_FALSE(
      maybe_notify_update(ordered_json{{"check_updates", false}}, prompt(true), data_dir_, status_).joinable());
  EXPECT_FALSE(status_.get().checked);

  // Atomic because the prompt's thread reads it while the test sets it.
  std::atomic<bool> exiting{false};
  auto done =
      maybe_notify_update(ordered_json::object(), prompt(true, [&] { return exiting.load(); }), data_dir_, status_);
  exiting = true;  // well within the delay
  finish(std::move(done));
  // Dropping the thread ends its delay at once and joins it.
  maybe_notify_update(ordered_json::object(), prompt(true), data_dir_, status_);
  // Holds for all three ways above: switched off, exiting during the delay, and dropped.
  EXPECT_EQ(api_.request_count(), 0u);
  EXPECT_FALSE(status_.get().checked);
  EXPECT_TRUE(asked_.questions.empty());
}

TEST_F(TrayUpdatePromptTest, FailureInsideTheThreadIsLogged) {
  testing::LogCapture logs;
  // An array makes the check throw. An exception that left the thread's function would end the
  // whole process, so it has to become a log line there.
  api_.answer(API_PATH, HttpsAnswer::ok("[]"));
  finish(maybe_notify_update(ordered_json::object(), prompt(true), data_dir_, status_));
  EXPECT_TRUE(logs.wait_for_line(spdlog::level::warn, "Update check failed: "));
  EXPECT_TRUE(asked_.questions.empty());
}

TEST(TrayReleasePageTest, OnlyPlainHttpsAddressesAreOpened) {
  testing::LogCapture logs;
  // Each address breaks one rule: a scheme other than https, no host after it, a blank or a line
  // break inside, or something before the scheme. The blank and the newline follow an address that
  // would pass by itself, so looking at the beginning is not enough.
  for (const char* url : {"http://github.com/x", "file:///etc/passwd", "javascript:alert(1)", "https://",
                          "https://github.com/x --new-window", "https://github.com/x\n", "-https://github.com/x"}) {
    EXPECT_FALSE(open_https_url(url)) << url;
  }
  EXPECT_TRUE(logs.wait_for_line(spdlog::level::warn, "Not opening page"));
}

}  // namespace
}  // namespace corvane::tray
