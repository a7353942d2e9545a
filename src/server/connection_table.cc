// Connection phases and eviction by least progress from ordered lists; evictions are asked for
// outside the lock.
#include "server/connection_table.h"

namespace tessaly {
namespace {

// Kept in the waiting lists: those phases a connection waits in that no
// eviction has been asked of yet.
bool listed(ConnectionPhase p) {
  // An entry in one of these phases is linked in waiting_ and in its address's list, and enter()
  // keeps the two in step. kEvicting is left out, so a connection already asked to close cannot be
  // chosen a second time.
  return p == ConnectionPhase::kIdle || p == ConnectionPhase::kReadingHead ||
         p == ConnectionPhase::kSendingReply;
}

// Counted as evictions: those that will give their place back soon.
bool closes(ConnectionPhase p) {
  return p == ConnectionPhase::kEvicting || p == ConnectionPhase::kClosing;
}

}  // namespace

bool phaseWaits(ConnectionPhase phase) {
  return listed(phase) || phase == ConnectionPhase::kEvicting;
}

ConnectionTable::ConnectionTable(std::size_t maxConnections, std::size_t maxPerAddress,
                                 std::size_t idleFreeSlots)
    : max_(maxConnections), maxPerAddress_(maxPerAddress), idleFreeSlots_(idleFreeSlots) {}

ConnectionTable::~ConnectionTable() {
  MutexLock lock(mu_);
  // Unlinked before the entries go, as the lists' hooks check.
  waiting_.clear();
  idle_.clear();
  for (auto& [address, record] : perAddress_) record.waiting.clear();
}

// Entries join each list at its back, so the front is the one that has waited longest and no
// search is needed. Callers must handle nullptr, which means that no entry can be evicted.
template <typename List>
ConnectionTable::Entry* ConnectionTable::longestWaiting(List& list) {
  if (list.empty()) return nullptr;
  ++examined_;
  return &list.front();
}

// Each hook is tested by itself because membership differs: an entry reading a head is in the
// waiting lists but not in the idle one. iterator_to finds the position from the entry, so removal
// does not walk the list.
void ConnectionTable::unlink(Entry& e) {
  if (e.waiting_.is_linked()) waiting_.erase(waiting_.iterator_to(e));
  if (e.idle_.is_linked()) idle_.erase(idle_.iterator_to(e));
  if (e.addressWaiting_.is_linked()) {
    AddressWaitList& list = e.address_->second.waiting;
    list.erase(list.iterator_to(e));
  }
}

// Every phase change goes through here except the removal of an entry, which keeps evictions_ and
// the lists true to the phase. evictions_ moves only when closes() changes: kIdle to kEvicting
// adds one, kEvicting to kClosing leaves it, and kEvicting back to kBusy takes one off.
void ConnectionTable::enter(Entry& e, ConnectionPhase phase, bool keepPlace) {
  const ConnectionPhase was = e.phase_.load(std::memory_order_relaxed);
  if (closes(was) != closes(phase)) {
    if (closes(phase)) {
      ++evictions_;
    } else {
      --evictions_;
    }
  }
  // A place can only be kept by an entry that has one. A busy connection that starts on a head is
  // not linked, so it takes the other branch and joins at the back.
  if (keepPlace && e.waiting_.is_linked() && listed(phase)) {
    if (phase != ConnectionPhase::kIdle && e.idle_.is_linked()) idle_.erase(idle_.iterator_to(e));
  } else {
    // Unlinking first lets the same entry be pushed again, since a linked hook must not be
    // inserted twice. It also means that entering a waiting phase anew moves the entry to the
    // back.
    unlink(e);
    if (listed(phase)) {
      waiting_.push_back(e);
      e.address_->second.waiting.push_back(e);
    }
    if (phase == ConnectionPhase::kIdle) idle_.push_back(e);
  }
  // Pairs with the acquire load in Entry::phase(), which the connection calls without the lock.
  e.phase_.store(phase, std::memory_order_release);
}

// Only marks the victim and collects a reference; callers call evict() after releasing the lock,
// and the reference keeps the connection alive until then. If the connection is already being
// destroyed, lock() yields nothing, and the entry stays counted in evictions_ until remove().
void ConnectionTable::evictLocked(Entry& e, std::vector<std::shared_ptr<Evictable>>& out) {
  enter(e, ConnectionPhase::kEvicting);
  if (auto conn = e.conn_.lock()) out.push_back(std::move(conn));
}

ConnectionTable::Admission ConnectionTable::add(std::weak_ptr<Evictable> conn,
                                                const std::string& address, bool perAddressLimit) {
  Admission a;
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    auto record = perAddress_.try_emplace(address).first;
    Address& counted = record->second;
    // The victim stays counted until it is removed, so an address may exceed its limit for a
    // while: with a limit of 4 and one of 4 waiting, the count goes to 5 and returns to 4 when the
    // victim goes.
    if (perAddressLimit && maxPerAddress_ != 0 && counted.count >= maxPerAddress_) {
      Entry* victim = longestWaiting(counted.waiting);
      if (victim == nullptr) {
        if (counted.count == 0) perAddress_.erase(record);
        return a;
      }
      evictLocked(*victim, evict);
    }
    ++counted.count;
    a.admitted = true;
    a.handle = entries_.emplace(entries_.end());
    a.handle->conn_ = std::move(conn);
    // Elements of an unordered_map keep their address when it rehashes, so this pointer holds
    // until the record is erased, which happens only when its count reaches 0.
    a.handle->address_ = &*record;
  }
  for (auto& c : evict) c->evict();
  return a;
}

