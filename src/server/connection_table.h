// The server's record of its open connections: each one's phase, counts per client address, the
// order of waiting, eviction.
#ifndef TESSALY_SERVER_CONNECTION_TABLE_H_
#define TESSALY_SERVER_CONNECTION_TABLE_H_

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "base/mutex.h"

namespace tessaly {

// What the table can ask of a connection it records.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Closes the connection if it still waits (for a request, for the rest of
  // a request's head, or for its client to take a reply); callable from any
  // thread, acts later on the connection's own side.
  virtual void evict() = 0;
};

// Where a connection is, as the table records it. Only the table changes
// it, when the connection asks (or, for kEvicting, when another connection
// needs the room).
enum class ConnectionPhase {
  // A request is under way (its body is read or its handler runs), or the
  // connection is new: asked to close before it can act on an eviction, it
  // would not close, and one more than the limit would stay open.
  kBusy,
  // Waits for the first byte of a request, its first or a later one.
  kIdle,
  // Has part of a request's head, no request under way.
  kReadingHead,
  // Its reply is formed and only waits for the client to take it.
  kSendingReply,
  // Was asked to close while it waited; the request is on its way to the
  // connection's side, which may have moved on meanwhile.
  kEvicting,
  // Closes for good: it acted on an eviction, or was told to close instead
  // of waiting idle, and frees its place when it goes.
  kClosing,
};

// Whether a connection in `phase` waits on nothing but its client: the
// waiting phases, and an eviction that has not reached it yet.
bool phaseWaits(ConnectionPhase phase);

// Thread-safe. A connection "waits" while nothing but its client holds it
// up: it is idle, reads a request's head, or has a reply whose handler is
// done and that only waits for the client to take it. Only waiting
// connections are evicted, the one that has waited longest (made the least
// progress) first: a head sent a byte at a time keeps the place its
// connection took when it began to wait, so slow heads cannot crowd out
// quick ones, nor replies nobody reads. When the table is full
// and a client waits to be accepted, accepting pauses and the connection
// that has waited longest is evicted; when none waits, the first to become
// idle closes instead. The removal that makes room resumes accepting.
//
// Waiting connections are kept in lists in the order in which each began to
// wait (all of them, the idle ones, and each address's), so that whom to
// evict is always a list's front: no choice looks at more than one entry.
class ConnectionTable {
  using Hook = boost::intrusive::list_member_hook<>;
  struct Address;

 public:
  class Entry {
   public:
    ConnectionPhase phase() const { return phase_.load(std::memory_order_acquire); }

   private:
    friend class ConnectionTable;
    std::weak_ptr<Evictable> conn_;
    // The address's record, which lives while it counts this entry.
    std::pair<const std::string, Address>* address_ = nullptr;
    // Written under the table's lock, read by the connection without it.
    std::atomic<ConnectionPhase> phase_{ConnectionPhase::kBusy};
    Hook waiting_;         // in the table's waiting list while it waits
    Hook idle_;            // in the table's idle list while idle
    Hook addressWaiting_;  // in its address's waiting list while it waits
  };
  using Handle = std::list<Entry>::iterator;

