// Per-client limits in the real binary: 429 with Retry-After, recovery, clients told apart directly
// and behind a trusted proxy.
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;

// One request from loopback address `from`, with an X-Forwarded-For when
// `forwarded` is given.
HttpReply fromAddress(std::uint16_t port, const char* from, const std::string& method,
                      const std::string& target, const char* forwarded = nullptr,
                      const std::string& body = "") {
  // On Linux every address starting with 127 is loopback, so one machine can play several clients
  // by connecting from different ones.
  HttpConnection c(port, from);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (forwarded != nullptr) req += std::string("X-Forwarded-For: ") + forwarded + "\r\n";
  // Sent for an empty body too, so that the server knows where the request ends.
  if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // A failed connection or send gives a default-constructed reply instead of ending the test here.
  if (!c.connected() || !c.send(req)) return {};
  return c.readReply();
}

// Each test has a service of its own, and so fresh buckets. Within a test the buckets live on from
// one request to the next, which the expected statuses depend on.
class ClientLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    folder_.dir().write("images/leopard/a.jpg", greyJpegFile(24, 20));
    folder_.dir().write("images/cat/b.jpg", greyJpegFile(24, 20));
    adminPort_ = testing::freePort();
  }
  void start(const std::string& settings) {
    // The settings are pasted behind a comma, so `settings` must be at least one JSON member with
    // no comma in front.
    folder_.addSettings(R"("uuidSource":"internal","adminPort":")" + std::to_string(adminPort_) +
                        "\"," + settings);
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  // Statuses of `n` captcha requests, as text: "200 200 429".
  std::string captchas(int n, const char* from, const char* forwarded = nullptr) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += (i ? " " : "") +
             std::to_string(fromAddress(folder_.port(), from, "GET", "/captcha", forwarded).status);
    }
    return out;
  }
  // The refusals the metrics count for `route`.
  std::string refusals(const std::string& route) {
    std::string text = httpGet(adminPort_, "/metrics").body;
    std::smatch m;
    // The braces are escaped because they are special in a regular expression. The group takes the
    // value up to the next white space, and "none" tells a missing series from one at 0.
    std::regex line("tessaly_client_limit_refusals_total\\{route=\"" + route + "\"\\} (\\S+)");
    return std::regex_search(text, m, line) ? m[1].str() : "none";
  }

  ServiceFolder folder_;
  std::uint16_t adminPort_ = 0;
  std::unique_ptr<testing::ServiceProcess> service_;
};

TEST_F(
    ClientLimits,
    EachClientGetsItsLimitThen429WithRetryAfterAndTheForwardedAddressCountsOnlyFromATrustedProxy) {
  start(R"("captchasPerMinute":"2","answersPerMinute":"3","trustedProxies":"127.0.0.1")");
  struct Case {
    const char* what;
    const char* from;
    const char* forwarded;
    const char* statuses;
  };
  const Case cases[] = {
      {"a client gets its two, then 429", "127.0.0.2", nullptr, "200 200 429"},
      {"an untrusted peer's forwarded address is ignored", "127.0.0.2", "198.51.100.1", "429"},
      {"another client has its own bucket", "127.0.0.3", nullptr, "200 200 429"},
      {"behind the trusted proxy, the forwarded client counts", "127.0.0.1", "198.51.100.1",
       "200 200 429"},
      {"and each forwarded client apart", "127.0.0.1", "6.6.6.6, 198.51.100.2", "200 200 429"},
      {"a forged entry before the real one changes nothing", "127.0.0.1", "7.7.7.7, 198.51.100.2",
       "429"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each status takes three characters and a space, except that the last has no space: "200 200
    // 429" is 11 long, and (11 + 1) / 4 gives 3 requests.
    int n = static_cast<int>((std::string(c.statuses).size() + 1) / 4);
    EXPECT_EQ(captchas(n, c.from, c.forwarded), c.statuses);
  }
  HttpReply refused = fromAddress(folder_.port(), "127.0.0.2", "GET", "/captcha");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests\n");
  // Two a minute: a token every 30 seconds, most of which is still to come.
  int retry = std::stoi(headerOr(refused, "Retry-After"));
  // The lower bound leaves about five seconds for the requests made since this client's bucket
  // began to refill.
  EXPECT_GE(retry, 25);
  EXPECT_LE(retry, 30);
  // Answers have a bucket of their own: three, whatever the captchas did.
  std::string answers;
  // An answer that names no captcha still gets 200 and uses up a token, so an empty object is
  // enough to reach the limit.
  for (int i = 0; i < 4; ++i) {
    answers +=
        std::to_string(
            fromAddress(folder_.port(), "127.0.0.2", "POST", "/answer", nullptr, "{}").status) +
        " ";
  }
  EXPECT_EQ(answers, "200 200 200 429 ");
  // Each of the six cases ends in one 429, and the request made for `refused` adds the seventh.
  EXPECT_EQ(refusals("GetCaptcha"), "7");
  EXPECT_EQ(refusals("AnswerCaptcha"), "1");
  EXPECT_EQ(httpGet(folder_.port(), "/").status, 200) << "other routes are not limited";
  EXPECT_EQ(httpGet(folder_.port(), "/pow-worker.js").status, 404) << "no work, no search script";
}

TEST_F(ClientLimits, ARefusedClientIsServedAgainOnceItsRetryAfterHasPassed) {
  // 60 a minute: a token back every second.
  start(R"("captchasPerMinute":"60")");
  HttpReply r;
  int served = 0;
  // Tokens come back while the loop runs, so more than 60 requests may be served before the first
  // 429. The cap of 200 keeps the loop finite if no refusal ever comes.
  for (int i = 0; i < 200; ++i) {
    r = fromAddress(folder_.port(), "127.0.0.4", "GET", "/captcha");
    if (r.status != 200) break;
    ++served;
  }
  ASSERT_EQ(r.status, 429);
  EXPECT_GE(served, 60) << "a whole minute's worth comes first";
  // The next token is at most a second away, and the header gives whole seconds, so a part of a
  // second has to show as 1, not 0.
  EXPECT_EQ(headerOr(r, "Retry-After"), "1");
  // Served again within a little more than the second Retry-After names.
  int status = 0;
  // Tries again every 100 ms, sleeping six seconds at most in all. The refused tries in between
  // must not put off the refill, or 200 would never come.
  for (int i = 0; i < 60 && status != 200; ++i) {
    status = fromAddress(folder_.port(), "127.0.0.4", "GET", "/captcha").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace tessaly
