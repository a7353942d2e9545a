// Connection counting and eviction by least progress; evictions are asked for outside the lock.
#include "http/connection_table.h"

namespace tessaly {

// Keeps an entry per open connection and picks which one to close when a limit is hit. The state
// setters decide whether an entry may be picked, and numbers drawn from clock_ order the entries
// by when they began to wait. Evictions are marked and counted under mu_, while evict() itself is
// called after the lock is released. An entry leaves only through remove, which also ends a pause
// begun by makeRoom and after which its handle must not be used.
ConnectionTable::Handle ConnectionTable::waitedLongest(const std::string* address) {
  Handle best = entries_.end();
  for (Handle it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->waiting || it->evicting || (address != nullptr && it->address != *address)) continue;
    if (best == entries_.end() || it->waitingSince < best->waitingSince) best = it;
  }
  return best;
}

void ConnectionTable::evictLocked(Handle h, std::vector<std::shared_ptr<Evictable>>& out) {
  // Counted once per entry: drain may ask a connection that is already being evicted again, and
  // remove lowers the count by one only.
  if (!h->evicting) ++evictions_;
  h->evicting = true;
  if (auto conn = h->conn.lock()) out.push_back(std::move(conn));
}

ConnectionTable::Admission ConnectionTable::add(std::weak_ptr<Evictable> conn,
                                                const std::string& address, bool perAddressLimit) {
  Admission a;
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    std::size_t& count = perAddress_[address];
    if (perAddressLimit && maxPerAddress_ != 0 && count >= maxPerAddress_) {
      Handle victim = waitedLongest(&address);
      if (victim == entries_.end()) {
        if (count == 0) perAddress_.erase(address);
        return a;
      }
      // The victim stays counted until its own remove, so the address can pass its limit for a
      // while: at a limit of 2 the count goes to 3, then back to 2.
      evictLocked(victim, evict);
    }
    ++count;
    a.admitted = true;
    Entry entry;
    entry.conn = std::move(conn);
    entry.address = address;
    a.handle = entries_.insert(entries_.end(), std::move(entry));
  }
  // Without mu_ held, an evict() that calls back into the table cannot block on its own thread's
  // lock.
  for (auto& c : evict) c->evict();
  return a;
}

bool ConnectionTable::makeRoom() {
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    if (entries_.size() < max_) return true;
    // Set even when no victim is found, so that the next connection to become idle gives up its
    // place in setIdle.
    paused_ = true;
    Handle victim = waitedLongest(nullptr);
    if (victim != entries_.end()) evictLocked(victim, evict);
  }
  for (auto& c : evict) c->evict();
  return false;
}

bool ConnectionTable::evictWaitedLongest() {
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    Handle victim = waitedLongest(nullptr);
    if (victim == entries_.end()) return false;
    evictLocked(victim, evict);
  }
  for (auto& c : evict) c->evict();
  return true;
}

bool ConnectionTable::remove(Handle h) {
  MutexLock lock(mu_);
  if (h->evicting) --evictions_;
  auto it = perAddress_.find(h->address);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  entries_.erase(h);
  // Clearing paused_ here makes just one removal per pause report that accepting should resume.
  if (paused_ && entries_.size() < max_) {
    paused_ = false;
    return true;
  }
  return false;
}

void ConnectionTable::clearEvictionLocked(Handle h) {
  if (!h->evicting) return;
  // The connection changed state before the eviction reached it, and so
  // did not act on it.
  h->evicting = false;
  --evictions_;
}

bool ConnectionTable::setIdle(Handle h) {
  MutexLock lock(mu_);
  if (draining_) return false;
  clearEvictionLocked(h);
  // With an eviction still pending, room is already on its way, and this connection may idle
  // although accepting is paused.
  if (paused_ && evictions_ == 0) {
    // A client waits and no eviction is on its way: this one makes room.
    h->evicting = true;
    ++evictions_;
    return false;
  }
  h->idle = true;
  h->waiting = true;
  h->waitingSince = clock_++;
  return true;
}

void ConnectionTable::setSendingReply(Handle h) {
  MutexLock lock(mu_);
  h->idle = false;
  h->waiting = true;
  h->waitingSince = clock_++;
}

void ConnectionTable::setReadingHead(Handle h) {
  MutexLock lock(mu_);
  h->idle = false;
  // Only a connection that was busy draws a new number: one idle since 5 still has 5 after its
  // first byte.
  if (!h->waiting) h->waitingSince = clock_++;
  h->waiting = true;
}

void ConnectionTable::setBusy(Handle h) {
  MutexLock lock(mu_);
  clearEvictionLocked(h);
  h->idle = false;
  h->waiting = false;
}

void ConnectionTable::beginStop() { stopping_ = true; }

void ConnectionTable::drain() {
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Set under the lock that setIdle takes, so an idle connection is either found by the loop
    // below or turned away by setIdle afterwards.
    draining_ = true;
    for (Handle it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->idle) evictLocked(it, evict);
    }
  }
  for (auto& c : evict) c->evict();
}

bool ConnectionTable::draining() const { return draining_.load(); }

std::size_t ConnectionTable::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace tessaly
