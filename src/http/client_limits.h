// Per-client request limits: a token bucket per client address and per network, and the handler
// that answers 429 past them.
#ifndef TESSALY_HTTP_CLIENT_LIMITS_H_
#define TESSALY_HTTP_CLIENT_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "http/token_buckets.h"
#include "metrics/metrics.h"
#include "server/handler.h"

namespace tessaly {

// Buckets kept per level (clients, networks). When more are needed the one
// closest to full is forgotten (TokenBuckets), which hands its owner a full
// one: a bucket untouched for a minute is full anyway, and a drained bucket
// outlasts any flood of fresh addresses.
inline constexpr std::size_t kMaxLimitedClients = 100000;

// Whether a request may go on, and if not, for how long and by which level.
struct LimitVerdict {
  int wait = 0;          // whole seconds until both buckets hold a token; 0: taken
  bool network = false;  // the network's bucket was empty (the client's may be too)
};

// Thread-safe. Each client group (clientGroup: an IPv4 address, an IPv6
// /64) has a bucket of `perMinute` tokens, refilled at `perMinute` a
// minute; a request takes one. With a `networkFactor` of at least 1, each
// network (networkGroup: an IPv4 /24, an IPv6 /48) has a bucket of
// `networkFactor` times as many, shared by its clients, and a request takes
// one of each: many addresses of one network together get no more than
// the network's budget.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `perMinute` of at least 1; `networkFactor` 0 for no network level.
  explicit RateLimiter(int perMinute, std::size_t maxClients = kMaxLimitedClients,
                       Clock now = std::chrono::steady_clock::now, int networkFactor = 0);
  ~RateLimiter();

  // Takes a token of the bucket of `clientAddress`'s group and of its
  // network's: 0 when both had one; otherwise none is taken and the
  // result is the whole seconds until both have one (at least 1), for
  // Retry-After.
  int take(std::string_view clientAddress) { return judge(clientAddress).wait; }
  // The same, saying also whether the network's bucket refused.
  LimitVerdict judge(std::string_view clientAddress);

  std::size_t clients() const;
  std::size_t networks() const;

 private:
  Clock now_;
  mutable Mutex mu_;
  TokenBuckets clients_ GUARDED_BY(mu_);
  // None without a network level; the pointer never changes, its buckets are guarded.
  const std::unique_ptr<TokenBuckets> networks_ PT_GUARDED_BY(mu_);
};

// `inner` behind `limiter`: a request past its client's or its network's
// limit is answered 429 "too many requests" with Retry-After and counted
// for `route` in `metrics` (and counted apart when its network's bucket
// was empty); the others reach `inner`. With no limiter, `inner` itself.
Handler limitedHandler(RateLimiter* limiter, std::string route, Metrics& metrics, Handler inner);

}  // namespace tessaly

#endif  // TESSALY_HTTP_CLIENT_LIMITS_H_
