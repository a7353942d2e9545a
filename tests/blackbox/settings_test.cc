// The settings in the real binary: single use, lifetime and sweep, site verification,
// headers, the widget's files and audio captchas.
#include <atomic>
#include <barrier>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "base/file_io.h"
#include "store/mongo_client.h"
#include "store/mongo_store.h"
#include "store/store.h"
#include "support/find_record.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

// Checks a running service from two sides: tests send HTTP requests to it and read its database
// through a client of their own, so the right answer to a captcha comes from the stored solution
// instead of from the pictures. The main fixture writes two pictures and connects to the database;
// the test then adds its settings and starts the process, and the helpers that fetch, answer or
// verify a captcha need it running. Files and documents that start-up has to find are therefore
// put in place before the start. A derived fixture adds threads racing over one captcha, and the
// last test goes without the fixture to start a service for each of several configurations.
constexpr const char* kSecret = "kX9-site-secret";

// Polls `done` until it holds or 20 seconds have gone by.
template <typename Condition>
bool waitUntil(Condition done) {
  // 1000 rounds of 20 ms make the 20 seconds. The time `done` itself takes comes on top, so a
  // condition that sends a request in each round may wait longer.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the last sleep, so that a condition which came true during it still
  // counts.
  return done();
}

// A captcha as handed out, with its right answer read from the store.
struct Handed {
  std::string id;
  // Names to ask for under /image/, in the order of the reply. Entry k is the picture that entry k
  // of the stored solution describes, which the dataset reload test relies on.
  std::vector<std::string> imgs;
  std::string right;  // the answer body that is right
  std::string wrong;  // one that is not
};

