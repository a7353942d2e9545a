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

// Drives RateLimiter with a clock moved by hand, so tokens come back only when a test says so, and
// checks which requests pass. take() gives 0 for an allowed request and otherwise the seconds to
// wait; judge() also tells whether the network's bucket was the reason. With a network factor, a
// request needs a token from both its client's bucket and its network's, which holds the factor
// times the client's budget. limitedHandler turns a refusal into a 429 reply and counts it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RateLimiter::Clock clock() {
    // The function reads this object each time it is called, so the FakeClock must stay in place
    // and outlive the limiter. The tests declare it first for that reason.
    return [this] { return now; };
  }
};

TEST(RateLimiter, AllowsAMinutesWorthThenRefusesUntilATokenIsBack) {
  FakeClock t;
  RateLimiter limiter(3, kMaxLimitedClients, t.clock());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.take("192.0.2.1"), 0) << i;
  EXPECT_EQ(limiter.take("192.0.2.1"), 20) << "a token every 20 s at 3 a minute";
  // A quarter of the 20 seconds has passed, so 15 remain. Had the refusal cost a token, the wait
  // would be longer.
  t.now += seconds(5);
  EXPECT_EQ(limiter.take("192.0.2.1"), 15) << "a refused request takes nothing";
  t.now += seconds(15);
  EXPECT_EQ(limiter.take("192.0.2.1"), 0) << "recovered";
  // The one token that came back has just been spent, and the wait is a full 20 seconds again.
  EXPECT_EQ(limiter.take("192.0.2.1"), 20);
  // A long pause fills the bucket, never beyond a minute's worth.
  t.now += seconds(3600);
  // An hour at 3 a minute would be 180 tokens; only 3 may be there.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.take("192.0.2.1"), 0) << i;
  EXPECT_GT(limiter.take("192.0.2.1"), 0);
}

TEST(RateLimiter, CountsEachIPv4AddressAndEachIPv6Slash64Apart) {
  FakeClock t;
  RateLimiter limiter(1, kMaxLimitedClients, t.clock());
  struct Case {
    const char* client;
    bool allowed;
  };
  // With one token each and the clock standing still, a row is refused exactly when an earlier row
  // used the same bucket, so the order of the rows matters.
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
  // Room for three buckets, so the fourth client forces one out. All are equally empty while the
  // clock stands still, which leaves recent use to decide.
  RateLimiter limiter(1, 3, t.clock());
  EXPECT_EQ(limiter.take("10.0.0.1"), 0);
  EXPECT_EQ(limiter.take("10.0.0.2"), 0);
  EXPECT_EQ(limiter.take("10.0.0.3"), 0);
  EXPECT_GT(limiter.take("10.0.0.1"), 0);  // 10.0.0.1 is now the most recent
  EXPECT_EQ(limiter.take("10.0.0.4"), 0);  // drops 10.0.0.2's bucket
  EXPECT_EQ(limiter.clients(), 3u);
  EXPECT_GT(limiter.take("10.0.0.1"), 0) << "a recently used bucket stays";
  EXPECT_EQ(limiter.take("10.0.0.2"), 0) << "a dropped bucket starts full";
  EXPECT_EQ(limiter.clients(), 3u);
}

