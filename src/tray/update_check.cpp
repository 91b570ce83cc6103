#include "tray/update_check.hpp"

#include <pthread.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/unicode_text.hpp"
#include "build_settings.hpp"
#include "service/https_client.hpp"
#include "tray/bounded_json.hpp"
#include "tray/files.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/settings_schema.hpp"
#include "tray/stoppable_wait.hpp"

extern char** environ;

namespace corvane::tray {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A page that is empty or only blanks gives the built-in release page, so callers can pass a
// missing member as "".
std::string page_or_default(std::string_view html_url) {
  const std::string_view page = trim(html_url);
  return std::string(page.empty() ? build::RELEASES_PAGE_URL : page);
}

namespace {

// Strips every leading v of either case, so "vV1.2" gives "1.2".
std::string_view without_leading_v(std::string_view text) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

// A template because release answers are nlohmann::json while the cache is ordered_json. Absent
// and non-text members both give "", so callers have only emptiness to test.
template <typename Json>
std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// "last_attempt_at" as a number; 0 when absent, empty or not a number.
double attempt_time(const ordered_json& cache) {
  auto it = cache.find("last_attempt_at");
  if (it == cache.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text(trim(it->get_ref<const std::string&>()));
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "12x" leaves `end` short of the end and falls through to 0.
    // strtod also reads "inf" and "nan", which isfinite rejects.
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value)) return value;
  }
  return 0;
}

// Reads back the list run_check stored, with the address under "url". Elements that are not
// objects are skipped, and a missing member becomes "".
std::vector<ReleaseAsset> cached_assets(const ordered_json& cache) {
  std::vector<ReleaseAsset> assets;
  auto it = cache.find("assets");
  if (it == cache.end() || !it->is_array()) return assets;
  for (const auto& element : *it) {
    if (!element.is_object()) continue;
    assets.push_back({string_member(element, "name"), string_member(element, "url"), string_member(element, "digest")});
  }
  return assets;
}

// Wall-clock seconds with a fraction. The value is stored and compared in later runs, which a
// steady clock would not allow.
double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Writes one line with a space after each comma and colon, which the library's compact dump leaves
// out: {"a": [1, 2]}. Containers are therefore walked here and only keys and plain values go
// through dump, with non-ASCII characters escaped.
void write_json(std::string& out, const ordered_json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += ordered_json(key).dump(-1, ' ', true);
      out += ": ";
      write_json(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_json(out, element);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

}  // namespace

UpdateStatusRecord update_status;

// Returns a copy made under the lock, so the caller can use it while a check goes on changing the
// record.
UpdateStatus UpdateStatusRecord::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// The change runs with the lock held, so fields set together in one call are seen together by
// get(). Keep slow work out of it.
void UpdateStatusRecord::update(const std::function<void(UpdateStatus&)>& change) {
  std::lock_guard lock(mutex_);
  change(status_);
}

UpdateStatus get_status() {
  return update_status.get();
}

// Each dot-separated part counts up to its first non-digit: "v1.2-beta.3" gives {1, 2, 3}, and a
// part without leading digits gives 0.
std::vector<uint64_t> parse_version_tuple(std::string_view text) {
  text = without_leading_v(trim(text));
  if (text.empty()) return {0};
  std::vector<uint64_t> parts;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view segment = text.substr(0, dot);
    uint64_t number = 0;
    for (char c : segment) {
      if (c < '0' || c > '9') break;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so a number too large for 64 bits sticks at the maximum instead
      // of wrapping to a small one.
      number = number > (std::numeric_limits<uint64_t>::max() - digit) / 10 ? std::numeric_limits<uint64_t>::max()
                                                                            : number * 10 + digit;
    }
    parts.push_back(number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool version_gt(std::string_view a, std::string_view b) {
  const auto left = parse_version_tuple(a);
  const auto right = parse_version_tuple(b);
  // Missing parts count as 0, so "1.2" and "1.2.0" are equal. Parts compare as numbers, which puts
  // "1.10" above "1.9".
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const uint64_t l = i < left.size() ? left[i] : 0;
    const uint64_t r = i < right.size() ? right[i] : 0;
    if (l != r) return l > r;
  }
  return false;
}

// `tag` must arrive trimmed, as run_check passes it, because only a truly empty tag takes the
// branch for an unknown release. The page is set in both cases.
void apply_release_tag(UpdateStatus& status, std::string_view tag, std::string_view html_url,
                       std::string_view current_version) {
  status.html_url = page_or_default(html_url);
  if (tag.empty()) {
    status.has_update = false;
    status.ahead_of_release = false;
    status.latest.reset();
    return;
  }
  const std::string latest(without_leading_v(tag));
  const std::string_view current = without_leading_v(trim(current_version));
  status.latest = latest;
  status.has_update = version_gt(latest, current);
  // A tag of just "v" leaves `latest` empty, which would compare as version 0 and make any real
  // version look ahead of it.
  status.ahead_of_release = !latest.empty() && version_gt(current, latest);
}

ReleaseAnswer fetch_latest_release(std::chrono::milliseconds timeout, const std::optional<std::string>& etag,
                                   std::function<bool()> should_abort) {
  HttpsRequest request;
  request.url = std::string(build::RELEASES_LATEST_API);
  request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "corvane-update-check"}};
  if (etag) request.headers.emplace_back("If-None-Match", *etag);
  request.timeout = timeout;
  request.should_abort = std::move(should_abort);
  HttpsResponse response;
  try {
    response = build_github_opener().get(request);
  } catch (const HttpsError& error) {
    // The client reports 304 as a status error, but here it means the cached release is still
    // current, so it becomes a normal answer without data. Other errors go on to the caller.
    if (error.kind() != HttpsError::Kind::status || error.status() != 304) throw;
    return {std::nullopt, error.response().header("ETag").value_or(etag.value_or("")), 304};
  }
  ReleaseAnswer answer;
  // The JSON parser rejects invalid UTF-8, so the body is repaired first; one bad byte would
  // otherwise lose the whole answer.
  answer.data = nlohmann::json::parse(unicode::decode_utf8_lossy(response.body));
  answer.etag = response.header("ETag");
  answer.status = response.status;
  return answer;
}

