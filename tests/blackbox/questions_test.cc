// Several questions in the real binary under the configuration users copy: what start-up says,
// which questions captchas ask, and answers judged against each captcha's own.
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "captcha/proof_of_work.h"
#include "store/mongo_client.h"
#include "store/mongo_store.h"
#include "support/find_record.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

// A picture captcha as GET /captcha hands it out.
struct Asked {
  std::string id, question, salt;
  int bits = 0;
};

class SeveralQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    for (const char* category : {"leopard", "tiger", "cat", "dog"}) {
      for (int i = 0; i < 12; ++i) {
        folder_.dir().write(std::string("images/") + category + "/" + std::to_string(i) + ".jpg",
                            greyJpegFile(24 + i, 20));
      }
    }
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
    folder_.addSettings(testing::exampleSettingMembers() +
                        R"(,"questions":"leopard,tiger,plant","audioChallenge":"true")");
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }

  Asked fetch() {
    HttpReply r = httpGet(folder_.port(), "/captcha");
    EXPECT_EQ(r.status, 200) << r.body;
    static const std::regex shape(
        R"re(^\{"id":"([0-9a-f-]{36})",.*"question":"([^"]+)".*"pow":\{"salt":"([0-9a-f]{64})","bits":(\d+)\})re");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, shape)) << r.body;
    if (m.empty()) return {};
    return Asked{m[1], m[2], m[3], std::stoi(m[4])};
  }

  // POST /answer selecting the pictures of `category` in captcha `a`, with its work done.
  std::string answerBy(const Asked& a, const std::string& category) {
    CaptchaSol sol;
    EXPECT_FALSE(findRecord(Collection{store_.get(), "captchassolutions"}, "id", a.id, sol));
    std::string body = R"({"captchaid":")" + a.id + R"(","selection":[)";
    for (std::size_t i = 0; i < sol.ImgsSolution.size(); ++i) {
      body += std::string(i ? "," : "") + (sol.ImgsSolution[i] == category ? "1" : "0");
    }
    body += R"(],"nonce":")" + findNonce(a.salt, a.bits).nonce + "\"}";
    return httpPost(folder_.port(), "/answer", body).body;
  }

  ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(SeveralQuestions,
       UnderTheExampleSettingsEachCaptchaAsksOneThatHoldsPicturesAndIsJudgedByIt) {
  for (const char* line :
       {"warning: the question's category \"plant\" holds no picture: captchas never ask it",
        "warning: balanced draws: 12 of 12 pictures of \"leopard\" and 12 of 36 others in use",
        "warning: balanced draws: 12 of 12 pictures of \"tiger\" and 12 of 36 others in use"}) {
    EXPECT_TRUE(service_->waitForOutput(line)) << service_->stdoutText();
  }
  // Thirty captchas, within the example's sixty a minute: a question asked
  // by fewer than two of them comes with a chance of about 31 x 2^-30.
  std::map<std::string, std::vector<Asked>> byQuestion;
  for (int i = 0; i < 30; ++i) {
    Asked a = fetch();
    ASSERT_FALSE(a.id.empty());
    byQuestion[a.question].push_back(a);
  }
  ASSERT_EQ(byQuestion.size(), 2u);
  ASSERT_TRUE(byQuestion.contains("leopard") && byQuestion.contains("tiger"));
  // minAnswerTime is 1 s, counted in whole seconds: more than one has passed once two have.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const char* question : {"leopard", "tiger"}) {
    SCOPED_TRACE(question);
    const std::vector<Asked>& asked = byQuestion[question];
    const std::string other = std::string(question) == "leopard" ? "tiger" : "leopard";
    EXPECT_EQ(answerBy(asked[0], question), "true\n");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(answerBy(asked[1], other), "false\n") << "by the other question";
  }
  // Audio captchas ask for digits whatever the questions.
  HttpReply audio = httpGet(folder_.port(), "/audio");
  EXPECT_EQ(audio.status, 200) << audio.body;
  EXPECT_EQ(audio.body.find("question"), std::string::npos) << audio.body;
}

}  // namespace
}  // namespace tessaly
