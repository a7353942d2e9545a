// Per-client limits in the real binary: 429 with Retry-After, recovery, clients told apart directly
// and behind a trusted proxy.
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;

constexpr const char* kSecret = "limits-test-site-secret";

// A verification of `captchaId` with `secret`.
std::string verifyBody(const std::string& captchaId, const std::string& secret) {
  return R"({"captchaid":")" + captchaId + R"(","secret":")" + secret + R"("})";
}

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

class ClientLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    folder_.dir().write("images/leopard/a.jpg", greyJpegFile(24, 20));
    folder_.dir().write("images/cat/b.jpg", greyJpegFile(24, 20));
    adminPort_ = testing::freePort();
  }
  void start(const std::string& settings) {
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
    return sample("tessaly_client_limit_refusals_total\\{route=\"" + route + "\"\\}");
  }
  // The value of the series `pattern` (a regular expression) in the metrics.
  std::string sample(const std::string& pattern) {
    std::string text = httpGet(adminPort_, "/metrics").body;
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern + " (\\S+)")) ? m[1].str() : "none";
  }
  std::string verifications(const char* result) {
    return sample(std::string("tessaly_verifications_total\\{result=\"") + result + "\"\\}");
  }
  // Statuses of `n` verifications of an unknown captcha with `secret` from `from`.
  std::string verifies(int n, const char* from, const std::string& secret) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += (i ? " " : "") + std::to_string(fromAddress(folder_.port(), from, "POST", "/verify",
                                                         nullptr, verifyBody("no-such-id", secret))
                                                 .status);
    }
    return out;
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
      // A hop that names no address: whoever sent that is a client of its own.
      {"junk behind the trusted proxy has a bucket of its own", "127.0.0.1", "junk", "200 200 429"},
      {"and other junk cannot make a fresh one", "127.0.0.1", "198.51.100.3, other junk", "429"},
      {"while the proxy's own requests keep theirs", "127.0.0.1", nullptr, "200 200 429"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int n = static_cast<int>((std::string(c.statuses).size() + 1) / 4);
    EXPECT_EQ(captchas(n, c.from, c.forwarded), c.statuses);
  }
  HttpReply refused = fromAddress(folder_.port(), "127.0.0.2", "GET", "/captcha");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests\n");
  // Two a minute: a token every 30 seconds, most of which is still to come.
  int retry = std::stoi(headerOr(refused, "Retry-After"));
  EXPECT_GE(retry, 25);
  EXPECT_LE(retry, 30);
  // Answers have a bucket of their own: three, whatever the captchas did.
  std::string answers;
  for (int i = 0; i < 4; ++i) {
    answers +=
        std::to_string(
            fromAddress(folder_.port(), "127.0.0.2", "POST", "/answer", nullptr, "{}").status) +
        " ";
  }
  EXPECT_EQ(answers, "200 200 200 429 ");
  EXPECT_EQ(refusals("GetCaptcha"), "10");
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

// A guesser of the site secret: before the limit it was answered 403 as
// fast as it could ask (about 8,700 guesses a second from one client).
TEST_F(ClientLimits, VerificationsHaveALimitOfTheirOwnAndEachIsCountedByItsResult) {
  start(std::string(R"("siteSecret":")") + kSecret + R"(","verifiesPerMinute":"5")");
  EXPECT_EQ(verifies(8, "127.0.0.2", "guess"), "403 403 403 403 403 429 429 429");
  HttpReply refused = fromAddress(folder_.port(), "127.0.0.2", "POST", "/verify", nullptr,
                                  verifyBody("no-such-id", kSecret));
  EXPECT_EQ(refused.status, 429) << "the right secret waits too once the client's are spent";
  EXPECT_EQ(refused.body, "too many requests\n");
  // Five a minute: a token every 12 seconds.
  int retry = std::stoi(headerOr(refused, "Retry-After"));
  EXPECT_GE(retry, 8);
  EXPECT_LE(retry, 12);
  // Another client, the site's back end, is served as before.
  HttpReply backEnd = fromAddress(folder_.port(), "127.0.0.3", "POST", "/verify", nullptr,
                                  verifyBody("no-such-id", kSecret));
  EXPECT_EQ(backEnd.status, 200);
  EXPECT_EQ(backEnd.body, "false\n");
  EXPECT_EQ(refusals("VerifyCaptcha"), "4");
  EXPECT_EQ(verifications("refused"), "5");
  EXPECT_EQ(verifications("failed"), "1");
  EXPECT_EQ(verifications("passed"), "0");
}

// The recommended configuration's limit lets a back end verify a burst of
// 600 visitors, and stops a guesser there.
TEST_F(ClientLimits, UnderTheRecommendedSettingsABackEndVerifies600AtOnceAndAGuesserNoMore) {
  start(testing::exampleSettingMembers({"uuidSource"}) + R"(,"siteSecret":")" + kSecret + "\"");
  const std::string backEnd = verifies(600, "127.0.0.3", kSecret);
  EXPECT_EQ(backEnd.find_first_not_of("200 "), std::string::npos) << backEnd;
  // Tokens come back at ten a second while the guesses go out.
  const auto began = std::chrono::steady_clock::now();
  int answered = 0;
  for (; answered < 5000; ++answered) {
    int status = fromAddress(folder_.port(), "127.0.0.2", "POST", "/verify", nullptr,
                             verifyBody("no-such-id", "guess"))
                     .status;
    if (status != 403) {
      EXPECT_EQ(status, 429);
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(answered, 600);
  EXPECT_LE(answered, 600 + static_cast<int>(seconds * 10) + 1);
  EXPECT_EQ(verifications("failed"), "600");
}

// A client holding a /24 behind the recommended proxy setting sends each
// answer from the next of its 256 addresses. Without the network level it
// had 256 clients' budgets (15,360 answers a minute); now the network's 480.
TEST_F(ClientLimits, UnderTheRecommendedSettingsTheAddressesOfOneNetworkShareItsBudget) {
  start(testing::exampleSettingMembers({"uuidSource"}) + R"(,"siteSecret":")" + kSecret + "\"");
  const auto began = std::chrono::steady_clock::now();
  int served = 0, refused = 0;
  std::string retryAfter;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 256; ++i) {
      const std::string from = "198.51.100." + std::to_string(i);
      HttpReply r = fromAddress(folder_.port(), "127.0.0.1", "POST", "/answer", from.c_str(), "{}");
      if (r.status == 200) {
        ++served;
      } else {
        ASSERT_EQ(r.status, 429);
        ++refused;
        retryAfter = headerOr(r, "Retry-After");
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // 60 a minute per client, 8 times that per network: 480, and 8 a second back.
  EXPECT_GE(served, 480);
  EXPECT_LE(served, 480 + static_cast<int>(seconds * 8) + 1);
  EXPECT_EQ(retryAfter, "1") << "a network token is back within the second";
  EXPECT_EQ(refusals("AnswerCaptcha"), std::to_string(refused));
  EXPECT_EQ(sample("tessaly_network_limit_refusals_total\\{route=\"AnswerCaptcha\"\\}"),
            std::to_string(refused));
  HttpReply other =
      fromAddress(folder_.port(), "127.0.0.1", "POST", "/answer", "203.0.113.9", "{}");
  EXPECT_EQ(other.status, 200) << "another network is served";
}

}  // namespace
}  // namespace tessaly
