// Owning handles for OpenSSL's objects: each is freed with its own function when the handle
// lets go of it.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>

namespace corvane {

/// Frees with `Free`, OpenSSL's free function for the object's type.
template <auto Free>
struct FreedBy {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using SslHandle = std::unique_ptr<SSL, FreedBy<SSL_free>>;
using SslSessionHandle = std::unique_ptr<SSL_SESSION, FreedBy<SSL_SESSION_free>>;
using BioHandle = std::unique_ptr<BIO, FreedBy<BIO_free>>;

}  // namespace corvane
