// The running share of prompt waits that found a request, and when it says to wait.
#include "server/prompt_waits.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

struct Case {
  const char* name;
  // What earlier calls met, one letter each: 'h' a wait that found the
  // request, 'm' one that did not, 'f' a request found without waiting.
  std::string history;
  int waitsOf32;  // how many of the next 32 calls say to wait
};

void check(const Case& c) {
  PromptWaits waits;
  for (char outcome : c.history) {
    if (outcome == 'f') {
      waits.foundWithoutWaiting();
    } else {
      waits.waited(outcome == 'h');
    }
  }
  int said = 0;
  for (int i = 0; i < 32; ++i) said += waits.shouldWait() ? 1 : 0;
  EXPECT_EQ(said, c.waitsOf32);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PromptWaits, WaitWhileWaitsPayAndProbeOnceInSixteenWhileTheyDoNot) {
  const Case cases[] = {
      {"nothing met yet: waits, as for clients that send at once", "", 32},
      {"every wait found its request", repeat("h", 40), 32},
      {"a run of waits for nothing: one probe in 16", repeat("m", 40), 2},
      {"one wait in two found a request", repeat("hm", 20), 32},
      {"one wait in eight found a request", repeat("hmmmmmmm", 8), 2},
      {"one miss after a run of hits", repeat("h", 40) + "m", 32},
      {"requests already there bring the waits back", repeat("m", 40) + "fff", 32},
      {"a few misses after a long run of hits: still worth it", repeat("h", 40) + "mmmmmmmm", 32},
      {"one hit after a long run of misses is not yet a quarter", repeat("m", 40) + "h", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
