// Stopping the real binary with SIGTERM and SIGINT: requests under way finish, then status 0.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFolder;
using testing::ServiceProcess;

const std::string kBody = R"({"captchaid":"no-such-captcha","selection":[1,0,1,0,0,0]})";

// An answer whose header the service has read, as its interim reply shows;
// the body is still to be sent.
std::unique_ptr<HttpConnection> answerUnderWay(std::uint16_t port) {
  auto conn = std::make_unique<HttpConnection>(port);
  EXPECT_TRUE(
      conn->send("POST /answer HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(kBody.size()) + "\r\n\r\n"));
  EXPECT_EQ(conn->readReply().status, 100);
  return conn;
}

// Waits until the port refuses connections; false when it still accepts after `timeout`.
bool waitRefused(std::uint16_t port, std::chrono::milliseconds timeout = 5s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (!testing::portAccepts(port)) return true;
  }
  return false;
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    folder_.dir().write("images/cats/a.png", "x");
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  ServiceFolder folder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Stop, ARequestUnderWayWhenSigtermArrivesGetsItsWholeReplyAndNewConnectionsAreRefused) {
  auto conn = answerUnderWay(folder_.port());
  service_->sendSignal(SIGTERM);
  EXPECT_TRUE(waitRefused(folder_.port())) << "still accepting after the signal";
  ASSERT_TRUE(conn->send(kBody));
  HttpReply reply = conn->readReply(false, 10s);
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body, "false\n");
  const std::string* connection = reply.header("Connection");
  EXPECT_TRUE(connection != nullptr && *connection == "close") << reply.raw;
  EXPECT_TRUE(conn->closedByPeer());
  EXPECT_EQ(service_->waitExit(15s), 0);
  EXPECT_NE(service_->stdoutText().find(" server stopped\n"), std::string::npos)
      << service_->stdoutText();
  EXPECT_NE(service_->logFileText().find(" server stopped\n"), std::string::npos);
}

