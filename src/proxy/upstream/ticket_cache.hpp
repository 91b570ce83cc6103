// Tickets for resuming TLS sessions, kept per thread (a connection is used on the thread that
// opened it, and its tickets arrive there), keyed by server name and address.
//
// Resuming saves more than the handshake's signature and certificate checks: the server sends
// no certificate, and every connection resumed from one verified session shares that session's
// parsed certificate chain instead of holding a copy of its own, several KiB each, for as long
// as it lives. A server that declines the ticket gets a full, verified handshake as before.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "upstream/ssl_handles.hpp"

namespace corvane {

/// Holds a bounded number of tickets per key and a bounded number of keys. Not thread-safe:
/// each thread has its own (`ticket_cache()`).
class TicketCache {
 public:
  /// The newest ticket for `key` that can still be used, or nothing. Spent and expired tickets
  /// met on the way are dropped.
  SslSessionHandle take(const std::string& key);
  /// Keeps `ticket` for `key`. Each ticket is offered once, as servers expect of clients. A full
  /// key drops its oldest ticket; a new key beyond the limit drops the first key's tickets.
  void put(const std::string& key, SslSessionHandle ticket);

  // A connection uses one ticket and servers send one or two on each. A client opens several
  // connections to one server at once (a Telegram app a handful per DC, the pool four more, a
  // burst of sessions dozens): those beyond the tickets at hand do full handshakes and keep a
  // certificate chain of their own each, about 5 KiB. A ticket costs about 1 KiB (the chain is
  // shared), so the cache holds at most 512 KiB.
  static constexpr size_t MAX_PER_KEY = 32;
  static constexpr size_t MAX_KEYS = 16;

 private:
  std::map<std::string, std::vector<SslSessionHandle>> entries_;
};

/// This thread's cache.
TicketCache& ticket_cache();

}  // namespace corvane
