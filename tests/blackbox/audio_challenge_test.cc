// Audio captchas in the real binary under the configuration users copy: the work they ask for,
// one rendering served a few times, the rendering queue's bound and the single answer.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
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

// An audio captcha as GET /audio hands it out, the work it asks for (none
// when bits is 0) and, from the store, the digits it speaks.
struct Served {
  // `name` is the recording's file name with its ".wav", ready to append to "/audio/". `salt`
  // stays empty when the captcha asks for no work, while `digits` and `lang` come from the
  // database, since the reply never shows them.
  std::string id, name, salt, digits, lang;
  int bits = 0;
};

// Runs the real binary against a database that the test reads too. Each test starts the service
// with its own settings, makes captchas with newAudio, which looks up the digits a visitor would
// have to hear, and sends them back with answer.
class AudioChallenge : public ::testing::Test {
 protected:
  // The service is not started here because its settings differ from test to test. The pictures
  // are needed by the tests that also ask for a picture captcha.
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    for (const char* category : {"leopard", "cat", "dog"}) {
      // The width grows with `i`, from 24 to 27, so the four pictures of a category differ from
      // one another.
      for (int i = 0; i < 4; ++i)
        folder_.dir().write(std::string("images/") + category + "/" + std::to_string(i) + ".jpg",
                            greyJpegFile(24 + i, 20));
    }
    // An Error tests true when it holds a failure, so ASSERT_FALSE is the check for success. The
    // store must use the folder's own database, or newAudio would not find the captchas the
    // service writes.
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }
  // `settings` is the text of JSON members without the enclosing braces. A fatal failure here ends
  // only this helper, not the test that called it.
  void start(const std::string& settings) {
    folder_.addSettings(settings);
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  std::uint16_t port() const { return folder_.port(); }

  // `query` is appended as it is, so it must bring its own "?". The helper expects status 200; a
  // test that expects a refusal has to send its request itself.
  Served newAudio(const std::string& query = "") {
    Served a;
    HttpReply r = httpGet(port(), "/audio" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    // The whole body must match, down to the final newline. Group 1 is the identifier, 2 the file
    // name, 3 the optional work member as a whole, 4 its salt and 5 its bits. Adding a group
    // before these would shift the numbers used below.
    static const std::regex shape(
        R"re(^\{"id":"([0-9a-f-]{36})","audio":"([0-9a-f-]{36}\.wav)"(,"pow":\{"salt":"([0-9a-f]{64})","bits":(\d+)\})?\}\n$)re");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
    // A reply of another shape leaves no groups, and the captcha goes back with its strings empty,
    // so that callers can stop on an empty `id` or `name`.
    if (m.empty()) return a;
    a.id = m[1];
    a.name = m[2];
    a.salt = m[4];
    // Without the work member group 5 takes no part in the match, and std::stoi would throw on its
    // empty text.
    a.bits = m[5].matched ? std::stoi(m[5]) : 0;
    AudioCaptcha stored;
    // Reads the record the service stored under this identifier, the only place the test can learn
    // the right answer from.
    EXPECT_FALSE(findRecord(Collection{store_.get(), "audiocaptchas"}, "id", a.id, stored));
    a.digits = stored.Digits;
    a.lang = stored.Lang;
    return a;
  }
  // POST /answer with `spoken` and, when given, `nonce`: the verdict's text.
  std::string answer(const std::string& id, const std::string& spoken,
                     const std::string& nonce = "") {
    // Both texts go into the JSON unescaped, so they must hold no quotes or backslashes. An empty
    // `nonce` leaves the member out altogether instead of sending it empty.
    std::string body = R"({"captchaid":")" + id + R"(","spoken":")" + spoken + "\"";
    if (!nonce.empty()) body += R"(,"nonce":")" + nonce + "\"";
    return httpPost(port(), "/answer", body + "}").body;
  }
  static std::string wrongDigits(const std::string& digits) {
    // Differs from `digits` whatever they are: "123456" gives "000000", and "000000" itself gives
    // "111111".
    return digits == "000000" ? "111111" : "000000";
  }

  ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  // Declared last so that it is destroyed first: the process is let go before the store and the
  // folder it works with.
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(AudioChallenge, UnderTheExampleSettingsItAsksForThePictureCaptchasWorkAndPassesWithIt) {
  start(testing::exampleSettingMembers() + R"(,"audioChallenge":"true")");
  Served a = newAudio();
  ASSERT_FALSE(a.id.empty());
  HttpReply picture = httpGet(port(), "/captcha");
  std::smatch m;
  // The match refers into `picture.body`, so `picture` has to outlive the use of `m` below.
  ASSERT_TRUE(std::regex_search(picture.body, m, std::regex(R"re("bits":(\d+))re")))
      << picture.body;
  EXPECT_EQ(a.bits, std::stoi(m[1])) << "the bits a picture captcha asks of the same client";
  ASSERT_GT(a.bits, 0) << "the example asks for work";
  // This must come before the answer with the nonce: an audio captcha takes one answer, so the
  // later "true" also proves that this refusal did not spend it.
  EXPECT_EQ(answer(a.id, a.digits), "false\n") << "the right digits without the work";
  FoundNonce found = findNonce(a.salt, a.bits);
  // minAnswerTime is 1 s, counted in whole seconds: more than one has
  // passed once two have.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(answer(a.id, a.digits, found.nonce), "true\n")
      << "an answer without work never reached the store, so the captcha waited for this one";

  Served other = newAudio();
  EXPECT_NE(other.salt, a.salt) << "each captcha its own salt";
  // The digits are right and the nonce is valid for the first salt, so only the tie between nonce
  // and salt can make this fail.
  EXPECT_EQ(answer(other.id, other.digits, findNonce(a.salt, a.bits).nonce), "false\n")
      << "another captcha's nonce";
}