  // `maxPerAddress` 0: no limit per address. While fewer than
  // `idleFreeSlots` places are free (counting those that evictions on their
  // way will free), each admission also evicts the connection that has
  // waited idle longest; 0: connections are evicted only when the table is
  // full.
  ConnectionTable(std::size_t maxConnections, std::size_t maxPerAddress,
                  std::size_t idleFreeSlots = 0);
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  struct Admission {
    bool admitted = false;  // false: the address is at its limit with none waiting
    Handle handle{};
  };
  // Called before accepting: true when there is room for one more. Otherwise
  // pauses accepting, evicts the connection that has waited longest and
  // returns false; the removal that makes room returns true.
  bool makeRoom();
  // Records a new connection from `address`, kBusy until setIdle. When the
  // address is at its limit, evicts the address's connection that has
  // waited longest to make room, or refuses the new one when none of them
  // waits. With `perAddressLimit` false (a trusted proxy, which carries
  // many clients) the address is counted but never held to its limit.
  Admission add(std::weak_ptr<Evictable> conn, const std::string& address,
                bool perAddressLimit = true);
  // Evicts the connection that has waited longest, to free its descriptor;
  // false when none waits.
  bool evictWaitedLongest();
  // Forgets a connection; true when accepting should resume.
  bool remove(Handle h);
  // kIdle: the connection waits for a request and has none of it yet.
  // Returns false while accepting is paused or once draining: the
  // connection is then to close instead of waiting (kClosing when paused).
  bool setIdle(Handle h);
  // kReadingHead: part of a request's head but no request under way (one
  // that came right after the last). A connection already waiting keeps
  // its place in the order, and an eviction on its way stays so. While
  // accepting is paused with no eviction on its way, this and
  // setSendingReply evict the connection that has waited longest.
  void setReadingHead(Handle h);
  // kBusy: the connection has a whole request head, a request is under way.
  void setBusy(Handle h);
  // kSendingReply: the connection's reply is formed and waits for the client.
  void setSendingReply(Handle h);
  // kClosing: the connection acted on an eviction and goes.
  void setClosing(Handle h);
  // The server is stopping: from now on every reply ends its connection,
  // while idle connections still wait for a request until drain.
  void beginStop();
  // From now on no connection waits idle; evicts the idle ones (not those
  // reading a head: what reached the server is answered). Implies beginStop.
  void drain();
  bool draining() const;
  // Set by beginStop or drain, for whoever forms a reply.
  const std::atomic<bool>& stoppingFlag() const { return stopping_; }
  std::size_t size() const;
  // For tests: the entries looked at, since construction, to choose whom
  // to evict.
  std::size_t entriesExamined() const;

 private:
  using WaitList =
      boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, Hook, &Entry::waiting_>>;
  using IdleList =
      boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, Hook, &Entry::idle_>>;
  using AddressWaitList =
      boost::intrusive::list<Entry,
                             boost::intrusive::member_hook<Entry, Hook, &Entry::addressWaiting_>>;
  struct Address {
    std::size_t count = 0;
    AddressWaitList waiting;  // this address's waiting entries, longest waiting first
  };

  // The front of `list`, counted as looked at; nullptr when it is empty.
  template <typename List>
  Entry* longestWaiting(List& list) REQUIRES(mu_);
  // Moves `e` to `phase`, at the back of the waiting lists when that phase
  // waits (and `keepPlace` does not hold it where it is), out of them otherwise.
  void enter(Entry& e, ConnectionPhase phase, bool keepPlace = false) REQUIRES(mu_);
  void evictLocked(Entry& e, std::vector<std::shared_ptr<Evictable>>& out) REQUIRES(mu_);
  // While accepting is paused with no eviction on its way (the table filled
  // when none of its connections waited), evicts the one that has waited
  // longest, so that a connection that starts waiting again makes room for
  // the client at the door: no close would otherwise resume accepting.
  void roomWhilePausedLocked(std::vector<std::shared_ptr<Evictable>>& out) REQUIRES(mu_);
  // Out of every waiting list.
  void unlink(Entry& e) REQUIRES(mu_);

  const std::size_t max_;
  const std::size_t maxPerAddress_;
  const std::size_t idleFreeSlots_;
  mutable Mutex mu_;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Address> perAddress_ GUARDED_BY(mu_);
  WaitList waiting_ GUARDED_BY(mu_);  // every waiting entry, longest waiting first
  IdleList idle_ GUARDED_BY(mu_);     // the idle ones, longest idle first
  // Entries kEvicting or kClosing: asked to close, or closing, not yet gone.
  std::size_t evictions_ GUARDED_BY(mu_) = 0;
  std::size_t examined_ GUARDED_BY(mu_) = 0;
  bool paused_ GUARDED_BY(mu_) = false;
  std::atomic<bool> draining_{false};  // written under mu_, read without it
  std::atomic<bool> stopping_{false};
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_CONNECTION_TABLE_H_