std::optional<fs::path> cache_file(const std::optional<fs::path>& data_dir) {
  // Nothing returned here means no caching: load_cache then gives an empty object and save_cache
  // does nothing.
  if (!data_dir || data_dir->empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return std::nullopt;
  return *data_dir / UPDATE_CACHE_FILE;
}

ordered_json load_cache(const std::optional<fs::path>& path) {
  if (!path) return ordered_json::object();
  // Only this thread writes the cache, so what an interrupted save left is stale.
  remove_stale_temporaries(path->parent_path(), {path->filename().string()});
  const auto content = try_read_file(*path, MAX_CACHE_FILE_SIZE);
  return content ? parse_cache(*content) : ordered_json::object();
}

ordered_json parse_cache(std::string_view content) {
  ordered_json cache;
  try {
    cache = parse_bounded_json<ordered_json>(content);
  } catch (const JsonInputError&) {
    return ordered_json::object();
  }
  return cache.is_object() ? std::move(cache) : ordered_json::object();
}

std::string format_cache(const ordered_json& cache) {
  std::string out;
  write_json(out, cache);
  return out;
}

void save_cache(const std::optional<fs::path>& path, const ordered_json& cache) {
  if (!path) return;
  try {
    write_file_atomically(*path, format_cache(cache));
  } catch (const std::system_error&) {
  }
}

void run_check(std::string_view current_version, const std::optional<fs::path>& data_dir, UpdateStatusRecord& status,
               std::function<bool()> should_abort) {
  // Clears the last error before any work, so a message from an earlier check does not stay beside
  // a new result.
  status.update([](UpdateStatus& s) {
    s.checked = true;
    s.error.reset();
  });
  const auto path = cache_file(data_dir);
  ordered_json cache = load_cache(path);
  // Taken once before the request and stored on both success and failure, so the interval counts
  // from the start of the attempt.
  const double now = unix_now();
  const double last = attempt_time(cache);

  // A clock set back counts as within the hour, but only by up to an hour: a time far in the
  // future (a clock that was wrong, a damaged file) must not stop every check until then.
  if (last != 0 && std::fabs(now - last) < MIN_FETCH_INTERVAL_SEC) {
    const std::string tag(trim(string_member(cache, "tag_name")));
    // A cached tag wins over a cached error. A failed attempt leaves the old "tag_name" in place,
    // so the next check within the interval shows that release again instead of the failure.
    if (!tag.empty()) {
      status.update([&](UpdateStatus& s) {
        apply_release_tag(s, tag, string_member(cache, "html_url"), current_version);
        s.assets = cached_assets(cache);
      });
    } else {
      std::string message = string_member(cache, "last_error");
      if (message.empty()) message = UPDATE_DEFERRED_TEXT;
      status.update([&](UpdateStatus& s) {
        apply_release_tag(s, "", "", current_version);
        s.error = message;
      });
    }
    return;
  }

  std::optional<std::string> etag(trim(string_member(cache, "etag")));
  // An empty ETag is dropped so that no blank If-None-Match header is sent.
  if (etag->empty()) etag.reset();

  // Filled by the handlers that end here; the successful paths return from inside the try block.
  std::string failure;
  try {
    ReleaseAnswer answer = fetch_latest_release(RELEASE_REQUEST_TIMEOUT, etag, std::move(should_abort));
    cache["last_attempt_at"] = now;
    if (answer.status == 304) {
      const std::string tag(trim(string_member(cache, "tag_name")));
      status.update([&](UpdateStatus& s) {
        apply_release_tag(s, tag, string_member(cache, "html_url"), current_version);
        s.assets = cached_assets(cache);
      });
      if (answer.etag && !answer.etag->empty()) cache["etag"] = *answer.etag;
      save_cache(path, cache);
      return;
    }

    // Only the 304 answer comes without data, and it has returned above.
    const nlohmann::json& data = *answer.data;
    if (!data.is_object()) throw std::runtime_error("release answer is not a JSON object");
    const std::string tag(trim(string_member(data, "tag_name")));
    const std::string page = page_or_default(string_member(data, "html_url"));
    std::vector<ReleaseAsset> assets;
    ordered_json cached_list = ordered_json::array();
    if (auto it = data.find("assets"); it != data.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (!element.is_object()) continue;
        ReleaseAsset asset{string_member(element, "name"), string_member(element, "browser_download_url"),
                           string_member(element, "digest")};
        // An asset needs a name and an address to be kept; an empty digest is allowed.
        if (asset.name.empty() || asset.url.empty()) continue;
        cached_list.push_back({{"name", asset.name}, {"url", asset.url}, {"digest", asset.digest}});
        assets.push_back(std::move(asset));
      }
    }
    status.update([&](UpdateStatus& s) {
      apply_release_tag(s, tag, page, current_version);
      s.assets = assets;
    });
    if (answer.etag && !answer.etag->empty()) cache["etag"] = *answer.etag;
    cache["tag_name"] = tag;
    cache["html_url"] = page;
    cache["assets"] = std::move(cached_list);
    // If the new tag is empty, the next check within the interval would otherwise show this
    // outdated error.
    cache.erase("last_error");
    save_cache(path, cache);
    return;
  } catch (const HttpsError& error) {
    // An aborted request leaves before the cache is saved, so it does not count as an attempt and
    // the next start can check at once.
    if (error.kind() == HttpsError::Kind::aborted) throw;
    failure = error.status() == 403 ? UPDATE_FORBIDDEN_TEXT : error.what();
  } catch (const nlohmann::json::parse_error& error) {
    failure = std::string("release answer is not JSON: ") + error.what();
  }

  // Failures are stored as attempts too, which keeps repeated starts from asking again within the
  // interval. The cached tag and ETag remain for later.
  cache["last_attempt_at"] = now;
  cache["last_error"] = failure;
  save_cache(path, cache);
  status.update([&](UpdateStatus& s) {
    apply_release_tag(s, "", "", current_version);
    s.error = failure;
  });
}

