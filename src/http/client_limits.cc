// Two levels of token buckets, client and network, both needing a token for a request to pass.
#include "http/client_limits.h"

#include <algorithm>

#include "http/client_address.h"
#include "server/plain_reply.h"

namespace tessaly {

// Decides per request whether a client, and the network it belongs to, may spend a token. judge
// asks both levels for their wait under one lock and takes from them only when neither asks the
// request to wait. limitedHandler puts that verdict in front of a route's handler and turns a
// positive wait into a 429 reply.
RateLimiter::RateLimiter(int perMinute, std::size_t maxClients, Clock now, int networkFactor)
    : now_(std::move(now)),
      clients_(std::max(1, perMinute), maxClients),
      networks_(networkFactor > 0
                    ? std::make_unique<TokenBuckets>(
                          static_cast<double>(std::max(1, perMinute)) * networkFactor, maxClients)
                    : nullptr) {}

RateLimiter::~RateLimiter() = default;

LimitVerdict RateLimiter::judge(std::string_view clientAddress) {
  const std::string group = clientGroup(clientAddress);
  const std::string network = networks_ ? networkGroup(clientAddress) : std::string();
  // One reading of the clock serves both levels, so the waits and the takes below refer to the
  // same instant.
  const std::chrono::steady_clock::time_point now = now_();
  MutexLock lock(mu_);
  LimitVerdict v;
  v.wait = clients_.wait(group, now);
  if (networks_) {
    int networkWait = networks_->wait(network, now);
    v.network = networkWait > 0;
    // The longer wait counts, since both buckets must hold a token: waits of 2 and 5 seconds give
    // 5.
    v.wait = std::max(v.wait, networkWait);
  }
  if (v.wait > 0) {
    // Nothing is taken from either: a refused request costs its client
    // nothing it could have spent, and keeps its buckets recent.
    clients_.touch(group);
    if (networks_) networks_->touch(network);
    return v;
  }
  // The lock has been held since both waits came out as 0, so no other request can have spent
  // these tokens in between.
  clients_.take(group, now);
  if (networks_) networks_->take(network, now);
  return v;
}

std::size_t RateLimiter::clients() const {
  MutexLock lock(mu_);
  return clients_.size();
}

std::size_t RateLimiter::networks() const {
  MutexLock lock(mu_);
  return networks_ ? networks_->size() : 0;
}

Handler limitedHandler(RateLimiter* limiter, std::string route, Metrics& metrics, Handler inner) {
  if (limiter == nullptr) return inner;
  // The limiter and the metrics are captured by address and must outlive the handler, which owns
  // its route and inner.
  return [limiter, route = std::move(route), &metrics, inner = std::move(inner)](ResponseWriter& w,
                                                                                 Request& r) {
    if (LimitVerdict v = limiter->judge(r.clientAddress); v.wait > 0) {
      metrics.countLimited(route);
      if (v.network) metrics.countNetworkLimited(route);
      w.header().set("Retry-After", std::to_string(v.wait));
      return plainReply(w, 429, "too many requests\n");
    }
    inner(w, r);
  };
}

}  // namespace tessaly