// A service started with settings, and a database client of the test's own.
class ServiceSettings : public ::testing::Test {
 protected:
  // The client connects before there is a service, so a test can plant documents first, as the
  // lifetime test does. Each category holds one picture, which is where the "1 of 1 pictures" in
  // the balanced draw's line comes from.
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    folder_.dir().write("images/leopard/a.jpg", greyJpegFile(24, 20));
    folder_.dir().write("images/cat/b.jpg", greyJpegFile(24, 20));
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }
  // `settings` is a run of JSON members without the braces around them, such as
  // "answerOnce":"true"; an empty string leaves the folder's own settings as they are. The return
  // type has to be void because ASSERT_TRUE returns without a value. That is also why helpers that
  // do return one, such as fetch(), check with EXPECT.
  void start(const std::string& settings) {
    if (!settings.empty()) folder_.addSettings(settings);
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  std::uint16_t port() const { return folder_.port(); }
  Collection collection(const char* name) { return Collection{store_.get(), name}; }

  // Asks for a captcha over HTTP, then looks up its solution by identifier in the database and
  // builds one right and one wrong answer body from it. Neither is sent here, so the captcha is
  // still unanswered when the caller gets it.
  Handed fetch() {
    Handed h;
    HttpReply r = httpGet(port(), "/captcha");
    EXPECT_EQ(r.status, 200);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"re("id":"([^"]+)")re"))) << r.body;
    h.id = m[1];
    // The ".png" ending keeps the captcha's own identifier out of the matches, since that one has
    // no suffix. The quotes are part of the match but not of group 1, which is the bare name.
    const std::regex name(R"re("([0-9a-f-]{36}\.png)")re");
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), name);
         it != std::sregex_iterator(); ++it)
      h.imgs.push_back((*it)[1]);
    CaptchaSol sol;
    // findRecord returns an error that converts to false on success, hence EXPECT_FALSE for a
    // record that must be there.
    EXPECT_FALSE(findRecord(collection("captchassolutions"), "id", h.id, sol));
    std::string right, wrong;
    for (size_t k = 0; k < sol.ImgsSolution.size(); ++k) {
      // The solution lists the category of each picture, and an entry of the answer is 1 where
      // that category is the one asked for.
      bool leopard = sol.ImgsSolution[k] == sol.Question;
      right += std::string(k ? "," : "") + (leopard ? "1" : "0");
      // Flips the first entry and copies the others: at k = 0 a match gives 0 and a mismatch 1,
      // and from k = 1 on a match gives 1 as in the right answer. So 1,0,1 becomes 0,0,1, an
      // answer of the right length with a single mistake.
      wrong += std::string(k ? "," : "") + (leopard == (k == 0) ? "0" : "1");
    }
    h.right = R"({"captchaid":")" + h.id + R"(","selection":[)" + right + "]}";
    h.wrong = R"({"captchaid":")" + h.id + R"(","selection":[)" + wrong + "]}";
    return h;
  }
  // The verdict comes back with its line end, so callers compare with "true\n" and "false\n". The
  // HTTP status is dropped here.
  std::string answer(const std::string& body) { return httpPost(port(), "/answer", body).body; }
  // Returns the whole reply, so callers pick the body themselves. The arguments are pasted into
  // the JSON unescaped and must hold no quote or backslash.
  HttpReply verify(const std::string& id, const std::string& secret) {
    return httpPost(port(), "/verify",
                    R"({"captchaid":")" + id + R"(","secret":")" + secret + R"("})");
  }
  int pictureStatus(const std::string& name) { return httpGet(port(), "/image/" + name).status; }
  // How many documents the three collections hold for captcha `id`.
  int documentsOf(const std::string& id) {
    // Adds one for each collection in which a document is found, so the result runs from 0 to 3
    // and 0 means that no trace of the captcha is left. findOne reports an error when there is no
    // match, which is why the negated result counts. The picture names are kept under "captchaid",
    // not "id".
    int n = 0;
    Document d;
    if (!store_->findOne("captchas", "id", id, d)) ++n;
    if (!store_->findOne("captchassolutions", "id", id, d)) ++n;
    if (!store_->findOne("imgfakepath", "captchaid", id, d)) ++n;
    return n;
  }

  // `extraHeaders` goes into the request as it is: either empty or whole header lines, each ending
  // in \r\n. A missing line end would join the last one with "Connection: close".
  HttpReply getWith(const std::string& target, const std::string& extraHeaders) {
    return httpExchange(folder_.port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\n" +
                                            extraHeaders + "Connection: close\r\n\r\n");
  }

  // A new audio captcha: its identifier, its recording's name and, from
  // the store, the digits it speaks.
  struct Audio {
    std::string id, name, digits;
  };
  // If the reply does not have the expected shape, the test is marked as failed and an Audio with
  // empty members comes back, which a caller can catch by asserting that `id` is not empty.
  Audio newAudio() {
    Audio a;
    HttpReply r = httpGet(port(), "/audio");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerOr(r, "Cache-Control"), "no-store");
    std::smatch m;
    // regex_match has to cover the whole body, so the reply may carry these two members and
    // nothing else; a reply that also gave away the digits would fail here.
    const std::regex shape(R"re(^\{"id":"([0-9a-f-]{36})","audio":"([0-9a-f-]{36}\.wav)"\}\n$)re");
    EXPECT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
    if (m.empty()) return a;
    a.id = m[1];
    a.name = m[2];
    AudioCaptcha stored;
    EXPECT_FALSE(findRecord(collection("audiocaptchas"), "id", a.id, stored));
    EXPECT_EQ(stored.Audio, a.name);
    a.digits = stored.Digits;
    // Five to seven with audioHardening, on by default; six without it
    // (AudioChallenge.ItSpeaksFiveToSevenDigitsUnlessHardeningIsOff...).
    EXPECT_TRUE(std::regex_match(a.digits, std::regex("[0-9]{5,7}"))) << a.digits;
    return a;
  }
  // Spoken answers go to the same route as picture answers; the key "spoken" in place of
  // "selection" tells them apart.
  std::string answerSpoken(const std::string& id, const std::string& spoken) {
    return httpPost(port(), "/answer",
                    R"({"captchaid":")" + id + R"(","spoken":")" + spoken + R"("})")
        .body;
  }

  // Members are destroyed in reverse order: first the process handle, then the database client,
  // and last the folder that both were set up from.
  ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceSettings, WithNoSettingTheCaptchaRepliesForbidStoringAndThereIsNoVerifyRoute) {
  start("");
  Handed h = fetch();
  struct Case {
    const char* name;
    HttpReply reply;
    int status;
    const char* cacheControl;
  };
  // The requests are sent while this array is being filled, from top to bottom, and the loop below
  // just compares the replies. The right answer is thus posted once here, which makes the one
  // after the loop a repeat.
  const Case cases[] = {
      {"captcha", httpGet(port(), "/captcha"), 200, "no-store"},
      {"answer", httpPost(port(), "/answer", h.right), 200, "no-store"},
      {"refused answer", httpPost(port(), "/answer", "{"), 200, "no-store"},
      {"verify", httpPost(port(), "/verify", R"({"captchaid":"x","secret":"y"})"), 404, "<none>"},
      {"siteverify", httpPost(port(), "/siteverify", "secret=y&response=x"), 404, "<none>"},
      {"picture", httpGet(port(), "/image/" + h.imgs[0]), 200, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(headerOr(c.reply, "Cache-Control"), c.cacheControl);
  }
  EXPECT_EQ(answer(h.right), "true\n") << "the same answer is right again";
}

TEST_F(ServiceSettings, WithAnswerOnceAReplayedRightAnswerIsFalseAndThePicturesAreGone) {
  start(R"("answerOnce":"true")");
  Handed h = fetch();
  // Seeing the pictures served first is what gives the 404s further down their meaning: it is the
  // answer that took them away.
  for (const std::string& img : h.imgs) EXPECT_EQ(pictureStatus(img), 200);
  EXPECT_EQ(answer(h.right), "true\n");
  EXPECT_EQ(answer(h.right), "false\n");
  for (const std::string& img : h.imgs) EXPECT_EQ(pictureStatus(img), 404) << img;
  // A second captcha, because the first is already used up. Here the wrong answer comes first, and
  // the right one after it must find nothing left to judge.
  Handed wrongFirst = fetch();
  EXPECT_EQ(answer(wrongFirst.wrong), "false\n");
  EXPECT_EQ(answer(wrongFirst.right), "false\n") << "a wrong first answer consumes it too";
  // Counted at once, without polling, and with no lifetime set that could expire the documents:
  // they have to be gone by the time the answers' replies are back.
  EXPECT_EQ(documentsOf(h.id), 0);
  EXPECT_EQ(documentsOf(wrongFirst.id), 0);
}

TEST_F(ServiceSettings, WithAnswerOnceOf32SimultaneousRightAnswersExactlyOneIsTrue) {
  start(R"("answerOnce":"true")");
  constexpr int kAnswers = 32;
  Handed h = fetch();
  std::atomic<int> accepted{0}, refused{0};
  // Holds each thread until all 32 have arrived, so the answers go out together instead of in the
  // order the threads were started.
  std::barrier ready(kAnswers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kAnswers; ++t) {
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      std::string verdict = answer(h.right);
      // The two verdicts are counted apart, so that a reply which is neither, such as an error
      // text, is missing from both sums and fails the test instead of passing as a refusal.
      if (verdict == "true\n")
        ++accepted;
      else if (verdict == "false\n")
        ++refused;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kAnswers - 1);
}

TEST_F(ServiceSettings,
       WithALifetimeOldCaptchasAreFalseTheirPicturesGoneAndTheSweepEmptiesTheStore) {
  // A document written by another tool, with an "_id" that holds no time.
  {
    // Uses the driver directly in order to choose the "_id" itself. An ObjectId carries the second
    // it was made in; this string gives a sweep nothing to tell an age from. The block ends before
    // the service starts, which releases this extra client.
    std::string address = "mongodb://" + testing::testMongoAddress();
    UniqueClient c(mongoc_client_new(address.c_str()));
    UniqueCollection coll(
        mongoc_client_get_collection(c.get(), folder_.database().c_str(), "captchas"));
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&doc, "_id", "written-elsewhere");
    BSON_APPEND_UTF8(&doc, "id", "foreign");
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), &doc, nullptr, nullptr, nullptr));
    bson_destroy(&doc);
  }
  start(R"("captchaLifetime":"3s")");
  Handed h = fetch();
  EXPECT_EQ(pictureStatus(h.imgs[0]), 200);
  // Left unanswered on purpose: the sweep has to go by age and not by whether a captcha was ever
  // answered.
  Handed unanswered = fetch();
  EXPECT_TRUE(waitUntil([&] { return pictureStatus(h.imgs[1]) == 404; })) << "the pictures expire";
  // The solution, made last, may be a second younger than the pictures.
  EXPECT_TRUE(waitUntil([&] { return answer(h.right) == "false\n"; })) << "the answer expires";
  EXPECT_TRUE(waitUntil([&] { return documentsOf(h.id) + documentsOf(unanswered.id) == 0; }))
      << "the sweep removes expired documents from the three collections";
  // Read after the sweep has removed the two captchas, so the document has been through at least
  // one sweep of its collection.
  Document foreign;
  EXPECT_FALSE(store_->findOne("captchas", "id", "foreign", foreign))
      << "a document without a time stays";
  Handed fresh = fetch();
  EXPECT_EQ(answer(fresh.right), "true\n") << "a young captcha is still judged";
  // Polled because the process's output reaches the test on its own schedule, not together with
  // the HTTP replies.
  EXPECT_TRUE(waitUntil([&] {
    return service_->stdoutText().find("expired captchas swept: ") != std::string::npos;
  }));
}

