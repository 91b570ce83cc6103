// HTTPS GET requests (libcurl) with address pins for the release-hosting service's content hosts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpsRequest {
  std::string url;  // https only, also for every redirect
  /// Sent as written, in order, e.g. {"User-Agent", "corvane"} or {"If-None-Match", etag}.
  HttpHeaders headers;
  /// Limit of one attempt, from connecting to the last body byte.
  std::chrono::milliseconds timeout{10'000};
  /// A larger body fails the request: memory stays bounded whatever the server sends.
  size_t max_body_bytes = size_t{8} << 20;
  /// Polled while the request runs (at least every 50 ms), on the calling thread; true abandons
  /// it within that time.
  std::function<bool()> should_abort;
};

struct HttpsResponse {
  long status = 0;
  std::string url;      // where the answer came from, after redirects
  HttpHeaders headers;  // of the final answer, names as sent
  std::string body;

  /// The first header called `name` (any letter case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

/// A failed request. Its message reads well after the kind in a log line.
class HttpsError : public std::runtime_error {
 public:
  enum class Kind {
    transport,  // name lookup, connection, TLS (certificate too), a broken answer, too many redirects
    timeout,    // the time limit passed
    status,     // the final answer's status is not 2xx (304 too); response() holds it
    too_large,  // the body exceeded max_body_bytes
    aborted,    // should_abort said so
  };

  HttpsError(Kind kind, std::string message, HttpsResponse response = {})
      : std::runtime_error(std::move(message)), kind_(kind), response_(std::move(response)) {}
  Kind kind() const noexcept { return kind_; }
  /// The answer's status, 0 when none arrived.
  long status() const noexcept { return response_.status; }
  const HttpsResponse& response() const noexcept { return response_; }

 private:
  Kind kind_;
  HttpsResponse response_;
};

/// Host name -> IPv4 address.
using AddressPins = std::map<std::string, std::string, std::less<>>;

/// A host name and the IPv4 address it is pinned to.
struct AddressPin {
  std::string_view host;
  std::string_view address;
};

/// The release-hosting service's raw-content and release-asset hosts, pinned to the build's
/// fixed address. Constant data with nothing to destroy: any thread may read it at any time, also
/// while the process exits.
std::span<const AddressPin> github_ips();

/// Makes HTTPS GET requests. A request to a pinned host (or redirected to one) connects to the
/// pinned address, still negotiating TLS with the host name and verifying the certificate
/// against it with the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured);
/// when that attempt fails before an answer's head arrived, the request is made once more with
/// ordinary name resolution and that outcome counts. Redirects are followed (https only, at most
/// 10). Stateless apart from its pins: any thread may call get() at any time.
class HttpsOpener {
 public:
  explicit HttpsOpener(AddressPins pins = {}) : pins_(std::move(pins)) {}

  /// The 2xx answer; throws HttpsError otherwise.
  HttpsResponse get(const HttpsRequest& request) const;

  const AddressPins& pins() const { return pins_; }

 private:
  AddressPins pins_;
};

/// An opener with a copy of github_ips() as its pins.
HttpsOpener build_github_opener();

/// Sets up libcurl (and through it OpenSSL) once per process. Requests do it themselves, but it
/// belongs on the thread that starts the others, before they run: libcurl's set-up is not
/// thread-safe, and state OpenSSL makes during it on a short-lived thread is never freed.
void init_https_client();

}  // namespace corvane