bool ConnectionTable::makeRoom() {
  std::vector<std::shared_ptr<Evictable>> evict;
  bool room = true;
  {
    MutexLock lock(mu_);
    if (entries_.size() < max_) {
      // Short of free places, an idle connection goes before the table fills.
      if (idleFreeSlots_ != 0 && max_ - entries_.size() + evictions_ < idleFreeSlots_) {
        if (Entry* victim = longestWaiting(idle_)) evictLocked(*victim, evict);
      }
    } else {
      room = false;
      // Set even when no connection waits; setIdle() or roomWhilePausedLocked() then makes the
      // room once one does.
      paused_ = true;
      if (Entry* victim = longestWaiting(waiting_)) evictLocked(*victim, evict);
    }
  }
  for (auto& c : evict) c->evict();
  return room;
}

bool ConnectionTable::evictWaitedLongest() {
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    Entry* victim = longestWaiting(waiting_);
    if (victim == nullptr) return false;
    evictLocked(*victim, evict);
  }
  for (auto& c : evict) c->evict();
  return true;
}

bool ConnectionTable::remove(Handle h) {
  MutexLock lock(mu_);
  Entry& e = *h;
  if (closes(e.phase_.load(std::memory_order_relaxed))) --evictions_;
  // Must come before the two erasures: unlink() reaches the address's list through address_, and
  // an entry must not be destroyed while linked.
  unlink(e);
  auto record = perAddress_.find(e.address_->first);
  if (record != perAddress_.end() && --record->second.count == 0) perAddress_.erase(record);
  entries_.erase(h);
  if (paused_ && entries_.size() < max_) {
    // Cleared here so that only one removal per pause tells its caller to resume accepting.
    paused_ = false;
    return true;
  }
  return false;
}

bool ConnectionTable::setIdle(Handle h) {
  MutexLock lock(mu_);
  // Checked under the lock that drain() holds while it empties the idle list, so a connection
  // either is on that list in time or is turned away here.
  if (draining_) return false;
  Entry& e = *h;
  const ConnectionPhase was = e.phase_.load(std::memory_order_relaxed);
  if (was == ConnectionPhase::kClosing) return false;
  // An eviction asked of this one is forgotten: it changed phase before the
  // eviction reached it, and so did not act on it.
  const std::size_t others = evictions_ - (was == ConnectionPhase::kEvicting ? 1 : 0);
  // If this entry is itself the only one kEvicting, evictions_ is 1 and others is 0, so it closes
  // here instead of cancelling the one eviction that would make room.
  if (paused_ && others == 0) {
    // A client waits and no eviction is on its way: this one makes room.
    enter(e, ConnectionPhase::kClosing);
    return false;
  }
  enter(e, ConnectionPhase::kIdle);
  return true;
}

void ConnectionTable::roomWhilePausedLocked(std::vector<std::shared_ptr<Evictable>>& out) {
  // Callers enter their new phase first, so the connection that has just begun to wait may itself
  // be the victim.
  if (!paused_ || evictions_ != 0) return;
  if (Entry* victim = longestWaiting(waiting_)) evictLocked(*victim, out);
}

void ConnectionTable::setSendingReply(Handle h) {
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    if (closes(h->phase_.load(std::memory_order_relaxed))) return;
    enter(*h, ConnectionPhase::kSendingReply);
    roomWhilePausedLocked(evict);
  }
  for (auto& c : evict) c->evict();
}

void ConnectionTable::setReadingHead(Handle h) {
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    // An eviction on its way stays so.
    if (closes(h->phase_.load(std::memory_order_relaxed))) return;
    enter(*h, ConnectionPhase::kReadingHead, /*keepPlace=*/true);
    roomWhilePausedLocked(evict);
  }
  for (auto& c : evict) c->evict();
}

void ConnectionTable::setBusy(Handle h) {
  MutexLock lock(mu_);
  // kClosing is final, but kEvicting is not: a request that arrived first wins, and enter() takes
  // the cancelled eviction off the count.
  if (h->phase_.load(std::memory_order_relaxed) == ConnectionPhase::kClosing) return;
  enter(*h, ConnectionPhase::kBusy);
}

void ConnectionTable::setClosing(Handle h) {
  MutexLock lock(mu_);
  enter(*h, ConnectionPhase::kClosing);
}

void ConnectionTable::beginStop() { stopping_ = true; }

void ConnectionTable::drain() {
  std::vector<std::shared_ptr<Evictable>> evict;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    draining_ = true;
    // Each eviction takes its entry off the idle list.
    while (!idle_.empty()) evictLocked(idle_.front(), evict);
  }
  for (auto& c : evict) c->evict();
}

bool ConnectionTable::draining() const { return draining_.load(); }

std::size_t ConnectionTable::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

std::size_t ConnectionTable::entriesExamined() const {
  MutexLock lock(mu_);
  return examined_;
}

}  // namespace tessaly