TEST_F(AudioChallenge, ARecordingIsRenderedOnceAndServedThreeTimesAtMost) {
  struct Case {
    const char* name;
    std::string settings;
  };
  const Case cases[] = {
      {"audio alone", R"("audioChallenge":"true")"},
      {"example settings", testing::exampleSettingMembers() + R"(,"audioChallenge":"true")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's process has to go first, since the next one is started on the same port.
    service_.reset();
    start(c.settings);
    Served a = newAudio();
    Served b = newAudio();
    ASSERT_FALSE(a.name.empty());
    std::vector<HttpReply> fetched;
    for (int i = 0; i < 3; ++i) fetched.push_back(httpGet(port(), "/audio/" + a.name));
    for (const HttpReply& r : fetched) {
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(headerOr(r, "Content-Type"), "audio/wav");
      EXPECT_EQ(headerOr(r, "Cache-Control"), "no-store");
      EXPECT_EQ(r.body.substr(0, 4), "RIFF");
      // 44 bytes of WAV header, then 22050 samples a second of two bytes each: one second ends at
      // 44 + 44100 = 44144 bytes.
      EXPECT_GT(r.body.size(), 44u + 22050u * 2u);  // more than a second of sound
      // EXPECT_TRUE on the comparison, not EXPECT_EQ, which would print both binary bodies on a
      // failure.
      EXPECT_TRUE(r.body == fetched[0].body) << "one rendering, served again";
    }
    HttpReply fourth = httpGet(port(), "/audio/" + a.name);
    EXPECT_EQ(fourth.status, 404);
    // Cut to 200 characters so that a recording served by mistake does not flood the failure
    // message.
    EXPECT_EQ(fourth.body.substr(0, 200), "audio " + a.name + " does not exist in server\n");
    HttpReply another = httpGet(port(), "/audio/" + b.name);
    EXPECT_EQ(another.status, 200) << "another captcha's fetches are its own";
    EXPECT_FALSE(another.body == fetched[0].body);
  }
}

TEST_F(AudioChallenge, ItSpeaksFiveToSevenDigitsUnlessHardeningIsOffAndTakesAnyCountAsTheAnswer) {
  struct Case {
    const char* name;
    std::string settings;
    std::size_t fewest, most;
    double longestSeconds;
  };
  const Case cases[] = {
      {"audio alone, hardened by default", R"("audioChallenge":"true")", 5, 7, 9.5},
      {"example settings", testing::exampleSettingMembers() + R"(,"audioChallenge":"true")", 5, 7,
       9.5},
      {"hardening off", R"("audioChallenge":"true","audioHardening":"false")", 6, 6, 12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    start(c.settings);
    // Thirty captchas draw each of three counts with a chance of one in
    // 190,000 of missing one.
    std::vector<Served> made;
    // Start values beyond any expected count, so the first captcha sets both.
    std::size_t fewest = 99, most = 0;
    for (int i = 0; i < 30; ++i) {
      made.push_back(newAudio());
      const std::size_t n = made.back().digits.size();
      EXPECT_EQ(made.back().digits.find_first_not_of("0123456789"), std::string::npos);
      fewest = std::min(fewest, n);
      most = std::max(most, n);
    }
    EXPECT_EQ(fewest, c.fewest);
    EXPECT_EQ(most, c.most);
    HttpReply wav = httpGet(port(), "/audio/" + made.front().name);
    ASSERT_EQ(wav.status, 200);
    // Bytes to seconds: 441044 bytes less the 44 of the header are 220500 samples, which at 22050
    // a second last 10.0 s.
    EXPECT_LT((wav.body.size() - 44) / 2 / 22050.0, c.longestSeconds);
    // The shortest and the longest are each right with their own count; a
    // digit more or fewer is wrong (each captcha takes one answer).
    std::sort(made.begin(), made.end(),
              [](const Served& a, const Served& b) { return a.digits.size() < b.digits.size(); });
    struct Try {
      const Served& captcha;
      std::string spoken;
      const char* verdict;
    };
    // After sorting, positions 0, 29, 1 and 28 of the thirty are four different captchas, so no
    // try finds its captcha already spent by another.
    const Try tries[] = {
        {made.front(), made.front().digits, "true\n"},
        {made.back(), made.back().digits, "true\n"},
        {made[1], made[1].digits + "0", "false\n"},
        {made[made.size() - 2], made[made.size() - 2].digits.substr(1), "false\n"},
    };
    // Asking for work marks the example settings here, the ones with a minimum answer time. One
    // wait after the last captcha was made covers them all.
    if (made.front().bits > 0)
      std::this_thread::sleep_for(std::chrono::seconds(2));  // minAnswerTime
    for (const Try& t : tries) {
      SCOPED_TRACE(t.spoken);
      const std::string nonce =
          t.captcha.bits > 0 ? findNonce(t.captcha.salt, t.captcha.bits).nonce : "";
      EXPECT_EQ(answer(t.captcha.id, t.spoken, nonce), t.verdict);
    }
  }
}

TEST_F(AudioChallenge, ALanguageAskedForIsStoredSpokenAndPassedByTheSameDigits) {
  struct Setting {
    const char* name;
    std::string settings;
  };
  const Setting settings[] = {
      {"example settings", testing::exampleSettingMembers() + R"(,"audioChallenge":"true")"},
      {"hardening off", R"("audioChallenge":"true","audioHardening":"false")"},
  };
  struct Case {
    const char* query;
    const char* stored;
  };
  // What is not a short tag of a language the service speaks is English,
  // never an error and never text handed to the synthesizer.
  const Case cases[] = {
      {"?lang=de", "de"},
      {"?lang=zh-Hant", "zh"},
      {"?lang=ja-JP&x=1", "ja"},
      {"?x=1&lang=pt-BR", "pt"},
      {"", "en"},
      {"?lang=", "en"},
      {"?lang=fi", "en"},
      {"?lang=de%2Bf3", "en"},
      {"?lang=de+f3", "en"},
      {"?lang=%3Cspeak%3E", "en"},
      {"?language=de", "en"},
      // The query is read as a form is: escapes decoded, the first of a name counts.
      {"?lang=d%65", "de"},
      {"?lang=%66%72-CA", "fr"},
      {"?lang=it&lang=de", "it"},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    service_.reset();
    start(setting.settings);
    std::vector<Served> made;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      made.push_back(newAudio(c.query));
      EXPECT_EQ(made.back().lang, c.stored);
      HttpReply wav = httpGet(port(), "/audio/" + made.back().name);
      ASSERT_EQ(wav.status, 200) << wav.body;
      EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
      EXPECT_GT(wav.body.size(), 44u + 22050u * 2u) << "more than a second of sound";
    }
    if (made.front().bits > 0)
      std::this_thread::sleep_for(std::chrono::seconds(2));  // minAnswerTime
    // `made[i]` came from `cases[i]`, as the loop above added one captcha per case in order.
    for (std::size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(cases[i].query);
      const Served& a = made[i];
      const std::string nonce = a.bits > 0 ? findNonce(a.salt, a.bits).nonce : "";
      EXPECT_EQ(answer(a.id, a.digits, nonce), "true\n") << "the digits, whatever the language";
    }
  }
}

TEST_F(AudioChallenge, MakingOneTakesFromTheSameBucketAsAPictureCaptcha) {
  start(testing::exampleSettingMembers() + R"(,"audioChallenge":"true","captchasPerMinute":"4")");
  struct Step {
    const char* target;
    int status;
  };
  // A bucket of four: the first four requests, two of each kind, empty it, and then both kinds are
  // refused. Separate buckets would still let the fifth and sixth through.
  const Step steps[] = {{"/captcha", 200}, {"/audio", 200}, {"/audio", 200},
                        {"/captcha", 200}, {"/audio", 429}, {"/captcha", 429}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.target);
    HttpReply r = httpGet(port(), s.target);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 429) {
      EXPECT_NE(headerOr(r, "Retry-After"), "<none>");
    }
  }
}