TEST_F(ServiceSettings, WithAMinimumAnswerTimeAndALifetimeTheCaptchaSaysWhenItMayBeAnswered) {
  start(R"("minAnswerTime":"1s","captchaLifetime":"10m","proofOfWork":"4")");
  HttpReply r = httpGet(port(), "/captcha");
  EXPECT_EQ(r.status, 200);
  // Age is counted in whole seconds and has to exceed the least answer time, so with 1 s the first
  // age that will do is 2 s, given as 2000 ms. The lifetime of 10 minutes is given in seconds, 10
  // x 60 = 600. The pattern is tied to the end of the body, so these members must come last and in
  // this order.
  EXPECT_TRUE(std::regex_search(
      r.body,
      std::regex(R"re("date":"","pow":\{[^}]*\},"earliestAnswerMs":2000,"expiresIn":600\}\n$)re")))
      << r.body;
}

TEST_F(ServiceSettings, WithASiteSecretAPassIsVerifiedOnceAndOnlyWithTheSecret) {
  start(std::string(R"("siteSecret":")") + kSecret + R"(")");
  // Three captchas in the three states a site may ask about: passed, failed and not answered at
  // all. With the pass, only the first is worth a "true", and only once.
  Handed passed = fetch();
  Handed failed = fetch();
  Handed never = fetch();
  ASSERT_EQ(answer(passed.right), "true\n");
  ASSERT_EQ(answer(failed.wrong), "false\n");
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* reply;
  };
  // Stops inside the string of the secret, so each case finishes it in its own way: with another
  // secret, a longer one, or a body that breaks off.
  const std::string pass = R"({"captchaid":")" + passed.id + R"(","secret":")";
  const Case cases[] = {
      {"a wrong secret", pass + "kX9-site-secreT\"}", 403, "wrong or missing secret\n"},
      {"a longer secret", pass + kSecret + "x\"}", 403, "wrong or missing secret\n"},
      {"no secret", R"({"captchaid":")" + passed.id + "\"}", 403, "wrong or missing secret\n"},
      {"no body", "", 403, "wrong or missing secret\n"},
      {"a broken body holding the secret", pass + kSecret + "\",", 403,
       "wrong or missing secret\n"},
      {"the first verification", pass + kSecret + "\"}", 200, "true\n"},
      {"the second verification", pass + kSecret + "\"}", 200, "false\n"},
      {"a failed captcha", R"({"captchaid":")" + failed.id + R"(","secret":")" + kSecret + "\"}",
       200, "false\n"},
      {"a captcha never answered",
       R"({"captchaid":")" + never.id + R"(","secret":")" + kSecret + "\"}", 200, "false\n"},
      {"an unknown captcha", R"({"captchaid":"nope","secret":")" + std::string(kSecret) + "\"}",
       200, "false\n"},
  };
  // The order of the cases matters. The refused calls come before the first verification, which
  // shows that they do not use up the pass, and the second verification must follow the first to
  // find it spent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = httpPost(port(), "/verify", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(headerOr(r, "Cache-Control"), "no-store");
    if (c.status == 403) {
      EXPECT_EQ(headerOr(r, "Content-Type"), "text/plain; charset=utf-8");
    }
    // Looks through the raw reply, headers included, so the secret may not be echoed in any part
    // of it.
    EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
  }
  EXPECT_EQ(answer(passed.right), "false\n") << "a verified captcha is spent";
  // Waits until the log mentions a verification. Without this the search below could pass simply
  // because nothing about /verify had been written yet.
  EXPECT_TRUE(
      waitUntil([&] { return service_->stdoutText().find("VerifyCaptcha") != std::string::npos; }));
  EXPECT_EQ(service_->stdoutText().find(kSecret), std::string::npos)
      << "the secret is never logged";
  EXPECT_EQ(service_->logFileText().find(kSecret), std::string::npos);
}

