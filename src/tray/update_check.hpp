// The release check: at most one query an hour to the release API (with its ETag), a cache file
// in the data directory, the status the settings form shows, and the prompt to open a newer
// release's page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tray/app_dir.hpp"
#include "tray/desktop_open.hpp"

namespace corvane::tray {

/// Requests to the release API are at least this far apart per data directory: the API allows
/// an address 60 unauthenticated requests an hour, shared with everything else on that address.
inline constexpr double MIN_FETCH_INTERVAL_SEC = 3600.0;
inline constexpr std::chrono::milliseconds RELEASE_REQUEST_TIMEOUT{12'000};
/// The check waits this long after start-up was scheduled, so the first request does not
/// compete with the proxy's own start.
inline constexpr std::chrono::milliseconds UPDATE_CHECK_DELAY{1'500};

inline constexpr const char* UPDATE_DEFERRED_TEXT = "Проверка обновлений отложена (интервал между запросами).";
inline constexpr const char* UPDATE_FORBIDDEN_TEXT = "GitHub API вернул 403 (лимит или доступ). Повторите позже.";

struct ReleaseAsset {
  std::string name;
  std::string url;
  std::string digest;  // empty when the release names none

  bool operator==(const ReleaseAsset&) const = default;
};

/// What the last release check found.
struct UpdateStatus {
  bool checked = false;                 // a check has started in this process
  bool has_update = false;              // the latest release is newer than the running version
  bool ahead_of_release = false;        // the running version is newer than the latest release
  std::optional<std::string> latest;    // the latest release's version, without a leading v
  std::optional<std::string> html_url;  // its page, else the latest-release page
  std::optional<std::string> error;     // why no fresh answer is available
  std::vector<ReleaseAsset> assets;
};

/// An UpdateStatus behind a lock: every change and every copy is whole.
class UpdateStatusRecord {
 public:
  UpdateStatus get() const;
  /// Calls `change` on the record while holding its lock.
  void update(const std::function<void(UpdateStatus&)>& change);

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_;
};

/// The process's record, written by run_check on the "update-check" thread.
extern UpdateStatusRecord update_status;
/// A copy of update_status. Any thread.
UpdateStatus get_status();

/// The release page `html_url`, trimmed, or RELEASES_PAGE_URL when that is empty.
std::string page_or_default(std::string_view html_url);

/// The leading-digit numbers of a version's dot-separated parts after trimming and dropping
/// leading "v"/"V": "1.8.1" -> {1, 8, 1}, "V2.0-beta" -> {2, 0}, "1..3" -> {1, 0, 3}, "abc" -> {0}.
/// Never empty; a part's number too large for 64 bits counts as the largest one.
std::vector<uint64_t> parse_version_tuple(std::string_view text);
/// True when `a` is a later version than `b`, missing parts counting as 0 (1.8 equals 1.8.0, and
/// 1.9.0-rc1 equals 1.9.0).
bool version_gt(std::string_view a, std::string_view b);

/// Sets "latest", "html_url", "has_update" and "ahead_of_release" of `status` from a release tag
/// compared with the running version. An empty tag means no release is known.
void apply_release_tag(UpdateStatus& status, std::string_view tag, std::string_view html_url,
                       std::string_view current_version);

/// One answer of the release API.
struct ReleaseAnswer {
  std::optional<nlohmann::json> data;  // the parsed body of a 2xx answer; none after 304
  std::optional<std::string> etag;     // of the answer; after a 304 without one, the one sent
  long status = 0;
};

/// GET RELEASES_LATEST_API through the core's HTTPS client, conditional on `etag` when given.
/// Throws HttpsError for any status but 2xx and 304 and for network failures and timeouts, and
/// nlohmann::json::parse_error for a body that is not JSON. `should_abort` is polled while the
/// request runs.
ReleaseAnswer fetch_latest_release(std::chrono::milliseconds timeout = RELEASE_REQUEST_TIMEOUT,
                                   const std::optional<std::string>& etag = std::nullopt,
                                   std::function<bool()> should_abort = {});

/// The cache file in `data_dir`, creating the directory when needed; none when there is no
/// data directory or it cannot be created (then nothing is cached).
std::optional<std::filesystem::path> cache_file(const std::optional<std::filesystem::path>& data_dir);
/// The largest cache file that is read: the cache holds one release's tag, page and assets, a
/// few KiB.
inline constexpr size_t MAX_CACHE_FILE_SIZE = 256 * 1024;
/// The cache's object from the file's content; an empty one when the content is not a JSON
/// object or passes the bounds of bounded_json.hpp.
nlohmann::ordered_json parse_cache(std::string_view content);
/// The cache's object; an empty one when there is no path, the file is missing, unreadable, no
/// regular file or larger than MAX_CACHE_FILE_SIZE, or it holds no bounded JSON object.
/// Temporaries an interrupted save_cache() left are removed first.
nlohmann::ordered_json load_cache(const std::optional<std::filesystem::path>& path);
/// The cache's text: one line, ", " between members, ": " after keys, characters beyond ASCII
/// as \u escapes.
std::string format_cache(const nlohmann::ordered_json& cache);
/// Replaces the cache file with `cache` (through a temporary file, so a reader never sees half
/// of one; mode 0600). Failures are ignored: the next check then runs as if nothing was cached.
void save_cache(const std::optional<std::filesystem::path>& path, const nlohmann::ordered_json& cache);

/// One release check for the running version `current_version`, with the cache in `data_dir`:
/// answers from the cache within MIN_FETCH_INTERVAL_SEC of the last request, otherwise asks the
/// API. Failed requests and answers that are not JSON end up in the status's "error" (and block
/// requests for the hour); other failures, such as an answer that is not a JSON object, are
/// thrown. Writes `status`; runs on one thread at a time.
void run_check(std::string_view current_version, const std::optional<std::filesystem::path>& data_dir,
               UpdateStatusRecord& status = update_status, std::function<bool()> should_abort = {});

/// How the update-check thread reaches the tray.
struct UpdatePrompt {
  /// True once the tray is exiting: the thread then stops before its request.
  std::function<bool()> is_exiting;
  /// Asks the user (text, title) whether to open the release page; true for yes.
  std::function<bool(const std::string& text, const std::string& title)> ask_open;
  /// Opens the page (it comes from the network: only a plain https address is opened).
  std::function<bool(const std::string& url)> open_page = open_https_url;
};

/// Starts the "update-check" thread unless `settings`' "check_updates" is off (an absent key
/// counts as on): after UPDATE_CHECK_DELAY, unless the tray is exiting, it runs run_check for
/// PROXY_VERSION with `data_dir` into update_status and, when a newer release exists, asks
/// whether to open its page (update.ask_open / app.update_title) and opens it on yes. Failures
/// are logged as "Update check failed: ..." and go no further. The caller owns the thread:
/// dropping it asks the thread to stop (which ends the delay and aborts a request in flight)
/// and joins it. Not joinable when no check was started.
std::jthread maybe_notify_update(const nlohmann::ordered_json& settings, UpdatePrompt prompt,
                                 std::optional<std::filesystem::path> data_dir,
                                 UpdateStatusRecord& status = update_status);

}  // namespace corvane::tray