// The service sees two processors, as on a small machine: eight handler
// threads, which a queue of renderings would all hold.
class TwoProcessors {
 public:
  // Affinity 0 means the calling thread, and a child process inherits its mask, so a service
  // started while this object lives is confined as well.
  TwoProcessors() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes the first two processors this thread may use, which need not be numbers 0 and 1 in a
    // container. Where only one is allowed, it settles for that one.
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++n;
      }
    }
    sched_setaffinity(0, sizeof two, &two);
  }
  // Gives the thread its old mask back; a service already started keeps the two processors.
  ~TwoProcessors() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

TEST_F(AudioChallenge, WhileHundredsOfConnectionsFetchRecordingsAnotherClientsCaptchaIsPrompt) {
  // A hundred connections from each of four clients (as many as one
  // client may hold), each fetching a few recordings in turn: one rendering
  // takes about 10 ms, so a queue of them all would hold a request behind
  // it for seconds.
  constexpr int kClients = 4, kPerClient = 100, kEach = 3;
  // 400 connections with three recordings each need 1200 captchas, hence the very high
  // captchasPerMinute below.
  constexpr int kConnections = kClients * kPerClient;
  {
    // The inner scope ends right after start-up, so the test's own threads are not squeezed onto
    // the service's two processors.
    TwoProcessors small;
    start(testing::exampleSettingMembers() +
          R"(,"audioChallenge":"true","captchasPerMinute":"100000")");
  }
  std::vector<std::string> names(kConnections * kEach);
  {
    // Compiled once: the makers only match with it.
    const std::regex recordingName(R"re("audio":"([^"]+)")re");
    std::vector<std::thread> makers;
    for (int t = 0; t < 6; ++t) {
      makers.emplace_back([&, t] {
        // Maker `t` fills places t, t + 6, t + 12 and so on; no two makers write the same string,
        // so `names` needs no lock.
        for (std::size_t i = t; i < names.size(); i += 6) {
          HttpReply r = httpGet(port(), "/audio");
          std::smatch m;
          // A reply without a recording leaves its place empty, which the check after the joins
          // reports.
          if (std::regex_search(r.body, m, recordingName)) names[i] = m[1];
        }
      });
    }
    for (std::thread& t : makers) t.join();
  }
  for (const std::string& name : names) ASSERT_FALSE(name.empty());

  std::atomic<int> wavs{0}, busy{0}, other{0};
  std::string otherReply;
  std::mutex otherMu;
  // One place more than there are connections, for the main thread, so that its timed requests
  // begin together with the flood.
  std::barrier ready(kConnections + 1);
  std::vector<std::thread> flood;
  for (int t = 0; t < kConnections; ++t) {
    flood.emplace_back([&, t] {
      // The last octet is the client: threads 0 to 99 get 3, and thread 250 gets 3 + 250 / 100 =
      // 5. The timed client uses 2, which no flood thread has.
      const std::string source = "127.0.0." + std::to_string(3 + t / kPerClient);
      ready.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) {
        HttpConnection c(port(), source.c_str());
        // Thread 5 fetches places 15, 16 and 17. Each recording is fetched just once, so the limit
        // on fetches per recording never comes into play.
        c.send("GET /audio/" + names[t * kEach + k] +
               " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        HttpReply r = c.readReply(false, std::chrono::seconds(60));
        if (r.status == 200 && r.body.starts_with("RIFF")) {
          ++wavs;
        } else if (r.status == 503 && headerOr(r, "Retry-After") != "<none>" &&
                   r.body == "audio busy, try again\n") {
          ++busy;
        } else {
          ++other;
          // The counter is atomic but the string is not. Only the latest unexpected reply is kept,
          // as a sample for the failure message.
          std::lock_guard lock(otherMu);
          otherReply = std::to_string(r.status) + " " + r.body.substr(0, 80);
        }
      }
    });
  }
  ready.arrive_and_wait();
  // While the flood runs: a captcha for another client, asked for a few
  // times. 2 s is far beyond a captcha's cost and well below the stall of
  // the queue of renderings.
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    // The clock starts before connecting, so time spent waiting to be accepted counts too.
    auto start = Clock::now();
    HttpConnection c(port(), "127.0.0.2");
    ASSERT_TRUE(c.send("GET /captcha HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    HttpReply r = c.readReply(false, std::chrono::seconds(60));
    slowest = std::max(slowest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    EXPECT_EQ(r.status, 200);
  }
  for (std::thread& t : flood) t.join();
  EXPECT_LT(slowest, std::chrono::seconds(2));
  // Being told to try again is an accepted outcome; anything else is not. Reading the string
  // without the lock is fine once the flood has been joined.
  EXPECT_EQ(other, 0) << otherReply;
  // Without this, a service that turned every fetch away as busy would pass. How many are turned
  // away depends on the machine, so that number is only printed.
  EXPECT_GT(wavs, 0);
  std::cout << "audio flood: " << wavs << " recordings, " << busy << " busy, slowest captcha "
            << slowest.count() << " ms\n";
}

TEST_F(AudioChallenge, AnAudioCaptchaTakesOneAnswerWhateverAnswerOnceSays) {
  struct Case {
    const char* name;
    std::string settings;
  };
  const Case cases[] = {
      {"answerOnce off", R"("audioChallenge":"true","siteSecret":"s3cret")"},
      {"answerOnce on", R"("audioChallenge":"true","siteSecret":"s3cret","answerOnce":"true")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    start(c.settings);
    Served wrongFirst = newAudio();
    // These settings ask for no work and no waiting, so the digits alone decide and the first
    // answer can be sent at once.
    EXPECT_EQ(answer(wrongFirst.id, wrongDigits(wrongFirst.digits)), "false\n");
    EXPECT_EQ(answer(wrongFirst.id, wrongFirst.digits), "false\n") << "spent by the wrong answer";
    // Answering takes the recording away as well, although it was never fetched.
    EXPECT_EQ(httpGet(port(), "/audio/" + wrongFirst.name).status, 404);

    Served right = newAudio();
    EXPECT_EQ(answer(right.id, right.digits), "true\n");
    EXPECT_EQ(answer(right.id, right.digits), "false\n") << "a replayed right answer";
    const std::string verify = R"({"captchaid":")" + right.id + R"(","secret":"s3cret"})";
    // The refused replay above did not undo the pass: the site can still confirm it, but once
    // only.
    EXPECT_EQ(httpPost(port(), "/verify", verify).body, "true\n");
    EXPECT_EQ(httpPost(port(), "/verify", verify).body, "false\n");
  }
}

}  // namespace
}  // namespace tessaly
