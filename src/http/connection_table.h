// The server's record of its open connections: counts per client address, progress order, eviction.
#ifndef TESSALY_HTTP_CONNECTION_TABLE_H_
#define TESSALY_HTTP_CONNECTION_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

// Thread-safe. A connection "waits" while nothing but its client holds it
// up: it waits for the first byte of a request (its first or a later one:
// it is idle), reads the request's head, or has a reply whose handler is
// done and that only waits for the client to take it. Only waiting
// connections are evicted, the one that has waited longest (made the least
// progress) first: a head sent a byte at a time keeps the place its
// connection took when it began to wait, so slow heads cannot crowd out
// quick ones, nor replies nobody reads. When the table is full
// and a client waits to be accepted, accepting pauses and the connection
// that has waited longest is evicted; when none waits, the first to become
// idle closes instead. The removal that makes room resumes accepting.
class ConnectionTable {
 public:
  struct Entry {
    std::weak_ptr<Evictable> conn;
    std::string address;
    // Busy until the connection itself says it waits for a request, which a
    // new one does once it can act on an eviction: asked before that, it
    // would not close, and one more than the limit would stay open.
    bool waiting = false;
    bool idle = false;               // waiting, with no byte of the request yet
    bool evicting = false;           // asked to close, not yet gone
    std::uint64_t waitingSince = 0;  // order in which connections began to wait
  };
  using Handle = std::list<Entry>::iterator;

  // `maxPerAddress` 0: no limit per address.
  ConnectionTable(std::size_t maxConnections, std::size_t maxPerAddress)
      : max_(maxConnections), maxPerAddress_(maxPerAddress) {}

  struct Admission {
    bool admitted = false;  // false: the address is at its limit with none waiting
    Handle handle{};
  };
  // Called before accepting: true when there is room for one more. Otherwise
  // pauses accepting, evicts the connection that has waited longest and
  // returns false; the removal that makes room returns true.
  bool makeRoom();
  // Records a new connection from `address`, busy until setIdle. When the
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
  // The connection is idle: it waits for a request and has none of it yet.
  // Returns false while accepting is paused or once draining: the
  // connection is then to close instead of waiting.
  bool setIdle(Handle h);
  // The connection has part of a request's head but no request under way
  // (one that came right after the last). A connection already waiting
  // keeps its place in the order.
  void setReadingHead(Handle h);
  // The connection has a whole request head: a request is under way.
  void setBusy(Handle h);
  // The connection's reply is formed and waits for the client to take it.
  void setSendingReply(Handle h);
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

 private:
  // The entry that has waited longest, not being evicted, of `address`
  // when given; entries_.end() when none.
  Handle waitedLongest(const std::string* address) REQUIRES(mu_);
  void evictLocked(Handle h, std::vector<std::shared_ptr<Evictable>>& out) REQUIRES(mu_);
  // Forgets an eviction the connection did not act on.
  void clearEvictionLocked(Handle h) REQUIRES(mu_);

  const std::size_t max_;
  const std::size_t maxPerAddress_;
  mutable Mutex mu_;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> perAddress_ GUARDED_BY(mu_);
  std::uint64_t clock_ GUARDED_BY(mu_) = 0;
  std::size_t evictions_ GUARDED_BY(mu_) = 0;  // entries asked to close, not yet gone
  bool paused_ GUARDED_BY(mu_) = false;
  std::atomic<bool> draining_{false};  // written under mu_, read without it
  std::atomic<bool> stopping_{false};
};

}  // namespace tessaly

#endif  // TESSALY_HTTP_CONNECTION_TABLE_H_
