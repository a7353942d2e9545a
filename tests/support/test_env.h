// What the test run provides: the database address and the built binary.
#ifndef TESSALY_TESTS_SUPPORT_TEST_ENV_H_
#define TESSALY_TESTS_SUPPORT_TEST_ENV_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaly::testing {

// host:port of the test database server (TESSALY_TEST_MONGO), or "" when
// none was started.
std::string testMongoAddress();

// A database name no other test uses.
std::string uniqueDatabaseName(const std::string& stem);

// A loopback TCP port that nothing listens on right now, below the range
// of ports the system gives connecting sockets where it can be.
std::uint16_t freePort();

// Raises this process's soft descriptor limit to at least `wanted`; false
// when the hard limit is lower.
bool allowDescriptors(std::size_t wanted);

}  // namespace tessaly::testing

// Skips the test when no test database is running.
#define TESSALY_REQUIRE_MONGO()                                                      \
  do {                                                                               \
    if (::tessaly::testing::testMongoAddress().empty())                              \
      GTEST_SKIP() << "TESSALY_TEST_MONGO is not set: run the suite via its script"; \
  } while (0)

#endif  // TESSALY_TESTS_SUPPORT_TEST_ENV_H_
