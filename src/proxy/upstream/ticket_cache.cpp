#include "upstream/ticket_cache.hpp"

#include <ctime>

namespace corvane {

SslSessionHandle TicketCache::take(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  SslSessionHandle found;
  auto& tickets = it->second;
  const time_t now = time(nullptr);
  while (!found && !tickets.empty()) {
    SslSessionHandle ticket = std::move(tickets.back());
    tickets.pop_back();
    if (SSL_SESSION_is_resumable(ticket.get()) &&
        SSL_SESSION_get_time(ticket.get()) + SSL_SESSION_get_timeout(ticket.get()) > now)
      found = std::move(ticket);
  }
  if (tickets.empty()) entries_.erase(it);
  return found;
}

void TicketCache::put(const std::string& key, SslSessionHandle ticket) {
  if (!entries_.contains(key) && entries_.size() >= MAX_KEYS) entries_.erase(entries_.begin());
  auto& tickets = entries_[key];
  if (tickets.size() >= MAX_PER_KEY) tickets.erase(tickets.begin());
  tickets.push_back(std::move(ticket));
}

TicketCache& ticket_cache() {
  thread_local TicketCache cache;
  return cache;
}

}  // namespace corvane
