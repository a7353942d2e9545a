// Signalling a child's process group: never this process's own group, never every process.
#include "adapters/process.h"

#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

std::atomic<int> received{0};

// A leader of 0 names this process's own group and 1 (as -1) every process
// it may signal: both are refused and no signal goes out. A harmless signal
// that this process catches shows whether one did.
TEST(SignalGroup, RefusesTheLeadersThatWouldNameThisGroupOrEveryProcess) {
  struct sigaction catcher {
  }, before{};
  catcher.sa_handler = [](int) { ++received; };
  ASSERT_EQ(::sigaction(SIGUSR2, &catcher, &before), 0);
  struct Case {
    const char* name;
    Pid leader;
    const char* want;
  };
  const Case cases[] = {
      {"the null pid", Pid(), "refusing to signal the process group of pid 0"},
      {"pid 0", Pid(0), "refusing to signal the process group of pid 0"},
      {"a negative pid", Pid(-4), "refusing to signal the process group of pid 0"},
      {"pid 1", Pid(1), "refusing to signal the process group of pid 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signalGroup(c.leader, SIGUSR2).text(), c.want);
  }
  EXPECT_EQ(received.load(), 0) << "a signal reached this process's group";
  ::sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace
}  // namespace tessaly
