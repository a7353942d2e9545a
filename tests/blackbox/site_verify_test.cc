// POST /siteverify in the real binary: the form post verify libraries send, its error codes and its
// single use.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/mongo_store.h"
#include "store/records.h"
#include "store/store.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/stored_answer.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

// A secret with bytes a form must escape: a space, "&" and "+".
constexpr const char* kSecret = "kX9 site&secret+1";
// This is kSecret as a form carries it: the space becomes "+", "&" becomes "%26" and "+" becomes
// "%2B". The two constants must change together, since the JSON bodies and the setting carry the
// plain one and the form bodies this one.
constexpr const char* kFormSecret = "kX9+site%26secret%2B1";

using Taken = testing::TakenCaptcha;

// The tests drive the service over HTTP, while store_ is a second connection to the same database
// through which answer() looks up the solution. A test adds its settings first, then calls
// start(), take(), answer() and siteVerify() in that order.
class SiteVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    folder_.dir().write("images/leopard/a.jpg", greyJpegFile(24, 20));
    folder_.dir().write("images/cat/b.jpg", greyJpegFile(20, 24));
    // connect() gives back an error that is false on success, so ASSERT_FALSE here means
    // "connected".
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }
  // Starting is kept out of SetUp() because each test first puts its own settings in the folder.
  void start() {
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }

  Taken take() {
    // EXPECT is used rather than ASSERT because a fatal assertion cannot stand in a function that
    // returns a value.
    HttpReply r = httpGet(folder_.port(), "/captcha");
    EXPECT_EQ(r.status, 200) << r.body;
    return testing::takenCaptcha(r.body);
  }

  // Answers `t` right (or wrong) from a page, with `pageHeaders` (an
  // Origin or Referer line) on the request; the verdict's body.
  std::string answer(const Taken& t, const std::string& pageHeaders, bool right = true) {
    const std::string body =
        testing::storedAnswerBody(Collection{store_.get(), "captchassolutions"}, t, right);
    // The request is written by hand so that a test can send whatever Origin or Referer it likes,
    // or neither. Each line in `pageHeaders` must bring its own "\r\n", or it would run into
    // Content-Length.
    return httpExchange(folder_.port(), "POST /answer HTTP/1.1\r\nHost: t\r\n" + pageHeaders +
                                            "Content-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body)
        .body;
  }

  HttpReply siteVerify(const std::string& body, const char* type) {
    std::string req = "POST /siteverify HTTP/1.1\r\nHost: t\r\n";
    // A null `type` leaves the header out altogether, which is not the same request as one with an
    // empty Content-Type.
    if (type != nullptr) req += std::string("Content-Type: ") + type + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return httpExchange(folder_.port(), req + body);
  }

  testing::ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

constexpr const char* kForm = "application/x-www-form-urlencoded";

// A pass as /siteverify tells it: the captcha's making as ISO 8601, the
// page's host, no error codes and the score.
std::regex passReply(const std::string& host) {
  // `host` goes into the pattern unescaped, so callers escape it themselves: "shop\\.example", or
  // "\\[::1\\]" for an IPv6 host. The score may be 0, 1 or one decimal such as 0.7, and the
  // reasons may be empty. The callers use regex_match, so the body must fit from its first brace
  // to its final newline.
  return std::regex(
      R"re(\{"success":true,"challenge_ts":"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ","hostname":")re" +
      host + R"re(","error-codes":\[\],"score":(0|1|0\.\d),"reasons":\[[a-z",-]*\]\}\n)re");
}

// `codes` is pasted in as JSON, so the caller supplies the quotes and, for two codes, the comma
// between them. A failure carries an empty hostname and neither a time nor a score.
std::string failure(const std::string& codes) {
  return R"({"success":false,"hostname":"","error-codes":[)" + codes + "]}\n";
}

TEST_F(SiteVerify, AFormPostGetsAPassOnceWithItsHostAndEachFailureItsErrorCode) {
  folder_.addSettings(std::string(R"("siteSecret":")") + kSecret + "\"");
  start();
  // Each captcha has one role: three are answered right from different kinds of page, one is
  // answered wrong, and `never` stays unanswered until the end.
  const Taken byOrigin = take(), byReferer = take(), byJson = take(), wrong = take(),
              never = take();
  // The origin has capitals and a port, and the pass is later expected to name the host as
  // "shop.example". The referer's port, path and query are dropped in the same way, leaving
  // "[::1]" with its brackets, and the origin "null" gives an empty hostname.
  ASSERT_EQ(answer(byOrigin, "Origin: https://Shop.Example:8443\r\n"), "true\n");
  ASSERT_EQ(answer(byReferer, "Referer: http://[::1]:8080/cart?x=1\r\n"), "true\n");
  ASSERT_EQ(answer(byJson, "Origin: null\r\n"), "true\n");
  ASSERT_EQ(answer(wrong, "", false), "false\n");
  const std::string secret = std::string("secret=") + kFormSecret;
  struct Case {
    const char* what;
    std::string body;
    const char* type;
    std::string reply;  // a regular expression for a pass, else the exact reply
    bool pass;
  };
  // The rows run in order against one service, and the order matters: byOrigin is tried with two
  // wrong secrets before the row that spends it, and tried again right after. In the unescaped row
  // the "&" ends the field early, so the service reads "kX9 site" as the secret.
  const Case cases[] = {
      {"a wrong secret first: the pass is not spent",
       "secret=kX9+site%26secret%2B2&response=" + byOrigin.id, kForm,
       failure(R"("invalid-input-secret")"), false},
      {"the secret unescaped is another secret",
       std::string("secret=") + kSecret + "&response=" + byOrigin.id, kForm,
       failure(R"("invalid-input-secret")"), false},
      {"no secret and no response", "remoteip=192.0.2.1", kForm,
       failure(R"("missing-input-secret","missing-input-response")"), false},
      {"no response", secret, kForm, failure(R"("missing-input-response")"), false},
      {"not an identifier", secret + "&response=nope", kForm,
       failure(R"("invalid-input-response")"), false},
      {"a broken escape", secret + "&response=%4", kForm, failure(R"("bad-request")"), false},
      {"a broken JSON body", R"({"secret":")" + std::string(kSecret) + "\",", "application/json",
       failure(R"("bad-request")"), false},
      {"the pass, with remoteip and sitekey as libraries send them",
       secret + "&response=" + byOrigin.id + "&remoteip=192.0.2.1&sitekey=site", kForm,
       "shop\\.example", true},
      {"the same pass again", secret + "&response=" + byOrigin.id, kForm,
       failure(R"("timeout-or-duplicate")"), false},
      {"a pass answered from a page that sent only its Referer, with no Content-Type",
       "response=" + byReferer.id + "&" + secret, nullptr, "\\[::1\\]", true},
      {"a JSON body",
       R"({"secret":")" + std::string(kSecret) + R"(","response":")" + byJson.id + "\"}",
       "application/json; charset=utf-8", "", true},
      {"a wrong answer", secret + "&response=" + wrong.id, kForm,
       failure(R"("timeout-or-duplicate")"), false},
      {"a captcha never answered", secret + "&response=" + never.id, kForm,
       failure(R"("timeout-or-duplicate")"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = siteVerify(c.body, c.type);
    // Refusals come with status 200 too; the caller learns the outcome from the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerOr(r, "Content-Type"), "application/json");
    // A verdict holds for one request, so a cached copy would let a spent pass succeed again.
    EXPECT_EQ(headerOr(r, "Cache-Control"), "no-store");
    if (c.pass) {
      EXPECT_TRUE(std::regex_match(r.body, passReply(c.reply))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
    // The raw reply, headers included, must not echo the secret, neither as decoded text nor in
    // its escaped form.
    EXPECT_EQ(r.raw.find("site&secret"), std::string::npos);
    EXPECT_EQ(r.raw.find(kFormSecret), std::string::npos);
  }
  // The secret is right here, so the "false" comes from the captcha having no answer.
  EXPECT_EQ(httpPost(folder_.port(), "/verify",
                     R"({"captchaid":")" + never.id + R"(","secret":")" + kSecret + "\"}")
                .body,
            "false\n")
      << "/verify answers as before";
  // Both spellings are searched for, because a logged raw body would hold the escaped one and a
  // logged parsed field the plain one.
  for (const char* form : {"site&secret", kFormSecret}) {
    EXPECT_EQ(service_->stdoutText().find(form), std::string::npos) << "never logged";
    EXPECT_EQ(service_->logFileText().find(form), std::string::npos) << "never logged";
  }
}

// A guesser of the secret that asks both routes in turn gets no more
// guesses than from one: they share the client's verification budget.
TEST_F(SiteVerify, GuessesAtBothVerifyRoutesShareOneLimit) {
  folder_.addSettings(std::string(R"("siteSecret":")") + kSecret + R"(","verifiesPerMinute":"5")");
  start();
  std::string statuses;
  // Even turns go to /siteverify and odd ones to /verify. A wrong guess costs one from the budget
  // on either route, and the routes differ only in how they refuse it: 200 with an error code, or
  // 403.
  for (int i = 0; i < 10; ++i) {
    HttpReply r =
        i % 2 == 0 ? siteVerify("secret=guess&response=x", kForm)
                   : httpPost(folder_.port(), "/verify", R"({"captchaid":"x","secret":"guess"})");
    statuses += (i ? " " : "") + std::to_string(r.status);
  }
  // With a budget of 5, turns 0 to 4 are judged and turns 5 to 9 get 429 on both routes. Were the
  // budgets separate, each route would see just five guesses and no 429 would appear.
  EXPECT_EQ(statuses, "200 403 200 403 200 429 429 429 429 429");
}

// Under the configuration users copy (with less work, which is not what
// this is about), a pass comes through /siteverify with its score.
TEST_F(SiteVerify, UnderTheExampleConfigurationAPassIsVerifiedAndScored) {
  // The extra settings go in before the start, and the work is set to 10 to keep the search for a
  // nonce short.
  folder_.useExampleSettings(
      std::string(R"("uuidSource":"internal","proofOfWork":"10","siteSecret":")") + kSecret + "\"");
  start();
  const Taken t = take();
  ASSERT_FALSE(t.salt.empty()) << "the example asks for work";
  // Past the example's minimum answer time: over one whole second by the store's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(answer(t, "Origin: https://shop.example\r\n"), "true\n");
  const std::string body = std::string("secret=") + kFormSecret + "&response=" + t.id;
  // The same body is sent twice: the first reply must be a pass and the second a duplicate, so
  // single use holds under these settings as well.
  HttpReply r = siteVerify(body, kForm);
  EXPECT_TRUE(std::regex_match(r.body, passReply("shop\\.example"))) << r.body;
  EXPECT_EQ(siteVerify(body, kForm).body, failure(R"("timeout-or-duplicate")"));
}

}  // namespace
}  // namespace tessaly
