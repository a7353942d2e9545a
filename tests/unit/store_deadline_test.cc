// The store on a database that stops answering: every operation ends with
// an error within the socket limit, however many callers there are.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/mongo_store.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSocketLimit{1000};
// The most an operation may take: a wait for a connection, then one try
// (finding the server or one exchange, each within the limit), and a little
// for the driver's own steps.
constexpr milliseconds kBound = kSocketLimit + kMaxPooledConnectionWait + milliseconds(250);

// A store reached through a proxy that the test can freeze, with a pool of
// two connections.
class FrozenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    const std::string address = testing::testMongoAddress();
    const auto colon = address.rfind(':');
    proxy_ = std::make_unique<testing::TcpProxy>(
        static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ASSERT_NE(proxy_->port(), 0);
    const MongoTimeouts timeouts{.serverSelection = kSocketLimit,
                                 .connect = kSocketLimit,
                                 .socket = kSocketLimit,
                                 .poolSize = 2};
    const std::string via = "127.0.0.1:" + std::to_string(proxy_->port());
    ASSERT_FALSE(MongoStore::connect(MongoConfig{via, testing::uniqueDatabaseName("frozen")},
                                     timeouts, store_));
    Document doc;
    doc.elements.emplace_back("id", Value::Text("warm"));
    ASSERT_FALSE(store_->insert("things", {doc}));  // the pool's first connection is open
  }
  void TearDown() override {
    if (proxy_) proxy_->thaw();
  }

  // How long each of `callers` simultaneous look-ups took, and its error.
  struct Call {
    milliseconds took{0};
    Error err;
  };
  std::vector<Call> findAtOnce(int callers) {
    std::vector<Call> calls(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([this, &calls, i] {
        const auto start = Clock::now();
        Document out;
        calls[i].err = store_->findOne("things", "id", "warm", out);
        calls[i].took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      });
    }
    for (std::thread& t : threads) t.join();
    return calls;
  }

  std::unique_ptr<testing::TcpProxy> proxy_;
  std::unique_ptr<MongoStore> store_;
};

// Six callers on the pool's two connections: those that find none free do
// not queue behind those that wait on the frozen database, and no caller's
// try is repeated; each gets its error within the bound.
TEST_F(FrozenStore, ConcurrentCallersEachGetTheirErrorWithinTheBound) {
  proxy_->freeze();
  const std::vector<Call> calls = findAtOnce(6);
  int waitedForConnection = 0;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.err.text());
    EXPECT_TRUE(c.err);
    EXPECT_LE(c.took, kBound);
    if (c.err.text() == "find in things: no database connection free within 500 ms") {
      ++waitedForConnection;
    }
  }
  EXPECT_GE(waitedForConnection, 1) << "six callers on two connections";
}

}  // namespace
}  // namespace tessaly
