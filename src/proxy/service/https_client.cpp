#include "service/https_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "build_settings.hpp"
#include "protocol/ws_frame.hpp"

namespace corvane {

namespace {

constexpr long MAX_REDIRECTS = 10;
// How long a transfer waits for its sockets before asking should_abort again: short enough that
// whoever stops a fetch (a refresh thread's owner, at process exit) is not held up noticeably,
// long enough that an idle transfer costs next to nothing.
constexpr int ABORT_POLL_MS = 50;
// Far more than any real answer carries; beyond it further headers are dropped, not stored.
constexpr size_t MAX_HEADERS = 200;

}  // namespace

void init_https_client() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl initialisation failed");
  });
}

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlParts {
  std::string host;  // lower case
  long port = 443;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  parts.host = ascii_lower(host);
  curl_free(host);
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = std::strtol(port, nullptr, 10);
    curl_free(port);
  }
  return parts;
}

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

// What one curl_easy_perform saw, filled in by the callbacks.
struct Transfer {
  const HttpsRequest* request = nullptr;
  HttpsResponse response;
  long status = 0;         // of the last status line
  std::string reason;      // reason phrase of the last status line
  bool in_head = false;    // between a status line and the blank line that ends its head
  bool have_head = false;  // the head of the answer that ends the request has arrived
  bool too_large = false;
  bool aborted = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.response.body.size() + n > t.request->max_body_bytes) {
    t.too_large = true;
    return 0;  // anything short of n makes curl fail the transfer
  }
  t.response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (the first, or one after a redirect): only the last one's headers count.
    t.response.headers.clear();
    t.in_head = true;
    t.have_head = false;
    // "HTTP/1.1 302 Found": the status and the reason phrase after it.
    auto space = line.find(' ');
    t.status =
        space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    auto second = space == std::string_view::npos ? space : line.find(' ', space + 1);
    t.reason = second == std::string_view::npos ? "" : std::string(trim(line.substr(second + 1)));
    return n;
  }
  if (line.empty()) {
    if (!t.in_head) return n;
    t.in_head = false;
    // A redirect that curl is about to follow is not the answer yet: the next hop may still fail
    // before its head arrives, and then the request deserves its retry. Curl follows the
    // Location of a 300 (Multiple Choices) as well.
    const bool followed =
        (ws::is_redirect_status(t.status) || t.status == 300) && t.response.header("Location").has_value();
    t.have_head = !followed;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || t.response.headers.size() >= MAX_HEADERS) return n;
  t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return n;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw std::runtime_error(std::string("libcurl option rejected: ") + curl_easy_strerror(code));
}

void check(CURLMcode code) {
  if (code != CURLM_OK) throw std::runtime_error(std::string("libcurl transfer failed: ") + curl_multi_strerror(code));
}

