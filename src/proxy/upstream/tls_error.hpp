#pragma once

#include <stdexcept>

namespace corvane {

/// The TLS layer failed (handshake, certificate, record). Carries OpenSSL's reason text.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane
