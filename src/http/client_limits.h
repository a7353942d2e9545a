// Per-client request limits: a token bucket per client address, and the handler that answers 429
// past it.
#ifndef TESSALY_HTTP_CLIENT_LIMITS_H_
#define TESSALY_HTTP_CLIENT_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/bounded_lru.h"
#include "base/mutex.h"
#include "metrics/metrics.h"
#include "server/handler.h"

namespace tessaly {

// Clients whose buckets are kept; past it the least recently seen bucket is
// dropped, which hands that client a full one. A bucket untouched for a
// minute is full anyway, so only more than this many clients active within
// one minute lose anything.
inline constexpr std::size_t kMaxLimitedClients = 100000;

// Thread-safe. Each client group (clientGroup: an IPv4 address, an IPv6
// /64) has a bucket of `perMinute` tokens, refilled at `perMinute` a
// minute; a request takes one.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `perMinute` of at least 1.
  explicit RateLimiter(int perMinute, std::size_t maxClients = kMaxLimitedClients,
                       Clock now = std::chrono::steady_clock::now);

  // Takes a token of the bucket of `clientAddress`'s group: 0 when there
  // was one; otherwise none is taken and the result is the whole seconds
  // until one is back (at least 1), for Retry-After.
  int take(std::string_view clientAddress);

  std::size_t clients() const;

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at{};
  };
  const double capacity_;
  const double perSecond_;
  Clock now_;
  mutable Mutex mu_;
  BoundedLru<Bucket> buckets_ GUARDED_BY(mu_);
};

// `inner` behind `limiter`: a request past its client's limit is answered
// 429 "too many requests" with Retry-After and counted for `route` in
// `metrics`; the others reach `inner`. With no limiter, `inner` itself.
Handler limitedHandler(RateLimiter* limiter, std::string route, Metrics& metrics, Handler inner);

}  // namespace tessaly

#endif  // TESSALY_HTTP_CLIENT_LIMITS_H_
