#include "tray/owned_threads.hpp"

namespace corvane::tray {

OwnedThreads::~OwnedThreads() {
  stop_and_join_all();
}

void OwnedThreads::start(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(mutex_);
  entries_.remove_if([](const Entry& entry) { return entry.done.load(); });
  Entry& entry = entries_.emplace_back();
  entry.thread = std::jthread([&entry, work = std::move(work)](std::stop_token stop) {
    work(std::move(stop));
    entry.done = true;
  });
}

size_t OwnedThreads::running() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const Entry& entry : entries_) count += entry.done ? 0 : 1;
  return count;
}

void OwnedThreads::join_all() {
  // Joined outside the lock, and again until none is left: a thread may start others meanwhile.
  while (true) {
    std::list<Entry> joining;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) return;
      joining.splice(joining.end(), entries_);
    }
    for (Entry& entry : joining)
      if (entry.thread.joinable()) entry.thread.join();
  }
}

void OwnedThreads::stop_and_join_all() {
  {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) entry.thread.request_stop();
  }
  join_all();
}

}  // namespace corvane::tray
