// Stopping the real binary with SIGTERM and SIGINT: requests under way finish, then status 0.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessaly
