// Token buckets refilled by the time since a client's last request, kept for a bounded number of
// clients.
#include "http/client_limits.h"

#include <cmath>

#include "http/client_address.h"
#include "server/plain_reply.h"

namespace tessaly {

RateLimiter::RateLimiter(int perMinute, std::size_t maxClients, Clock now)
    : capacity_(perMinute < 1 ? 1 : perMinute),
      perSecond_(capacity_ / 60.0),
      now_(std::move(now)),
      buckets_(maxClients) {}

int RateLimiter::take(std::string_view clientAddress) {
  std::string group = clientGroup(clientAddress);
  std::chrono::steady_clock::time_point now = now_();
  MutexLock lock(mu_);
  Bucket& b = buckets_.touch(group, Bucket{capacity_, now});
  if (now > b.at) {
    b.tokens = std::min(capacity_,
                        b.tokens + std::chrono::duration<double>(now - b.at).count() * perSecond_);
  }
  b.at = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  return std::max(1, static_cast<int>(std::ceil((1 - b.tokens) / perSecond_)));
}

std::size_t RateLimiter::clients() const {
  MutexLock lock(mu_);
  return buckets_.size();
}

Handler limitedHandler(RateLimiter* limiter, std::string route, Metrics& metrics, Handler inner) {
  if (limiter == nullptr) return inner;
  return [limiter, route = std::move(route), &metrics, inner = std::move(inner)](ResponseWriter& w,
                                                                                 Request& r) {
    if (int wait = limiter->take(r.clientAddress); wait > 0) {
      metrics.countLimited(route);
      w.header().set("Retry-After", std::to_string(wait));
      return plainReply(w, 429, "too many requests\n");
    }
    inner(w, r);
  };
}

}  // namespace tessaly