TEST_F(Stop, ASecondSignalStopsAtOnceWithoutWaitingForTheRequestUnderWay) {
  auto conn = answerUnderWay(folder_.port());
  service_->sendSignal(SIGTERM);
  ASSERT_TRUE(waitRefused(folder_.port()));
  auto second = std::chrono::steady_clock::now();
  service_->sendSignal(SIGINT);
  EXPECT_EQ(service_->waitExit(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - second, 5s) << "waited for the request under way";
  EXPECT_NE(service_->stdoutText().find(" server stopped\n"), std::string::npos)
      << service_->stdoutText();
  EXPECT_EQ(conn->readReply(false, 5s).status, 0);
}

TEST_F(Stop, AnIdleServiceStopsAtOnceOnSigintAndClosesItsKeptConnections) {
  HttpConnection kept(folder_.port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(kept.readReply().body, "ask for images in /r\n");
  auto sent = std::chrono::steady_clock::now();
  service_->sendSignal(SIGINT);
  EXPECT_EQ(service_->waitExit(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_TRUE(kept.closedByPeer());
  EXPECT_NE(service_->stdoutText().find(" server stopped\n"), std::string::npos)
      << service_->stdoutText();
}

// How many requests of one run got no whole reply, and what the run came to.
struct StopRun {
  int sent = 0;
  int unanswered = 0;
  std::string firstMissing;  // the request of the first one, for the report
  int exitStatus = -1;
  std::string setUp;  // what went wrong before the signal, if anything
};

// examples/serverConfig.json, the configuration users copy, on `port`.
std::string exampleConfiguration(std::uint16_t port) {
  std::string text;
  Error err = readWholeFile(std::string(TESSALY_SOURCE_DIR) + "/examples/serverConfig.json", text);
  EXPECT_FALSE(err) << err.text();
  const std::string shipped = "\"serverPort\": \"8080\"";
  const std::size_t at = text.find(shipped);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) {
    text.replace(at, shipped.size(), "\"serverPort\": \"" + std::to_string(port) + "\"");
  }
  return text;
}

// Starts the service (under the example configuration when
// `asShipped`), opens `kept` connections and has each served once,
// then sends a request on each of them and on `newcomers` fresh
// connections, which the service may not have accepted yet, and sends
// SIGTERM at once: every one of those requests reached the service before
// the signal. A mix of requests the I/O threads answer, answers that need
// the store and captchas that write to it.
StopRun stopWhileRequestsArrive(int kept, int newcomers, bool asShipped = false) {
  StopRun run;
  // The free port a folder picks may be taken by another program before
  // the service binds it; with a run per round that is tried again.
  std::unique_ptr<ServiceFolder> folder;
  std::unique_ptr<ServiceProcess> service;
  for (int attempt = 0; attempt < 3 && !service; ++attempt) {
    folder = std::make_unique<ServiceFolder>();
    folder->dir().write("images/cats/a.png", "x");
    if (asShipped) folder->dir().write("serverConfig.json", exampleConfiguration(folder->port()));
    service = folder->startAndWait();
  }
  if (!service) {
    run.setUp = "the service did not come up";
    return run;
  }
  const std::string answer =
      "POST /answer HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody.size()) +
      "\r\n\r\n" + kBody;
  const std::string requests[] = {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", answer,
                                  "GET /captcha HTTP/1.1\r\nHost: t\r\n\r\n"};
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < kept; ++i) {
    auto conn = std::make_unique<HttpConnection>(folder->port());
    if (!conn->send(requests[0]) || conn->readReply().status != 200) {
      run.setUp = "connection " + std::to_string(i) + " was not served before the signal";
      return run;
    }
    conns.push_back(std::move(conn));
  }
  for (int i = 0; i < newcomers; ++i)
    conns.push_back(std::make_unique<HttpConnection>(folder->port()));
  std::vector<const std::string*> sent;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    sent.push_back(&requests[i % 3]);
    if (conns[i]->send(*sent.back())) ++run.sent;
  }
  service->sendSignal(SIGTERM);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i]->readReply(false, 15s).status != 0) continue;
    if (run.unanswered++ == 0) run.firstMissing = sent[i]->substr(0, sent[i]->find('\r'));
  }
  run.exitStatus = service->waitExit(20s);
  return run;
}

// Rounds of stopWhileRequestsArrive; none may leave a request without a reply.
void stopRounds(int rounds, bool asShipped) {
  // The suite sends 100 requests a round; TESSALY_STOP_FULL=1 sends 200.
  const bool full = std::getenv("TESSALY_STOP_FULL") != nullptr;
  const int kKept = full ? 150 : 75, kNewcomers = full ? 50 : 25;
  int unanswered = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StopRun run = stopWhileRequestsArrive(kKept, kNewcomers, asShipped);
    ASSERT_EQ(run.setUp, "");
    EXPECT_EQ(run.sent, kKept + kNewcomers);
    EXPECT_EQ(run.unanswered, 0) << "first without a reply: " << run.firstMissing;
    EXPECT_EQ(run.exitStatus, 0);
    unanswered += run.unanswered;
  }
  EXPECT_EQ(unanswered, 0) << "in " << rounds << " rounds";
}

TEST(StopRounds, EveryRequestSentBeforeSigtermGetsAWholeReplyRoundAfterRound) {
  TESSALY_REQUIRE_MONGO();
  stopRounds(20, false);
}

// The same under the configuration users copy: the access log, rate
// limits, proof of work and a trusted proxy on loopback.
TEST(StopRounds, EveryRequestSentBeforeSigtermGetsAWholeReplyUnderTheExampleConfiguration) {
  TESSALY_REQUIRE_MONGO();
  // TESSALY_STOP_FULL=1 runs as many rounds as the plain configuration.
  stopRounds(std::getenv("TESSALY_STOP_FULL") != nullptr ? 20 : 5, true);
}

}  // namespace
}  // namespace tessaly