TEST_F(ServiceSettings, WithASiteSecretAndALifetimeAPassOfAnExpiredCaptchaIsNotVerified) {
  start(std::string(R"("captchaLifetime":"2s","siteSecret":")") + kSecret + R"(")");
  Handed h = fetch();
  ASSERT_EQ(answer(h.right), "true\n");
  // The captcha's pictures answer 404 once it has expired. Its documents
  // carry the second each was made in, so the solution (made last, and
  // what the pass's age comes from) may expire a second after the
  // pictures: the test waits for the answer to turn false too.
  ASSERT_TRUE(waitUntil([&] { return pictureStatus(h.imgs[0]) == 404; }));
  // A right answer can be repeated here, as answerOnce is off and nothing has been verified yet,
  // so it turns false through age alone.
  ASSERT_TRUE(waitUntil([&] { return answer(h.right) == "false\n"; }));
  EXPECT_EQ(verify(h.id, kSecret).body, "false\n");
}

// A site, a client and a bot replaying the right answer, all at once: of
// every /verify a captcha gets, exactly one is true, whatever the settings.
class ServiceVerifyRaces : public ServiceSettings {
 protected:
  // Runs `verifies` /verify calls and `answers` right answers of `h` at
  // once, then one more /verify; returns how many /verify calls said true.
  int trueVerifiesAtOnce(const Handed& h, int verifies, int answers) {
    std::atomic<int> trues{0};
    // Counts both kinds of threads, so no call of either kind gets a head start.
    std::barrier ready(verifies + answers);
    std::vector<std::thread> threads;
    for (int t = 0; t < verifies + answers; ++t) {
      // `t` is captured by value because the loop goes on changing it while threads start. The
      // rest is captured by reference, which holds because the threads are joined before this
      // function returns.
      threads.emplace_back([&, t] {
        ready.arrive_and_wait();
        if (t < verifies) {
          if (verify(h.id, kSecret).body == "true\n") ++trues;
        } else {
          // The verdict is ignored: whether this answer still counts depends on whether a
          // verification got in first.
          answer(h.right);
        }
      });
    }
    for (auto& th : threads) th.join();
    // Settles the case where each racing verification came before the first right answer: the pass
    // is then still unused and this call gets the one "true". If a racing call already had it,
    // this one must say false. Either way the total is 1.
    if (verify(h.id, kSecret).body == "true\n") ++trues;
    return trues.load();
  }
  void expectOneTrueEach() {
    {
      SCOPED_TRACE("32 simultaneous verifies after the right answer, sent 4 times");
      Handed h = fetch();
      // With answerOnce one of the four answers is true, without it all four may be, so at least
      // one is asked for. However many were accepted, they must amount to a single pass.
      int right = 0;
      for (int i = 0; i < 4; ++i) right += answer(h.right) == "true\n";
      EXPECT_GE(right, 1);
      EXPECT_EQ(trueVerifiesAtOnce(h, 32, 0), 1);
    }
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("16 verifies racing 16 right answers, round " + std::to_string(round));
      // 32 threads: numbers 0 to 15 verify and 16 to 31 answer. There is no answer before the
      // race, so a verification may also arrive before there is a pass at all. Several rounds give
      // different interleavings a chance.
      EXPECT_EQ(trueVerifiesAtOnce(fetch(), 16, 16), 1);
    }
  }
};

