// A bot that always answers right, under examples/serverConfig.json: what one client address passes
// is bounded by the per-client limits, whatever connections it uses.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "captcha/proof_of_work.h"
#include "store/mongo_store.h"
#include "store/records.h"
#include "store/store.h"
#include "support/captcha_client.h"
#include "support/find_record.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using Clock = std::chrono::steady_clock;

// The whole number the example configuration gives `key`.
int exampleSetting(const std::string& key) {
  std::string text;
  EXPECT_FALSE(
      readWholeFile(std::string(TESSALY_SOURCE_DIR) + "/examples/serverConfig.json", text));
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"" + key + R"re("\s*:\s*"(\d+)")re"))) {
    ADD_FAILURE() << key << " is not in examples/serverConfig.json";
    return 0;
  }
  return std::stoi(m[1]);
}

// Requests from one loopback address, on one kept connection or on a new
// connection each.
class Sender {
 public:
  Sender(std::uint16_t port, const char* from, bool keep) : port_(port), from_(from), keep_(keep) {}
  HttpReply send(const std::string& method, const std::string& target,
                 const std::string& body = "") {
    if (!keep_ || !conn_ || !conn_->connected())
      conn_ = std::make_unique<HttpConnection>(port_, from_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!keep_) req += "Connection: close\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!conn_->connected() || !conn_->send(req)) return {};
    HttpReply r = conn_->readReply();
    if (r.status == 0 || !keep_) conn_.reset();
    return r;
  }

 private:
  std::uint16_t port_;
  const char* from_;
  bool keep_;
  std::unique_ptr<HttpConnection> conn_;
};

// A captcha as taken, with the work it asks for.
struct Taken {
  std::string id, salt;
  int bits = 0;
};

class PassLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    testing::writeSizedCategories(folder_.dir());
    // The work is not what this measures: at 10 bits instead of 18 a
    // sanitizer build spends seconds, not a minute, on the bot's nonces.
    folder_.useExampleSettings(R"("uuidSource":"internal","proofOfWork":"10")");
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }

  // The right selection of a captcha, from the store: the referee's
  // knowledge, which no real bot has, so that every answer the limits let
  // through passes.
  std::vector<std::int64_t> rightAnswer(const std::string& id) {
    CaptchaSol sol;
    EXPECT_FALSE(findRecord(Collection{store_.get(), "captchassolutions"}, "id", id, sol));
    std::vector<std::int64_t> selection;
    for (const std::string& category : sol.ImgsSolution)
      selection.push_back(category == sol.Question ? 1 : 0);
    return selection;
  }

  testing::ServiceFolder folder_;
  std::unique_ptr<testing::ServiceProcess> service_;
  std::unique_ptr<MongoStore> store_;
};

TEST_F(PassLimits, ABotThatAlwaysAnswersRightPassesNoMoreFromOneAddressThanItsLimitsAllow) {
  const int perMinute = exampleSetting("captchasPerMinute");
  const int answersPerMinute = exampleSetting("answersPerMinute");
  ASSERT_GT(perMinute, 0);
  struct Case {
    const char* what;
    const char* from;
    bool keep;
  };
  const Case cases[] = {
      {"a new connection for every request", "127.0.0.7", false},
      {"one kept connection", "127.0.0.8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender bot(folder_.port(), c.from, c.keep);
    const Clock::time_point begun = Clock::now();
    // Captchas as fast as they come, until the first refusal (a bounded loop).
    std::vector<Taken> taken;
    int refusedCaptchas = 0;
    const std::regex shape(R"re("id":"([^"]+)".*"salt":"([0-9a-f]{64})","bits":(\d+))re");
    for (int i = 0; i < 4 * perMinute && refusedCaptchas == 0; ++i) {
      HttpReply r = bot.send("GET", "/captcha");
      if (r.status == 429) {
        ++refusedCaptchas;
        EXPECT_NE(r.header("Retry-After"), nullptr);
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.body, m, shape)) << r.body;
      taken.push_back(Taken{m[1], m[2], std::stoi(m[3])});
    }
    EXPECT_EQ(refusedCaptchas, 1) << "the captcha limit never refused the bot";
    // Past the minimum answer time: over one whole second by the store's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    int passes = 0, refusedAnswers = 0, failed = 0;
    for (const Taken& t : taken) {
      const std::vector<std::int64_t> selection = rightAnswer(t.id);
      std::string body = R"({"captchaid":")" + t.id + R"(","selection":[)";
      for (std::size_t k = 0; k < selection.size(); ++k)
        body += (k ? "," : "") + std::to_string(selection[k]);
      body += R"(],"nonce":")" + findNonce(t.salt, t.bits).nonce + "\"}";
      HttpReply r = bot.send("POST", "/answer", body);
      if (r.status == 429) {
        ++refusedAnswers;
      } else if (r.body == "true\n") {
        ++passes;
      } else {
        ++failed;
      }
    }
    // Each bucket holds a minute's worth and refills at that rate: over
    // the run's seconds, at most that many and one more a second.
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    const int captchaBound = perMinute + static_cast<int>(seconds * perMinute / 60) + 1;
    const int answerBound =
        answersPerMinute + static_cast<int>(seconds * answersPerMinute / 60) + 1;
    std::cout << "figures: " << c.what << ": " << taken.size() << " captchas, " << passes
              << " passes, " << refusedAnswers << " answers refused in " << seconds << " s\n";
    EXPECT_EQ(failed, 0) << "right answers within the limits must pass";
    EXPECT_LE(static_cast<int>(taken.size()), captchaBound);
    EXPECT_LE(passes, std::min(captchaBound, answerBound));
    // The bot's whole budget passes: the bound above is the limit's, not a
    // fault of the bot's.
    EXPECT_GE(passes, std::min(perMinute, answersPerMinute));
  }
}

}  // namespace
}  // namespace tessaly