TEST(RateLimiter, ConcurrentTakesHandOutExactlyTheBucketsTokens) {
  FakeClock t;  // still: nothing is refilled meanwhile
  // Eight threads ask 800 times for 50 tokens, so they compete both for the last tokens and for
  // the table.
  RateLimiter limiter(50, kMaxLimitedClients, t.clock());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&limiter, &allowed, i] {
      for (int k = 0; k < 100; ++k) {
        allowed += limiter.take("192.0.2.1") == 0;
        // i * 100 + k differs for every thread and round, so each call brings a new key and
        // changes the table while the shared bucket is in use.
        limiter.take("10.0.0." + std::to_string(i * 100 + k));  // churns the table
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // More than 50 would mean a token was spent twice or the bucket was dropped and refilled; fewer
  // would mean tokens were lost.
  EXPECT_EQ(allowed.load(), 50);
}

// A client holding a /24 (or a /48) takes a fresh address for each
// request: the client buckets alone let 256 addresses take 256 buckets'
// worth; the network's bucket holds them to the network's.
TEST(RateLimiter, AddressesOfOneNetworkShareItsBudgetAndOtherNetworksKeepTheirs) {
  struct Case {
    const char* what;
    int networkFactor;
    std::string (*address)(int i);
    int want;  // of 256 addresses x 3 requests
  };
  // The clock stands still, so the totals are plain budgets: 256 addresses x 2 tokens = 512, and
  // one network 2 x 8 = 16. In the last row each network sees one address, whose 2 tokens run out
  // long before the network's 16.
  const Case cases[] = {
      {"no network level: every address its own", 0,
       [](int i) { return "198.51.100." + std::to_string(i); }, 512},
      {"256 addresses of one /24", 8, [](int i) { return "198.51.100." + std::to_string(i); }, 16},
      {"256 /64s of one /48", 8, [](int i) { return "[2001:db8:7:" + std::to_string(i) + "::1]"; },
       16},
      {"256 /24s", 8, [](int i) { return "10.0." + std::to_string(i) + ".1"; }, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock t;
    RateLimiter limiter(2, kMaxLimitedClients, t.clock(), c.networkFactor);
    int allowed = 0;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 256; ++i) allowed += limiter.take(c.address(i)) == 0;
    }
    EXPECT_EQ(allowed, c.want);
    EXPECT_EQ(limiter.take("203.0.113.1"), 0) << "another network is served";
  }
}

TEST(RateLimiter, RetryAfterIsTheLongerWaitOfTheClientAndItsNetwork) {
  FakeClock t;
  // Clients: 2 a minute (a token every 30 s); networks: 4 a minute (every 15 s).
  RateLimiter limiter(2, kMaxLimitedClients, t.clock(), 2);
  EXPECT_EQ(limiter.take("192.0.2.1"), 0);
  EXPECT_EQ(limiter.take("192.0.2.1"), 0);
  // The two requests used up the client's 2 tokens but only 2 of the network's 4, so the client's
  // 30 seconds are the longer wait.
  EXPECT_EQ(limiter.judge("192.0.2.1").wait, 30) << "the client's bucket is the empty one";
  EXPECT_FALSE(limiter.judge("192.0.2.1").network);
  EXPECT_EQ(limiter.take("192.0.2.2"), 0);
  EXPECT_EQ(limiter.take("192.0.2.2"), 0);
  LimitVerdict v = limiter.judge("192.0.2.3");
  EXPECT_EQ(v.wait, 15) << "a fresh client of a spent network waits for the network";
  EXPECT_TRUE(v.network);
  t.now += seconds(15);
  EXPECT_EQ(limiter.judge("192.0.2.1").wait, 15) << "both empty: the client's 30 s, 15 s later";
  EXPECT_EQ(limiter.take("192.0.2.3"), 0) << "a refused request took nothing from its client";
  v = limiter.judge("192.0.2.1");
  // Client and network now both need 15 more seconds, and at a tie the verdict names the network.
  EXPECT_EQ(v.wait, 15) << "both empty: the longer wait";
  EXPECT_TRUE(v.network);
}