std::jthread maybe_notify_update(const ordered_json& settings, UpdatePrompt prompt, std::optional<fs::path> data_dir,
                                 UpdateStatusRecord& status) {
  if (!setting::CHECK_UPDATES.get(settings)) return {};
  // libcurl's set-up is not thread-safe; it belongs on the calling (main) thread.
  init_https_client();
  return std::jthread([prompt = std::move(prompt), data_dir = std::move(data_dir), &status](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "update-check");
    const auto exiting = [&] { return stop.stop_requested() || (prompt.is_exiting && prompt.is_exiting()); };
    try {
      if (!wait_unless_stopped(stop, UPDATE_CHECK_DELAY) || exiting()) return;
      run_check(PROXY_VERSION, data_dir, status, exiting);
      const UpdateStatus found = status.get();
      if (found.has_update && !exiting() && prompt.ask_open) {
        const std::string page = page_or_default(found.html_url.value_or(""));
        const std::string version = found.latest.value_or("").empty() ? "?" : *found.latest;
        if (prompt.ask_open(t("update.ask_open", {{"version", version}}), t("app.update_title")) && prompt.open_page) {
          prompt.open_page(page);
        }
      }
    } catch (...) {
      log().warn("Update check failed: {}", logging::describe(std::current_exception()));
    }
  });
}

}  // namespace corvane::tray
