// The failure table: whom it forgets when full, so that a flood cannot push out a failing client.
#include "captcha/failure_table.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using Clock = std::chrono::steady_clock;

void noteWrong(FailureTable& t, const std::string& client, int n, Clock::time_point at) {
  for (int i = 0; i < n; ++i) t.note(client, false, at);
}

TEST(FailureTable, AFullTableForgetsCalmClientsBeforeFailingOnes) {
  const Clock::time_point t0{};
  FailureTable table(4);
  noteWrong(table, "bad", 8, t0);
  ASSERT_TRUE(table.failing("bad", t0));
  // One wrong answer short of failing: whether it is remembered shows at
  // its next wrong answer.
  noteWrong(table, "almost", 7, t0);
  for (int i = 0; i < 100; ++i) table.note("fresh-" + std::to_string(i), true, t0);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_TRUE(table.failing("bad", t0)) << "a flood of fresh clients pushed it out";
  noteWrong(table, "almost", 1, t0);
  EXPECT_FALSE(table.failing("almost", t0)) << "a calm client is forgotten like any other";
}

TEST(FailureTable, WhenEveryClientFailsTheLeastRecentlySeenGoes) {
  const Clock::time_point t0{};
  FailureTable table(2);
  noteWrong(table, "first", 8, t0);
  noteWrong(table, "second", 8, t0);
  noteWrong(table, "first", 1, t0);  // seen again: "second" is now the oldest
  noteWrong(table, "third", 8, t0);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.failing("first", t0));
  EXPECT_FALSE(table.failing("second", t0));
  EXPECT_TRUE(table.failing("third", t0));
}

TEST(FailureTable, AFailingClientWhoseFailuresFadedGoesBeforeACalmOne) {
  const Clock::time_point t0{};
  const Clock::time_point later = t0 + 4 * kFailureHalfLife;
  FailureTable table(2);
  noteWrong(table, "old", 8, t0);
  noteWrong(table, "almost", 7, later);
  table.note("new", true, later);
  noteWrong(table, "almost", 1, later);
  EXPECT_TRUE(table.failing("almost", later)) << "kept, with its seven wrong answers";
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace tessaly
