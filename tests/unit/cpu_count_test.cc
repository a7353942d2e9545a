// The processor count follows the affinity mask, as taskset and container CPU limits set it.
#include "base/cpu_count.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(UsableCores, FollowsTheAffinityMaskOfTheCallingThread) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&all)));

  // A thread narrowed to one processor (affinity is per thread) sees one.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usableCores();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace tessaly