// Runs the transfer set up on `handle` to its end, or until should_abort says so (then
// `t.aborted`). libcurl's own blocking perform would only ask a progress callback about once a
// second while a connection stays silent; driving it here bounds that delay by ABORT_POLL_MS.
CURLcode run_transfer(CURL* handle, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw std::runtime_error("libcurl multi handle could not be created");
  check(curl_multi_add_handle(multi.get(), handle));
  // The handle leaves the multi handle before either is cleaned up, on every way out.
  struct Attached {
    CURLM* multi;
    CURL* handle;
    ~Attached() { curl_multi_remove_handle(multi, handle); }
  } attached{multi.get(), handle};

  for (;;) {
    int running = 0;
    check(curl_multi_perform(multi.get(), &running));
    if (running == 0) break;
    if (t.request->should_abort && t.request->should_abort()) {
      t.aborted = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    // Returns early on socket activity and on libcurl's own timers (the request's time limit too).
    check(curl_multi_poll(multi.get(), nullptr, 0, ABORT_POLL_MS, nullptr));
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return CURLE_FAILED_INIT;  // libcurl ended the transfer without saying how; never expected
}

struct Outcome {
  CURLcode code = CURLE_OK;
  std::string detail;  // curl's own description of a failure
  std::string last_url;
  Transfer transfer;
};

Outcome perform(const HttpsRequest& request, const AddressPins* pins) {
  init_https_client();
  Easy easy(curl_easy_init());
  if (!easy) throw std::runtime_error("libcurl handle could not be created");
  CURL* h = easy.get();

  Outcome out;
  out.transfer.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};

  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(h, CURLOPT_NOSIGNAL, 1L);  // signals would reach whichever thread the process picks
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl has its own compiled-in bundle path and ignores the environment that OpenSSL's
  // default verify paths (and so the rest of the proxy) honour; follow the environment too.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(h, CURLOPT_CAPATH, dir);
  set(h, CURLOPT_ERRORBUFFER, error_buffer);
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &out.transfer);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &out.transfer);

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // "Name:" would tell curl to drop the header; "Name;" sends it with an empty value.
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  if (headers) set(h, CURLOPT_HTTPHEADER, headers.get());

  Slist resolve;
  if (pins && !pins->empty()) {
    auto parts = parse_url(request.url);
    for (const auto& [host, address] : *pins) {
      append(resolve, host + ":443:" + address);
      if (parts && parts->port != 443) append(resolve, host + ":" + std::to_string(parts->port) + ":" + address);
    }
    set(h, CURLOPT_RESOLVE, resolve.get());
  }

  out.code = run_transfer(h, out.transfer);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.transfer.response.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    out.last_url = effective;
  } else {
    out.last_url = request.url;
  }
  out.transfer.response.url = out.last_url;
  out.detail = error_buffer[0] ? error_buffer : curl_easy_strerror(out.code);
  return out;
}

bool failed_before_answer(const Outcome& outcome) {
  const auto& t = outcome.transfer;
  return outcome.code != CURLE_OK && !t.aborted && !t.too_large && !t.have_head;
}

}  // namespace

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

constexpr AddressPin GITHUB_PINS[] = {
    {build::GITHUB_RAW_HOST, build::GITHUB_PINNED_IP},
    {build::GITHUB_ASSETS_HOST, build::GITHUB_PINNED_IP},
};

}  // namespace

std::span<const AddressPin> github_ips() {
  return GITHUB_PINS;
}

HttpsResponse HttpsOpener::get(const HttpsRequest& request) const {
  Outcome outcome = perform(request, &pins_);
  if (!pins_.empty() && failed_before_answer(outcome)) {
    auto failed = parse_url(outcome.last_url);
    if (failed && pins_.contains(failed->host)) outcome = perform(request, nullptr);
  }

  auto& t = outcome.transfer;
  const std::string where = "GET " + outcome.last_url + ": ";
  if (t.aborted) throw HttpsError(HttpsError::Kind::aborted, where + "abandoned");
  if (t.too_large) {
    throw HttpsError(HttpsError::Kind::too_large,
                     where + "answer larger than " + std::to_string(request.max_body_bytes) + " bytes");
  }
  if (outcome.code == CURLE_OPERATION_TIMEDOUT) throw HttpsError(HttpsError::Kind::timeout, where + outcome.detail);
  if (outcome.code != CURLE_OK) throw HttpsError(HttpsError::Kind::transport, where + outcome.detail);
  if (t.response.status < 200 || t.response.status > 299) {
    std::string message = where + "HTTP " + std::to_string(t.response.status);
    // The reason phrase is the host's own text and lands in log lines: escaped as peer text is.
    if (!t.reason.empty()) message += " " + logging::escaped(t.reason, logging::MAX_PEER_TEXT_SHOWN);
    throw HttpsError(HttpsError::Kind::status, std::move(message), std::move(t.response));
  }
  return std::move(t.response);
}

HttpsOpener build_github_opener() {
  AddressPins pins;
  for (const auto& pin : github_ips()) pins.emplace(pin.host, pin.address);
  return HttpsOpener(std::move(pins));
}

}  // namespace corvane