// An attacker's drained bucket is forgotten, and so made full again, only
// if fresh addresses push it out of the table. With plain least-recently-
// used order 100,000 fresh addresses did; the bucket furthest from full is
// now the last to go.
TEST(RateLimiter, AFloodOfFreshAddressesElsewhereLeavesADrainedBucketDrained) {
  struct Case {
    const char* what;
    int networkFactor;
    int drainers;         // addresses 192.0.2.1, .2, ... that spend the budget
    const char* sibling;  // refused after the flood
  };
  // In the second row 200 addresses send 5 requests each, well under their own 60, but together
  // they exceed the network's 60 x 8 = 480. Address .250 sends nothing before it is tried, so only
  // the network can refuse it.
  const Case cases[] = {
      {"a client", 0, 1, "192.0.2.1"},
      {"a network", 8, 200, "192.0.2.250"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock t;
    RateLimiter limiter(60, kMaxLimitedClients, t.clock(), c.networkFactor);
    for (int i = 0; i < 1000; ++i) limiter.take("192.0.2." + std::to_string(1 + i % c.drainers));
    ASSERT_GT(limiter.take(c.sibling), 0);
    // 200,000 fresh addresses, each of a network of its own: 20.0.0.1,
    // 20.0.1.1, ... 23.13.63.1.
    for (int i = 0; i < 200000; ++i) {
      const std::string fresh = std::to_string(20 + (i >> 16)) + "." +
                                std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff) +
                                ".1";
      // Asserted, so that a failure ends the test at once and does not repeat for the remaining
      // addresses.
      ASSERT_EQ(limiter.take(fresh), 0) << fresh;
    }
    EXPECT_GT(limiter.take(c.sibling), 0) << "still refused";
    EXPECT_LE(limiter.clients(), kMaxLimitedClients);
    EXPECT_LE(limiter.networks(), kMaxLimitedClients);
    // At 60 a minute a token returns each second, so this is ample. It shows that the refusal
    // above came from a spent budget and was not permanent.
    t.now += seconds(61);
    EXPECT_EQ(limiter.take(c.sibling), 0) << "served once the minute has refilled it";
  }
}

TEST(RateLimiter, ConcurrentTakesFromOneNetworkHandOutExactlyItsTokens) {
  FakeClock t;
  // Each thread's own address has 50; their /24 has 100 for all of them.
  RateLimiter limiter(50, kMaxLimitedClients, t.clock(), 2);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&limiter, &allowed, i] {
      for (int k = 0; k < 100; ++k) {
        allowed += limiter.take("192.0.2." + std::to_string(i)) == 0;
        // Each address lies in a /24 of its own, so client and network buckets are both being
        // added while the shared network is counted.
        limiter.take("10." + std::to_string(i) + "." + std::to_string(k) + ".1");  // churns
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The eight addresses could spend 8 x 50 = 400 between them; their network's 2 x 50 is the bound
  // that holds.
  EXPECT_EQ(allowed.load(), 100);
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
  // At 2 a minute a token takes 30 seconds to return.
  EXPECT_EQ(*refused.sent().get("Retry-After"), "30");
  // The refused request must not reach the wrapped handler.
  EXPECT_EQ(served, 2);
  EXPECT_EQ(metrics.events(), std::vector<std::string>{"limited GetCaptcha"});
  EXPECT_EQ(call("192.0.2.9").status(), 200) << "another client has its own bucket";
  t.now += seconds(30);
  EXPECT_EQ(call("192.0.2.1").status(), 200) << "recovered";
  // No limiter: the handler itself.
  int plain = 0;
  Handler open = limitedHandler(nullptr, "GetCaptcha", metrics,
                                [&plain](ResponseWriter&, Request&) { ++plain; });
  // Ten requests without a client address all get through, as there is no limiter to ask.
  for (int i = 0; i < 10; ++i) {
    Request r;
    RecordingWriter w;
    open(w, r);
  }
  EXPECT_EQ(plain, 10);
}

TEST(RateLimiter, ARefusalByTheNetworkIsCountedApart) {
  FakeClock t;
  RateLimiter limiter(1, kMaxLimitedClients, t.clock(), 2);
  testing::RecordingMetrics metrics;
  Handler h = limitedHandler(&limiter, "AnswerCaptcha", metrics,
                             [](ResponseWriter& w, Request&) { w.write("ok\n"); });
  std::vector<int> statuses;
  // Traced with 1 token a client and 2 for the network: .1 passes, .1 is refused by its own
  // bucket, .2 takes the network's second token, and .3 is refused by the network with its own
  // bucket still full. The second request must not cost the network anything, or .2 would fail
  // too.
  for (const char* client : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    Request r;
    r.clientAddress = client;
    RecordingWriter w;
    h(w, r);
    statuses.push_back(w.status());
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 429, 200, 429}));
  // Two refusals give three events: a refusal by the network is counted among all refusals and
  // once more under its own name.
  EXPECT_EQ(metrics.events(),
            (std::vector<std::string>{"limited AnswerCaptcha", "limited AnswerCaptcha",
                                      "network limited AnswerCaptcha"}));
}

}  // namespace
}  // namespace tessaly