TEST_F(ServiceVerifyRaces, WithASiteSecretSimultaneousVerifiesAndAnswersGiveOneTrue) {
  start(std::string(R"("siteSecret":")") + kSecret + R"(")");
  expectOneTrueEach();
}

// The same races with captchas that an answer consumes: the pass has to outlive the captcha it was
// earned with, and still be good for one verification.
TEST_F(ServiceVerifyRaces, WithASiteSecretAndAnswerOnceSimultaneousVerifiesAndAnswersGiveOneTrue) {
  start(std::string(R"("answerOnce":"true","siteSecret":")") + kSecret + R"(")");
  expectOneTrueEach();
}

TEST_F(ServiceSettings, AnUnreadableSettingIsOneLogLineAndTheServiceStartsWithItOff) {
  start(R"("answerOnce":"yes","captchaLifetime":"10 minutes","perturbPictures":"on")");
  // Taken once, with no waiting for the lines, so the warnings have to be out by the time the
  // service counts as started.
  const std::string out = service_->stdoutText();
  for (const char* line :
       {"\"answerOnce\" is \"yes\", not \"true\" or \"false\"; answerOnce stays off",
        "\"captchaLifetime\" is \"10 minutes\", not a duration",
        "\"perturbPictures\" is \"on\", not \"true\", \"strong\" or \"false\"; perturbPictures "
        "stays off"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  Handed h = fetch();
  EXPECT_EQ(answer(h.right), "true\n");
  EXPECT_EQ(answer(h.right), "true\n") << "answerOnce stayed off";
  // Two serves of one picture with equal bytes: with perturbation on they would differ.
  HttpReply a = httpGet(port(), "/image/" + h.imgs[0]);
  HttpReply b = httpGet(port(), "/image/" + h.imgs[0]);
  EXPECT_EQ(a.body, b.body) << "perturbPictures stayed off";
}

// Settings written as JSON literals rather than strings take effect: a
// single-use captcha of nine pictures; and under the example
// configuration a limit of two captchas a minute.
TEST_F(ServiceSettings, SettingsWrittenAsANumberOrTrueTakeEffect) {
  start(R"("answerOnce":true,"picturesPerCaptcha":9)");
  Handed h = fetch();
  // The folder holds two pictures, so nine entries also show that a captcha may be larger than the
  // dataset, with pictures drawn more than once.
  EXPECT_EQ(h.imgs.size(), 9u);
  EXPECT_EQ(answer(h.right), "true\n");
  EXPECT_EQ(answer(h.right), "false\n") << "answerOnce is on";
}

TEST_F(ServiceSettings, UnderTheExampleConfigurationANumberLimitTakesEffect) {
  // Does not go through start(), which adds members to the test folder's own settings; here the
  // example file takes their place.
  folder_.useExampleSettings(R"("captchasPerMinute":2,"uuidSource":"internal")");
  service_ = folder_.startAndWait();
  ASSERT_TRUE(service_) << "the service did not come up";
  EXPECT_EQ(httpGet(port(), "/captcha").status, 200);
  EXPECT_EQ(httpGet(port(), "/captcha").status, 200);
  // The third request within the same minute is the first one over the limit of 2.
  EXPECT_EQ(httpGet(port(), "/captcha").status, 429) << service_->stdoutText();
}

TEST_F(ServiceSettings, WithNinePicturesBalancedACaptchaCarriesNineAndItsAnswerNeedsAllNine) {
  start(R"("picturesPerCaptcha":"9","balancedDraw":"true")");
  // Each of the nine pictures is either selected or not, which makes 2^9 = 512 possible answers,
  // and 1/512 is 0.195%.
  EXPECT_TRUE(service_->waitForOutput(
      "balanced draws: 1 of 1 pictures of \"leopard\" and 1 of 1 others in use; a blind answer "
      "passes 1 in 512 (0.195%)"))
      << service_->stdoutText();
  Handed h = fetch();
  ASSERT_EQ(h.imgs.size(), 9u);
  // The first eight entries of the right answer are not an answer.
  const std::string cut = h.right.substr(0, h.right.rfind(',')) + "]}";
  // The cut answer drops the text from the last comma on and closes the list again, so 1,0,...,1,0
  // loses its final 0. It is right as far as it goes, so a service that compared just the entries
  // it was given would wrongly accept it.
  EXPECT_EQ(answer(cut), "false\n");
  EXPECT_EQ(answer(h.wrong), "false\n");
  EXPECT_EQ(answer(h.right), "true\n");
}

TEST_F(ServiceSettings, WithDatasetReloadAHangupReadsTheFolderAgainAndNewPicturesAreDrawn) {
  // With a period of one hour the timer does not come round during the test, so the reload seen
  // below is the hangup's doing.
  start(R"("datasetReload":"1h")");
  folder_.dir().write("images/dog/c.jpg", greyJpegFile(24, 20));
  service_->sendSignal(SIGHUP);
  ASSERT_TRUE(service_->waitForOutput(
      "dataset reloaded: 3 categories, 3 pictures (before: 2 categories, 2 pictures)"))
      << service_->stdoutText();
  bool drawn = false;
  // Pictures are drawn at random, so one captcha may well miss the new one; the loop ends at the
  // first that has it.
  for (int i = 0; i < 20 && !drawn; ++i) {
    Handed h = fetch();
    CaptchaSol sol;
    ASSERT_FALSE(findRecord(collection("captchassolutions"), "id", h.id, sol));
    drawn = std::find(sol.Imgs.begin(), sol.Imgs.end(), "c.jpg") != sol.Imgs.end();
    if (drawn) {
      // The stored file names and the served names run in the same order, so the position of c.jpg
      // in the solution gives the name to fetch it by.
      const std::size_t k = std::find(sol.Imgs.begin(), sol.Imgs.end(), "c.jpg") - sol.Imgs.begin();
      EXPECT_EQ(pictureStatus(h.imgs[k]), 200);
    }
  }
  EXPECT_TRUE(drawn) << "no captcha of 20 drew the new picture";
  // A folder that cannot be read keeps the pictures in use.
  std::filesystem::rename(folder_.dir().file("images"), folder_.dir().file("moved"));
  // With the folder renamed the reload has nothing to read. The line waited for and the captcha
  // fetched after it show that a failed reload leaves the service working.
  service_->sendSignal(SIGHUP);
  EXPECT_TRUE(service_->waitForOutput("; the catalogue read before stays in use"))
      << service_->stdoutText();
  EXPECT_EQ(httpGet(port(), "/captcha").status, 200);
}

// A textured 64x48 picture in two categories, as JPEG: on the flat grey
// ones the faint noise can vanish in the encoding, and then two serves with
// the same crop would match.
void writeTexturedPictures(const testing::TempDir& dir) {
  JpegFixture textured{.width = 64, .height = 48, .quality = 90};
  // Samples are stored row by row with the three colours of a pixel side by side, 64 x 48 x 3 =
  // 9216 in all. Neighbours differ by 37 across and 53 down, modulo 256: the first colour of the
  // top row runs 0, 37, 74 and so on, and wraps from 222 to 3 at x = 7.
  for (int y = 0; y < textured.height; ++y)
    for (int x = 0; x < textured.width; ++x)
      for (int c = 0; c < 3; ++c)
        textured.samples.push_back(static_cast<std::uint8_t>((x * 37 + y * 53 + c * 71) % 256));
  std::string file;
  ASSERT_FALSE(writeJpegFixture(textured, file));
  // The same names as in SetUp, so these replace the grey pictures. It has to happen before the
  // service starts and reads the folder.
  dir.write("images/leopard/a.jpg", file);
  dir.write("images/cat/b.jpg", file);
}

TEST_F(ServiceSettings, WithPerturbPicturesEachServeOfAPictureDiffers) {
  writeTexturedPictures(folder_.dir());
  start(R"("perturbPictures":"true")");
  Handed h = fetch();
  std::set<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    HttpReply r = httpGet(port(), "/image/" + h.imgs[0]);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerOr(r, "Content-Type"), "image/jpeg");
    bodies.insert(r.body);
  }
  // A set keeps equal bodies once, so five entries mean that no two serves were alike.
  EXPECT_EQ(bodies.size(), 5u);
}

// Reads from the source tree, whose path is compiled into the test, so the files served can be
// compared with the ones the build took them from. `path` is relative to that tree.
std::string sourceFile(const std::string& path) {
  std::string bytes;
  EXPECT_FALSE(readWholeFile(std::string(TESSALY_SOURCE_DIR) + "/" + path, bytes)) << path;
  return bytes;
}

TEST_F(ServiceSettings, WithoutTheWidgetSettingItsFilesAreNotServed) {
  start("");
  for (const char* target : {"/widget.js", "/widget.css"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(httpGet(port(), target).status, 404);
  }
}

TEST_F(ServiceSettings, WithTheWidgetSettingItsFilesComeAsBuiltWithAnETagThatRevalidates) {
  start(R"("widget":"true")");
  struct File {
    const char* target;
    const char* source;
    const char* contentType;
  };
  const File files[] = {
      {"/widget.js", "web/widget.js", "text/javascript; charset=utf-8"},
      {"/widget.css", "web/widget.css", "text/css; charset=utf-8"},
      {"/pow-worker.js", "web/pow-worker.js", "text/javascript; charset=utf-8"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.target);
    HttpReply plain = httpGet(port(), f.target);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, sourceFile(f.source));
    EXPECT_EQ(headerOr(plain, "Content-Type"), f.contentType);
    // 604800 seconds are seven days.
    EXPECT_EQ(headerOr(plain, "Cache-Control"), "public, max-age=604800");
    const std::string etag = headerOr(plain, "ETag");
    // 20 characters between two quotes. The size is asserted because the conditions below cut the
    // tag apart.
    ASSERT_EQ(etag.size(), 22u) << etag;
    ASSERT_EQ(etag.front(), '"');

    struct Condition {
      std::string ifNoneMatch;
      int status;
    };
    // A tag matches with the weak prefix W/, as one of a list, or through the star. The last entry
    // keeps the opening quote and nine characters and closes the quote again: a well-formed tag
    // that is a mere beginning of the real one, and must not match.
    const Condition conditions[] = {
        {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
        {"*", 304},  {"\"other\"", 200}, {etag.substr(0, 10) + "\"", 200},
    };
    for (const Condition& c : conditions) {
      SCOPED_TRACE("If-None-Match: " + c.ifNoneMatch);
      HttpReply r = getWith(f.target, "If-None-Match: " + c.ifNoneMatch + "\r\n");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(headerOr(r, "ETag"), etag);
      // A 304 has to come without a body, and a 200 with one.
      EXPECT_EQ(r.body.empty(), c.status == 304);
    }
  }
}

TEST_F(ServiceSettings, TheWidgetsFilesAreTheSameForEveryOriginSoThatSharedCachesMayKeepThem) {
  start(R"("widget":"true")");
  for (const char* target : {"/widget.js", "/widget.css", "/pow-worker.js"}) {
    SCOPED_TRACE(target);
    const std::string etag = headerOr(httpGet(port(), target), "ETag");
    for (const char* origin : {"https://one.example", "https://two.example", ""}) {
      for (bool revalidated : {false, true}) {
        SCOPED_TRACE(std::string("Origin: ") + origin + (revalidated ? ", revalidated" : ""));
        // The empty origin stands for a request with no Origin header at all, as opposed to one
        // with an empty value.
        std::string headers = *origin ? std::string("Origin: ") + origin + "\r\n" : "";
        if (revalidated) headers += "If-None-Match: " + etag + "\r\n";
        HttpReply r = getWith(target, headers);
        EXPECT_EQ(r.status, revalidated ? 304 : 200);
        // A shared cache keeps the first caller's reply for a week and
        // hands it to the next: it must let any page load the file.
        EXPECT_EQ(headerOr(r, "Access-Control-Allow-Origin"), "*");
        // A Vary header would make caches keep a copy per origin, although the reply is the same
        // for each.
        EXPECT_EQ(headerOr(r, "Vary"), "<none>");
      }
    }
  }
}

TEST_F(ServiceSettings, WithoutTheAudioSettingThereIsNoAudioCaptchaAndSpokenIsNoKey) {
  start("");
  EXPECT_EQ(httpGet(port(), "/audio").status, 404);
  EXPECT_EQ(httpGet(port(), "/audio/x.wav").status, 404);
  EXPECT_EQ(answerSpoken("x", "123456"), "false\n");
}

TEST_F(ServiceSettings, AnAudioCaptchaIsServedAsAWavAndJudgedByItsDigits) {
  start(R"("audioChallenge":"true")");
  Audio a = newAudio();
  ASSERT_FALSE(a.id.empty());
  HttpReply wav = httpGet(port(), "/audio/" + a.name);
  ASSERT_EQ(wav.status, 200);
  EXPECT_EQ(headerOr(wav, "Content-Type"), "audio/wav");
  EXPECT_EQ(headerOr(wav, "Cache-Control"), "no-store");
  // A WAV file begins with "RIFF", four bytes of size, and then "WAVE", which is why the second
  // check starts at byte 8.
  EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.body.substr(8, 4), "WAVE");
  // 44 bytes of header and 22050 samples of two bytes, 44144 in all.
  EXPECT_GT(wav.body.size(), 44u + 22050u * 2u);  // more than a second of sound
  EXPECT_EQ(httpGet(port(), "/audio/" + a.id + ".wav").status, 404) << "the id is no recording";

  // Each case on a captcha of its own: the first answer spends it. A
  // captcha speaks five to seven digits.
  struct Case {
    // A function rather than a fixed text, because the digits are not known until the case's
    // captcha has been made.
    std::string (*spoken)(const std::string& digits);
    const char* verdict;
  };
  // In order: the last digit missing, the last digit changed, a digit too many, a letter in
  // between, the digits as they are, and the digits with separators. For 123456 the last one sends
  // "12 34-56", so spaces and dashes are skipped while other characters are not. Five digits are
  // the least, so the part after the dash holds at least one.
  const Case cases[] = {
      {[](const std::string& d) { return d.substr(0, d.size() - 1); }, "false\n"},
      {[](const std::string& d) {
         return d.substr(0, d.size() - 1) + (d.back() == '9' ? "0" : "9");
       },
       "false\n"},
      {[](const std::string& d) { return d + "0"; }, "false\n"},
      {[](const std::string& d) { return d.substr(0, 3) + "x" + d.substr(3); }, "false\n"},
      {[](const std::string& d) { return d; }, "true\n"},
      {[](const std::string& d) {
         return d.substr(0, 2) + " " + d.substr(2, 2) + "-" + d.substr(4);
       },
       "true\n"},
  };
  for (const Case& c : cases) {
    Audio fresh = newAudio();
    const std::string spoken = c.spoken(fresh.digits);
    SCOPED_TRACE("digits " + fresh.digits + ", spoken: " + spoken);
    EXPECT_EQ(answerSpoken(fresh.id, spoken), c.verdict);
  }
  // A spoken answer judges only audio captchas, and a selection only picture ones.
  EXPECT_EQ(
      httpPost(port(), "/answer", R"({"captchaid":")" + a.id + R"(","selection":[1,1,1,1,1,1]})")
          .body,
      "false\n");
  // Captcha `a` has had one answer by now, but of the wrong kind. That it is still judged true
  // shows that a selection does not spend an audio captcha.
  EXPECT_EQ(answerSpoken(a.id, a.digits), "true\n") << "a selection is no answer to it";
}

TEST_F(ServiceSettings, AudioCaptchasAreSingleUseAndVerifiedOnceLikePictureCaptchas) {
  start(R"("audioChallenge":"true","answerOnce":"true","siteSecret":"s3cret")");
  // Hides the fixture's helper of the same name, and returns the body alone.
  const auto verify = [&](const std::string& id) {
    return httpPost(port(), "/verify", R"({"captchaid":")" + id + R"(","secret":"s3cret"})").body;
  };
  Audio right = newAudio();
  EXPECT_EQ(answerSpoken(right.id, right.digits), "true\n");
  EXPECT_EQ(answerSpoken(right.id, right.digits), "false\n") << "a replayed right answer";
  EXPECT_EQ(httpGet(port(), "/audio/" + right.name).status, 404)
      << "a consumed captcha's recording";
  // Verified after the captcha and its recording are gone: consuming the captcha must leave the
  // pass in place.
  EXPECT_EQ(verify(right.id), "true\n");
  EXPECT_EQ(verify(right.id), "false\n");

  Audio wrong = newAudio();
  // The digits are random and could be 000000 themselves, in which case 111111 is sent, so this
  // answer is wrong whatever was drawn.
  EXPECT_EQ(answerSpoken(wrong.id, "000000" == wrong.digits ? "111111" : "000000"), "false\n");
  EXPECT_EQ(answerSpoken(wrong.id, wrong.digits), "false\n") << "the wrong answer consumed it";
  EXPECT_EQ(verify(wrong.id), "false\n");
}

TEST_F(ServiceSettings, AnAudioCaptchaAnsweredSoonerThanTheLeastAnswerTimeIsFalse) {
  start(R"("audioChallenge":"true","minAnswerTime":"2s")");
  Audio early = newAudio();
  // Made before the wait and left alone, so that after the same wait the two captchas differ only
  // in one having been answered early.
  Audio waited = newAudio();
  EXPECT_EQ(answerSpoken(early.id, early.digits), "false\n") << "answered at once";
  // Whole seconds of age: more than two have passed after three.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(answerSpoken(waited.id, waited.digits), "true\n");
  // By now the captcha is old enough, so age no longer explains the refusal: the early answer,
  // though it held the right digits, used it up.
  EXPECT_EQ(answerSpoken(early.id, early.digits), "false\n") << "the early answer spent it";
}

TEST_F(ServiceSettings, AnExpiredAudioCaptchaIsFalseItsRecordingGoneAndTheSweepRemovesIt) {
  start(R"("audioChallenge":"true","captchaLifetime":"1s")");
  Audio a = newAudio();
  Collection audio = collection("audiocaptchas");
  AudioCaptcha stored;
  // A lifetime of 1 s: expired once two whole seconds have passed, and
  // swept (every tenth of a lifetime, at least each second) soon after.
  bool swept = false;
  // Polls for up to about ten seconds. Asking for notFound() rather than for just any error keeps
  // a failing database from passing as a finished sweep.
  for (int i = 0; i < 100 && !swept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    swept = findRecord(audio, "id", a.id, stored).notFound();
  }
  EXPECT_TRUE(swept) << "the sweep left the audio captcha";
  EXPECT_EQ(httpGet(port(), "/audio/" + a.name).status, 404);
  EXPECT_EQ(answerSpoken(a.id, a.digits), "false\n");
}

TEST_F(ServiceSettings, WithAMaxSideEveryServeIsTheSameScaledPicture) {
  writeTexturedPictures(folder_.dir());
  start(R"("pictureMaxSide":"32")");
  Handed h = fetch();
  HttpReply a = httpGet(port(), "/image/" + h.imgs[0]);
  HttpReply b = httpGet(port(), "/image/" + h.imgs[0]);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  // The name ends in .png but the bytes are decoded as JPEG, the format the picture was stored in.
  std::optional<DecodeResult> d = dataToImage(a.body, "jpg");
  ASSERT_TRUE(d && !d->error);
  // The longer side goes from 64 to 32, a factor of one half, and the shorter follows from 48 to
  // 24, so the proportions are kept.
  EXPECT_EQ(d->picture.width, 32);
  EXPECT_EQ(d->picture.height, 24);
}

TEST_F(ServiceSettings, WithStrongPerturbationAndAMaxSideServesDifferInSizeAndStayWithinIt) {
  writeTexturedPictures(folder_.dir());
  start(R"("perturbPictures":"strong","pictureMaxSide":"32")");
  EXPECT_NE(service_->stdoutText().find("captcha settings: perturbPictures=strong"),
            std::string::npos)
      << service_->stdoutText();
  Handed h = fetch();
  std::set<std::string> bodies;
  std::set<std::pair<int, int>> sizes;
  for (int i = 0; i < 8; ++i) {
    HttpReply r = httpGet(port(), "/image/" + h.imgs[0]);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(headerOr(r, "Content-Type"), "image/jpeg");
    bodies.insert(r.body);
    std::optional<DecodeResult> d = dataToImage(r.body, "jpg");
    ASSERT_TRUE(d && !d->error);
    EXPECT_LE(std::max(d->picture.width, d->picture.height), 32);
    sizes.insert({d->picture.width, d->picture.height});
  }
  EXPECT_EQ(bodies.size(), 8u);
  // Sizes may repeat by chance among the eight serves, unlike the bodies, so three different ones
  // are enough to show that the size varies.
  EXPECT_GE(sizes.size(), 3u);
}

// Perturbed serves of a large picture fit the bound for perturbed serves,
// or pictureMaxSide where it is set, as under the example configuration.
TEST(PerturbedServes, ALargePictureIsServedWithinTheBoundAndDiffersOnEachServe) {
  TESSALY_REQUIRE_MONGO();
  struct Case {
    const char* name;
    bool example;  // the members go after examples/serverConfig.json's
    const char* members;
    // Both the upper bound and, halved, the lower one for the longer side of each serve.
    int longestAtMost;
  };
  const Case cases[] = {
      {"strong, the default bound", false, R"("perturbPictures":"strong")", 1024},
      {"faint, the default bound", false, R"("perturbPictures":"true")", 1024},
      {"strong, perturbedMaxSide 400", false,
       R"("perturbPictures":"strong","perturbedMaxSide":"400")", 400},
      {"the example configuration", true, R"("uuidSource":"internal")", 320},
  };
  // Larger than each bound in the table, so no case can pass without scaling.
  const std::string large = greyJpegFile(2048, 1536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFolder f;
    f.dir().write("images/leopard/a.jpg", large);
    // The same picture in both categories, so whichever one a captcha draws is a large one.
    f.dir().write("images/cat/b.jpg", large);
    if (c.example) {
      f.useExampleSettings(c.members);
    } else {
      f.addSettings(c.members);
    }
    std::unique_ptr<ServiceProcess> service = f.startAndWait();
    ASSERT_TRUE(service) << "the service did not come up";
    const HttpReply captcha = httpGet(f.port(), "/captcha");
    ASSERT_EQ(captcha.status, 200);
    std::smatch name;
    ASSERT_TRUE(std::regex_search(captcha.body, name, std::regex(R"re("([0-9a-f-]{36}\.png)")re")));
    std::set<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
      const HttpReply r = httpGet(f.port(), "/image/" + name[1].str());
      ASSERT_EQ(r.status, 200) << service->stdoutText();
      bodies.insert(r.body);
      std::optional<DecodeResult> d = dataToImage(r.body, "jpg");
      ASSERT_TRUE(d && !d->error);
      const int longest = std::max(d->picture.width, d->picture.height);
      EXPECT_LE(longest, c.longestAtMost);
      // Perturbing may shrink the picture further, but not below half the bound: 512 to 1024 by
      // default, 200 to 400 with the bound set to 400, and 160 to 320 under the example
      // configuration.
      EXPECT_GE(longest, c.longestAtMost / 2);
    }
    EXPECT_EQ(bodies.size(), 3u) << "a serve repeated";
  }
}

}  // namespace
}  // namespace tessaly
