// Per-client limits: a bucket's tokens and refill, /64 grouping, the bounded table, and the 429
// reply.
#include "http/client_limits.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_metrics.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

using std::chrono::seconds;

// Time moves only when a test changes now, so waits can be checked to the second. The function
// that clock() returns points back at this object, which therefore has to stay in place and
// outlive the limiter; the tests declare it first.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RateLimiter::Clock clock() {
    return [this] { return now; };
  }
};

// take() returns 0 when the request may pass, and otherwise the whole seconds until a token is
// back. At 3 a minute a token takes 20 seconds: after 5 the wait is 15, and after 15 more the
// request passes.
TEST(RateLimiter, AllowsAMinutesWorthThenRefusesUntilATokenIsBack) {
  FakeClock t;
  RateLimiter limiter(3, kMaxLimitedClients, t.clock());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.take("192.0.2.1"), 0) << i;
  EXPECT_EQ(limiter.take("192.0.2.1"), 20) << "a token every 20 s at 3 a minute";
  t.now += seconds(5);
  EXPECT_EQ(limiter.take("192.0.2.1"), 15) << "a refused request takes nothing";
  t.now += seconds(15);
  EXPECT_EQ(limiter.take("192.0.2.1"), 0) << "recovered";
  EXPECT_EQ(limiter.take("192.0.2.1"), 20);
  // A long pause fills the bucket, never beyond a minute's worth.
  t.now += seconds(3600);
  // An hour would bring 180 tokens at this rate, but only 3 are there and the fourth take is
  // refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.take("192.0.2.1"), 0) << i;
  EXPECT_GT(limiter.take("192.0.2.1"), 0);
}

TEST(RateLimiter, CountsEachIPv4AddressAndEachIPv6Slash64Apart) {
  FakeClock t;
  // With one token and a clock that stands still, a second take from the same bucket is refused,
  // so each row tells whether its client shares a bucket with an earlier row. The order of the
  // rows matters.
  RateLimiter limiter(1, kMaxLimitedClients, t.clock());
  struct Case {
    const char* client;
    bool allowed;
  };
  const Case cases[] = {
      {"192.0.2.1", true},
      {"192.0.2.1", false},
      {"192.0.2.2", true},
      {"[2001:db8:0:1::1]", true},
      {"[2001:db8:0:1:ffff::2]", false},  // the same /64
      {"[2001:db8:0:2::1]", true},
      {"[::ffff:192.0.2.2]", false},  // 192.0.2.2 again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(limiter.take(c.client) == 0, c.allowed);
  }
}

TEST(RateLimiter, KeepsABoundedNumberOfBucketsDroppingTheLeastRecentlyUsed) {
  FakeClock t;
  RateLimiter limiter(1, 3, t.clock());
  EXPECT_EQ(limiter.take("10.0.0.1"), 0);
  EXPECT_EQ(limiter.take("10.0.0.2"), 0);
  EXPECT_EQ(limiter.take("10.0.0.3"), 0);
  // Even a refused take counts as use.
  EXPECT_GT(limiter.take("10.0.0.1"), 0);  // 10.0.0.1 is now the most recent
  EXPECT_EQ(limiter.take("10.0.0.4"), 0);  // drops 10.0.0.2's bucket
  EXPECT_EQ(limiter.clients(), 3u);
  EXPECT_GT(limiter.take("10.0.0.1"), 0) << "a recently used bucket stays";
  // Its token was spent at the start, so passing now shows that the old bucket is gone.
  EXPECT_EQ(limiter.take("10.0.0.2"), 0) << "a dropped bucket starts full";
  EXPECT_EQ(limiter.clients(), 3u);
}

TEST(RateLimiter, ConcurrentTakesHandOutExactlyTheBucketsTokens) {
  FakeClock t;  // still: nothing is refilled meanwhile
  // Eight threads ask 100 times each, 800 takes for 50 tokens, so a token handed out twice or lost
  // would change the sum.
  RateLimiter limiter(50, kMaxLimitedClients, t.clock());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&limiter, &allowed, i] {
      for (int k = 0; k < 100; ++k) {
        // Adds 1 for a take that passed and 0 for a refused one, in one atomic step.
        allowed += limiter.take("192.0.2.1") == 0;
        // The number differs for each thread and round, so 800 other clients come by.
        limiter.take("10.0.0." + std::to_string(i * 100 + k));  // churns the table
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 50);
}

TEST(RateLimiter, AnswersPastTheLimit429WithRetryAfterAndCountsTheRoute) {
  FakeClock t;
  RateLimiter limiter(2, kMaxLimitedClients, t.clock());
  testing::RecordingMetrics metrics;
  int served = 0;
  Handler h =
      limitedHandler(&limiter, "GetCaptcha", metrics, [&served](ResponseWriter& w, Request&) {
        ++served;
        w.write("ok\n");
      });
  // Each call has a fresh request and writer; only the limiter, the metrics and served carry over.
  auto call = [&h](const char* client) {
    Request r;
    r.clientAddress = client;
    RecordingWriter w;
    h(w, r);
    return w;
  };
  EXPECT_EQ(call("192.0.2.1").status(), 200);
  EXPECT_EQ(call("192.0.2.1").status(), 200);
  RecordingWriter refused = call("192.0.2.1");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.body(), "too many requests\n");
  ASSERT_NE(refused.sent().get("Retry-After"), nullptr);
  // Two a minute makes a token every 30 seconds, and the clock has not moved since the second one
  // went.
  EXPECT_EQ(*refused.sent().get("Retry-After"), "30");
  // The refused request did not reach the handler.
  EXPECT_EQ(served, 2);
  // Only the refusal is recorded, under the route name given to limitedHandler.
  EXPECT_EQ(metrics.events(), std::vector<std::string>{"limited GetCaptcha"});
  EXPECT_EQ(call("192.0.2.9").status(), 200) << "another client has its own bucket";
  t.now += seconds(30);
  EXPECT_EQ(call("192.0.2.1").status(), 200) << "recovered";
  // No limiter: the handler itself.
  int plain = 0;
  // A null limiter means no limit: all ten requests get through, though they carry no client
  // address.
  Handler open = limitedHandler(nullptr, "GetCaptcha", metrics,
                                [&plain](ResponseWriter&, Request&) { ++plain; });
  for (int i = 0; i < 10; ++i) {
    Request r;
    RecordingWriter w;
    open(w, r);
  }
  EXPECT_EQ(plain, 10);
}

}  // namespace
}  // namespace tessaly
