// The captcha settings: reading them, and what each does to answers, pictures and the store.
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/settings.h"
#include "captcha/engine.h"
#include "captcha/expiry_queue.h"
#include "captcha/generate.h"
#include "captcha/options.h"
#include "captcha/pictures.h"
#include "captcha/sweep.h"
#include "captcha/validate.h"
#include "support/capture.h"
#include "support/jpeg_fixtures.h"
#include "support/memory_store.h"
#include "support/recording_metrics.h"
#include "support/recording_store.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using Names = std::vector<std::string>;
using Sel = std::vector<std::int64_t>;

TEST(CaptchaSettings, LifetimeTextsAgainstTheSecondsTheyGive) {
  struct Case {
    const char* text;
    // No value means that the text is refused as a whole, with no part of it used.
    std::optional<std::int64_t> want;
  };
  // The parts are added in whatever order they come: 5s1m is 5 + 60 = 65. A unit is needed after
  // each number, in lower case, and neither a sign, a fraction nor a space is taken. The longest
  // lifetime is 8784h, which is 366 days; zero is refused, as is a number too large for 64 bits.
  const Case cases[] = {
      {"90s", 90},
      {"10m", 600},
      {"1h", 3600},
      {"1h30m", 5400},
      {"2m5s", 125},
      {"5s1m", 65},
      {"1s", 1},
      {"8784h", 8784 * 3600},
      {"", std::nullopt},
      {"0s", std::nullopt},
      {"10", std::nullopt},
      {"10 minutes", std::nullopt},
      {"m", std::nullopt},
      {"-5s", std::nullopt},
      {"1.5h", std::nullopt},
      {"10M", std::nullopt},
      {"8785h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {" 10m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLifetime(c.text), c.want);
  }
}

// What one configuration text gives: the options and the log.
struct Read {
  CaptchaOptions options;
  std::string log;
};

// Takes the path from file text to settings: decode, read, then log. Nothing is captured before
// logSettings, so the log holds just the lines that this call writes.
Read readOptions(const std::string& json) {
  RawSettings raw;
  (void)decodeServerConfig(json, &raw);
  SettingsRead read = readSettings(raw);
  // Must be set up before logSettings runs, or its lines would go past the capture.
  testing::LogCapture log;
  logSettings(read);
  return Read{read.settings.captcha, log.text()};
}

TEST(CaptchaSettings, EachValueThatCannotBeReadIsOneLogLineAndLeavesItsSettingOff) {
  struct Case {
    const char* json;
    bool answerOnce, perturb;
    // No value means that captchas do not expire.
    std::optional<std::int64_t> lifetime;
    const char* secret;
    const char* wantLog;  // a part of the one line logged, or "" for no line
    // These last fields have defaults, equal to the settings' own, so that rows about other
    // settings can leave them out.
    bool balanced = false;
    int pictures = 6;
    std::optional<std::int64_t> minimum = std::nullopt;
  };
  // A setting that was read is named in one summary line, and one that was refused gives a line of
  // its own. One left at its default gives none, so six pictures, written out or not, log nothing.
  // A bare 600 is no lifetime: the number is read as the text 600, which lacks a unit.
  const Case cases[] = {
      {R"({"serverPort":"1"})", false, false, std::nullopt, "", ""},
      {R"({"answerOnce":"","captchaLifetime":"","siteSecret":"","perturbPictures":""})", false,
       false, std::nullopt, "", ""},
      {R"({"answerOnce":"false","perturbPictures":"false"})", false, false, std::nullopt, "", ""},
      {R"({"answerOnce":"true","captchaLifetime":"10m","siteSecret":"s3cret","perturbPictures":"true"})",
       true, true, 600, "s3cret",
       "captcha settings: answerOnce captchaLifetime=600s siteSecret=(set) perturbPictures\n"},
      {R"({"answerOnce":"yes"})", false, false, std::nullopt, "",
       "\"answerOnce\" is \"yes\", not \"true\" or \"false\"; answerOnce stays off\n"},
      {R"({"perturbPictures":"TRUE"})", false, false, std::nullopt, "",
       "perturbPictures stays off\n"},
      {R"({"captchaLifetime":"10 minutes"})", false, false, std::nullopt, "",
       "\"captchaLifetime\" is \"10 minutes\", not a duration such as \"90s\", \"10m\" or \"1h\"; "
       "captchas do not expire\n"},
      // true, false and whole numbers read as their text would.
      {R"({"answerOnce":true,"perturbPictures":false})", true, false, std::nullopt, "",
       "captcha settings: answerOnce\n"},
      {R"({"captchaLifetime":600})", false, false, std::nullopt, "",
       "\"captchaLifetime\" is \"600\", not a duration"},
      {R"({"siteSecret":["s3cret"]})", false, false, std::nullopt, "",
       "\"siteSecret\" is an array, which is not read as text; the default (none) holds\n"},
      {R"({"siteSecret":12.5})", false, false, std::nullopt, "",
       "\"siteSecret\" is a number with a fraction or an exponent, which is not read as text"},
      // A file that does not parse is ignored whole, silently, as before.
      {R"({"answerOnce":true,)", false, false, std::nullopt, "", ""},
      {R"({"answerOnce":null})", false, false, std::nullopt, "", ""},
      {R"({"balancedDraw":"true","picturesPerCaptcha":"9"})", false, false, std::nullopt, "",
       "captcha settings: balancedDraw picturesPerCaptcha=9\n", true, 9},
      {R"({"picturesPerCaptcha":"6"})", false, false, std::nullopt, "", ""},
      {R"({"picturesPerCaptcha":"16"})", false, false, std::nullopt, "",
       "captcha settings: picturesPerCaptcha=16\n", false, 16},
      {R"({"picturesPerCaptcha":"5"})", false, false, std::nullopt, "",
       "picturesPerCaptcha \"5\" is not a whole number from 6 to 16: using 6\n"},
      {R"({"picturesPerCaptcha":"17"})", false, false, std::nullopt, "",
       "is not a whole number from 6 to 16"},
      {R"({"picturesPerCaptcha":"nine"})", false, false, std::nullopt, "",
       "is not a whole number from 6 to 16"},
      {R"({"picturesPerCaptcha":" 9"})", false, false, std::nullopt, "",
       "is not a whole number from 6 to 16"},
      {R"({"minAnswerTime":"1s"})", false, false, std::nullopt, "",
       "captcha settings: minAnswerTime=1s\n", false, 6, 1},
      {R"({"minAnswerTime":"10m"})", false, false, std::nullopt, "",
       "captcha settings: minAnswerTime=600s\n", false, 6, 600},
      {R"({"minAnswerTime":"11m"})", false, false, std::nullopt, "",
       "\"minAnswerTime\" is \"11m\", not a duration from \"1s\" to \"10m\"; answers are "
       "taken however soon they come\n"},
      {R"({"minAnswerTime":"0s"})", false, false, std::nullopt, "",
       "not a duration from \"1s\" to \"10m\""},
      {R"({"minAnswerTime":1})", false, false, std::nullopt, "",
       "\"minAnswerTime\" is \"1\", not a duration"},
      {R"({"balancedDraw":"yes"})", false, false, std::nullopt, "",
       "\"balancedDraw\" is \"yes\", not \"true\" or \"false\"; balancedDraw stays off\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Read r = readOptions(c.json);
    EXPECT_EQ(r.options.answerOnce, c.answerOnce);
    EXPECT_EQ(r.options.perturbPictures, c.perturb);
    EXPECT_EQ(r.options.lifetime, c.lifetime);
    EXPECT_EQ(r.options.siteSecret, c.secret);
    EXPECT_EQ(r.options.balancedDraw, c.balanced);
    EXPECT_EQ(r.options.picturesPerCaptcha, c.pictures);
    EXPECT_EQ(r.options.minAnswerTime, c.minimum);
    size_t lines = std::count(r.log.begin(), r.log.end(), '\n');
    // The first character of wantLog is its end mark when the row expects no line. The search
    // below then finds the empty text at once, so the line count alone decides such a row.
    EXPECT_EQ(lines, *c.wantLog ? 1u : 0u) << r.log;
    EXPECT_NE(r.log.find(c.wantLog), std::string::npos) << r.log;
    // Checked in each row, since the secret could get out in two ways: through the summary, which
    // writes (set) in its place, or through a complaint about a value of the wrong kind, which
    // names the kind and not the value.
    EXPECT_EQ(r.log.find("s3cret"), std::string::npos) << "the secret is never logged";
  }
}

TEST(CaptchaSettings, PictureExposureTakesACountAndAnOptionalWindowOfAMinuteOrMore) {
  struct Case {
    const char* json;
    int cap;  // 0: no bound
    // In seconds; one day when the text gives no window.
    std::int64_t window;
    const char* wantLog;
  };
  // A refused text changes neither part: 5/30s leaves the count at 0 and the window at one day,
  // rather than keeping the 5. The count ends at 65535 and the window begins at one minute. The
  // 1/1m row holds the lowest value of both.
  const Case cases[] = {
      {R"({"pictureExposure":"100"})", 100, 86400,
       "captcha settings: pictureExposure=100/86400s\n"},
      {R"({"pictureExposure":25})", 25, 86400, "captcha settings: pictureExposure=25/86400s\n"},
      {R"({"pictureExposure":"5/1h"})", 5, 3600, "captcha settings: pictureExposure=5/3600s\n"},
      {R"({"pictureExposure":"1/1m"})", 1, 60, "captcha settings: pictureExposure=1/60s\n"},
      {R"({"pictureExposure":"65535"})", 65535, 86400, "pictureExposure=65535/86400s"},
      {R"({"pictureExposure":""})", 0, 86400, ""},
      {R"({"pictureExposure":"0"})", 0, 86400, "not a whole number from 1 to 65535"},
      {R"({"pictureExposure":"65536"})", 0, 86400, "not a whole number from 1 to 65535"},
      {R"({"pictureExposure":"5/30s"})", 0, 86400, "(at least \"1m\")"},
      {R"({"pictureExposure":"5/"})", 0, 86400, "pictures show without bound\n"},
      {R"({"pictureExposure":"/1h"})", 0, 86400, "pictures show without bound\n"},
      {R"({"pictureExposure":"ten"})", 0, 86400, "pictures show without bound\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Read r = readOptions(c.json);
    EXPECT_EQ(r.options.exposure.cap, c.cap);
    EXPECT_EQ(r.options.exposure.windowSeconds, c.window);
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), *c.wantLog ? 1 : 0) << r.log;
    EXPECT_NE(r.log.find(c.wantLog), std::string::npos) << r.log;
  }
}

TEST(CaptchaSettings, SecretsCompareWhole) {
  // Long enough that a comparison stopping at some fixed length would be noticed.
  const std::string longSecret(4096, 'k');
  struct Case {
    const char* what;
    std::string given, secret;
    bool same;
  };
  // Each wrong row differs in one way only. Dropping the first k of the long secret and adding an
  // x keeps its length at 4096, so that only the last byte differs. The texts with a zero byte are
  // given with their lengths, because the zero would otherwise end them, and the first would then
  // equal the secret.
  const Case cases[] = {
      {"the secret itself", "s3cret", "s3cret", true},
      {"a long secret itself", longSecret, longSecret, true},
      {"nothing", "", "s3cret", false},
      {"its beginning", "s3cre", "s3cret", false},
      {"one byte more", "s3cret!", "s3cret", false},
      {"another first byte", "S3cret", "s3cret", false},
      {"another middle byte", "s3cRet", "s3cret", false},
      {"another last byte", "s3creT", "s3cret", false},
      {"a long secret with its last byte changed", longSecret.substr(1) + "x", longSecret, false},
      {"a long secret but its last byte", longSecret.substr(1), longSecret, false},
      {"a zero byte after it", std::string("s3cret\0", 7), "s3cret", false},
      {"a zero byte inside", std::string("s3\0ret", 6), "s3cret", false},
      // No secret is no password: nothing passes it.
      {"nothing against an empty secret", "", "", false},
      {"something against an empty secret", "s3cret", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sameSecret(c.given, c.secret), c.same);
  }
}

TEST(CaptchaSettings, AWipedSecretKeepsItsSizeAndHoldsOnlyZeros) {
  // Empty, short and long: common standard libraries keep a short string inside the object and a
  // long one on the heap, and both must be overwritten. The loop variable is a copy because
  // wipeSecret changes it.
  for (std::string text : {std::string(), std::string("s3cret"), std::string(300, 'k')}) {
    SCOPED_TRACE(text.size());
    const std::size_t size = text.size();
    wipeSecret(text);
    EXPECT_EQ(text, std::string(size, '\0'));
  }
}

// A captcha's three kinds of documents on a memory store whose clock the
// test moves; the engine and the picture server run under `options_`.
class EngineSettings : public ::testing::Test {
 protected:
  EngineSettings() {
    // The engine's clock and the store's stamps both read now_, so a document's age is exactly
    // what a test adds to now_. With two clocks the one-second limits below could not be tested.
    options_.now = [this] { return now_.load(); };
    store_.stampWith([this] { return std::optional<std::int64_t>(now_.load()); });
    // A single real picture, as the picture server needs a file that it can decode. The dataset
    // names the same file, so captchas drawn by the engine show it too.
    images_.write("imgs/leopard/a.jpg", greyJpegFile(8, 8));
    dataset_.entries["leopard"] = {"a.jpg"};
    dataset_.drawable = {"leopard"};
  }
  // Stores captcha `id`: pictures "<id>-<k>.png" of leopard/a.jpg, its
  // captcha and its solution (leopard, cat, leopard).
  void storeCaptcha(const std::string& id) { storeCaptcha(id, engine_); }
  // Writes the records directly instead of drawing a captcha, so that the right answer is known
  // beforehand. Nothing is noted in an expiry queue on this path: a test that wants that must do
  // it itself. All are stamped with the store's present time.
  void storeCaptcha(const std::string& id, const CaptchaEngine& engine) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_FALSE(insertRecord(engine.pictures, ImgFakePath{id, "leopard/a.jpg", picture(id, k)}));
    }
    EXPECT_FALSE(insertRecord(engine.captchas, Captcha{id, {}, "leopard", ""}));
    EXPECT_FALSE(insertRecord(
        engine.solutions,
        CaptchaSol{id, Names(3, "a.jpg"), {"leopard", "cat", "leopard"}, "leopard", ""}));
  }
  // Captchas "c0" .. "c<count - 1>" stored through `engine`, noted in
  // `queue`, and then past the lifetime, which must be set.
  void storeExpired(const CaptchaEngine& engine, ExpiryQueue& queue, int count) {
    for (int i = 0; i < count; ++i) {
      storeCaptcha("c" + std::to_string(i), engine);
      // Noted with the same second that the store stamps on the documents, as the clock does not
      // move within the loop.
      queue.note("c" + std::to_string(i), now_);
    }
    // One second more than the lifetime, because the queue pass leaves a captcha alone while its
    // age merely equals the lifetime. Reading the lifetime when none is set would be undefined.
    now_ += *options_.lifetime + 1;
  }
  static std::string picture(const std::string& id, int k) {
    return id + "-" + std::to_string(k) + ".png";
  }
  bool answer(const std::string& id, const Sel& sel) {
    return validateCaptcha(engine_, CaptchaAnswer{id, sel});
  }
  bool served(const std::string& name) {
    // Takes up what serving a picture prints, to keep it out of the test's output.
    testing::FdCapture out;
    PictureBytes jpeg;
    return pictures_.servePicture(name, jpeg) == PictureOutcome::kServed;
  }
  size_t count(const char* collection) const { return store_.documents(collection).size(); }

  // Follows from the stored categories leopard, cat, leopard: 1 where the picture matches the
  // question. The wrong one also picks the cat.
  const Sel right_{1, 0, 1};
  const Sel wrong_{1, 1, 1};
  // Atomic because the answering threads and the sweep's thread read the clock too.
  std::atomic<std::int64_t> now_{1'700'000'000};
  CaptchaOptions options_;
  testing::TempDir images_;
  Dataset dataset_;
  MemoryStore store_;
  // "g1", "g2", ... for the captchas the engine makes itself, "g1-1",
  // "g1-2", ... for their pictures.
  struct CountingIds : IdSource {
    // Counts upwards instead of drawing at random, so a test can name the captchas before they are
    // made.
    Error newId(std::string& id) override {
      id = "g" + std::to_string(++made);
      return Error();
    }
    // The first identifier is the captcha's and the rest are built from it: a count of 4 gives g1,
    // g1-1, g1-2 and g1-3. One call uses up one number however many identifiers it returns, so the
    // next captcha is g2. A count of 0 uses none.
    Error newIds(std::size_t count, std::vector<std::string>& ids) override {
      ids.clear();
      if (count == 0) return Error();
      // newId fills the new empty string in place, so ids[0] is ready when the loop below builds
      // on it.
      if (Error err = newId(ids.emplace_back())) return err;
      for (std::size_t k = 1; k < count; ++k) ids.push_back(ids[0] + "-" + std::to_string(k));
      return Error();
    }
    std::atomic<int> made{0};
  } ids_;
  // An engine of this fixture's settings and identifiers on `store`.
  CaptchaEngine engineOn(Store& store, ExpiryQueue* expiring = nullptr) {
    return CaptchaEngine{dataset_,
                         Collection{&store, "captchas"},
                         Collection{&store, "captchassolutions"},
                         Collection{&store, "imgfakepath"},
                         ids_,
                         options_,
                         Collection{&store, "captchaspassed"},
                         expiring};
  }
  // Stands after everything engineOn reads, since members are built in the order they are
  // declared.
  CaptchaEngine engine_ = engineOn(store_);
  PictureServer pictures_{engine_.pictures, images_.file("imgs"), 2, noMetrics(), nullptr,
                          options_};
};

TEST_F(EngineSettings, WithNoSettingACaptchaIsJudgedAgainAndAgainAndNeverExpires) {
  storeCaptcha("c");
  // Ten years on, far beyond any lifetime that the settings would take.
  now_ += 10 * 365 * 86400;
  // A wrong answer comes before a right one in each round, so neither of them may spend the
  // captcha.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(answer("c", wrong_));
    EXPECT_TRUE(answer("c", right_));
  }
  EXPECT_TRUE(served(picture("c", 0)));
  EXPECT_EQ(count("captchaspassed"), 0u) << "passes are recorded only with a site secret";
}

// Each row answers a fresh captcha once with answerOnce set; whatever the
// first verdict, every later answer is false and the pictures are gone.
TEST_F(EngineSettings, WithAnswerOnceTheFirstAnswerConsumesTheCaptcha) {
  // Changed after engine_ and pictures_ were built. This fixture's tests count on both seeing the
  // present value of options_.
  options_.answerOnce = true;
  struct Case {
    const char* id;
    Sel first;
    bool want;
  };
  const Case cases[] = {{"right-first", right_, true}, {"wrong-first", wrong_, false}};
  auto check = [&](const Case& c) {
    storeCaptcha(c.id);
    EXPECT_TRUE(served(picture(c.id, 1))) << "served until answered";
    // The verdict on the first answer is still the true one: being spent concerns only what comes
    // later.
    EXPECT_EQ(answer(c.id, c.first), c.want);
    EXPECT_FALSE(answer(c.id, right_)) << "a replay of the right answer";
    EXPECT_FALSE(answer(c.id, wrong_));
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(served(picture(c.id, k))) << k;
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    check(c);
  }
  // Nothing is left of either captcha in any of the three collections, so the sweep finds no work
  // after an answer.
  EXPECT_EQ(count("captchassolutions"), 0u);
  EXPECT_EQ(count("imgfakepath"), 0u);
  EXPECT_EQ(count("captchas"), 0u);
}

TEST_F(EngineSettings, WithAnswerOnceOfManySimultaneousRightAnswersExactlyOneIsTrue) {
  options_.answerOnce = true;
  constexpr int kAnswers = 32, kRounds = 5;
  testing::LogCapture log;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race-" + std::to_string(round);
    storeCaptcha(id);
    std::atomic<int> accepted{0};
    // Holds the threads back until all 32 are there. Started one by one, the first could finish
    // before the last began, and there would be no race.
    std::barrier start(kAnswers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kAnswers; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (answer(id, right_)) ++accepted;
      });
    }
    for (auto& th : threads) th.join();
    // Reading the solution and deleting it afterwards in a second step would let two threads read
    // it and both be accepted. Taking it must be one operation on the store.
    EXPECT_EQ(accepted.load(), 1);
  }
}

// Each row answers a fresh captcha right once, `elapsed` whole seconds by
// the store's clock after it was made.
TEST_F(EngineSettings, WithAMinimumAnswerTimeOnlyAnAnswerMoreThanItsWholeSecondsLaterCounts) {
  struct Case {
    std::int64_t minimum, elapsed;
    bool answerOnce, want;
  };
  // An elapsed time equal to the minimum is still too soon, because the stamps are whole seconds:
  // a captcha made at 10.9 s and answered at 11.0 s shows a difference of 1 though only 0.1 s went
  // by. Two seconds on the clock mean more than one real second.
  const Case cases[] = {
      {1, 0, false, false}, {1, 1, false, false}, {1, 2, false, true}, {5, 5, false, false},
      {5, 6, false, true},  {1, 0, true, false},  {1, 2, true, true},
  };
  options_.siteSecret = "s3cret";
  testing::LogCapture log;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "soon-" + std::to_string(n++);
    SCOPED_TRACE(id);
    options_.minAnswerTime = c.minimum;
    options_.answerOnce = c.answerOnce;
    // Passes of earlier rows stay in the store, so the row compares with the count from before.
    const std::size_t passes = count("captchaspassed");
    storeCaptcha(id);
    now_ += c.elapsed;
    EXPECT_EQ(answer(id, right_), c.want);
    EXPECT_EQ(count("captchaspassed"), passes + (c.want ? 1 : 0))
        << "a pass is recorded only when it counts";
    // Under single use the early answer spent the captcha; without, the
    // same answer counts once the time has passed.
    now_ += c.minimum + 1;
    // By now more than the minimum has passed in each row. With answerOnce the first answer, early
    // or not, took the solution, so this one fails; otherwise it is accepted.
    EXPECT_EQ(answer(id, right_), !c.answerOnce);
  }
  EXPECT_NE(log.text().find("captcha soon-0 was answered sooner than minAnswerTime"),
            std::string::npos)
      << log.text();
}

TEST_F(EngineSettings, WithALifetimeOldCaptchasAreJudgedFalseAndTheirPicturesNotServed) {
  options_.lifetime = 600;
  storeCaptcha("young");
  struct Case {
    std::int64_t age;
    bool live;
  };
  // The lifetime is the first age that no longer counts: 599 is live, 600 is not. One captcha
  // serves all the rows, which works because answerOnce is off and the ages only grow.
  const Case cases[] = {{0, true}, {599, true}, {600, false}, {86400, false}};
  const std::int64_t made = now_;
  testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    // Set from the time of making and not added to, so each age stands for itself.
    now_ = made + c.age;
    EXPECT_EQ(answer("young", right_), c.live);
    EXPECT_EQ(served(picture("young", 0)), c.live);
  }
  EXPECT_NE(log.text().find("captcha young has expired"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("imgfakepath young-0.png has expired"), std::string::npos)
      << log.text();

  // A document of unknown age (its identifier holds no time) never expires.
  store_.stampWith([] { return std::optional<std::int64_t>(); });
  // Stored while the stamp gives no time, so this captcha has no age to compare and is kept. The
  // picture check below shows that the same holds for pictures.
  storeCaptcha("untimed");
  now_ += 10 * 365 * 86400;
  EXPECT_TRUE(answer("untimed", right_));
  EXPECT_TRUE(served(picture("untimed", 2)));
}

TEST_F(EngineSettings, TheSweepRemovesExpiredDocumentsFromEveryCollectionAndNothingElse) {
  options_.lifetime = 600;
  options_.siteSecret = "s3cret";
  storeCaptcha("old");
  // The pass is stamped in the same second as the captcha and so reaches the lifetime together
  // with it.
  EXPECT_TRUE(answer("old", right_));  // a pass recorded at the same time
  now_ += 300;
  storeCaptcha("young");
  store_.stampWith([] { return std::optional<std::int64_t>(); });
  storeCaptcha("untimed");
  now_ += 300;  // "old" is 600 s old, "young" 300 s

  // The period does not matter here: the thread is never started, and the test calls the passes
  // itself.
  ExpirySweep sweep(engine_, SweepTiming{.period = std::chrono::hours(1)});
  // Three pictures, the captcha, its solution and its pass: 6 documents, all belonging to old.
  EXPECT_EQ(sweep.sweepOnce(), 3u + 1 + 1 + 1);
  for (const char* collection : {"imgfakepath", "captchas", "captchassolutions"}) {
    SCOPED_TRACE(collection);
    std::set<std::string> left;
    for (const Document& d : store_.documents(collection)) {
      // A picture's document names its captcha in a field of its own, while in the other
      // collections the identifier is the captcha's.
      const Value* v = d.find(std::string(collection) == "imgfakepath" ? "captchaid" : "id");
      left.insert(v ? v->text : "?");
    }
    EXPECT_EQ(left, (std::set<std::string>{"young", "untimed"}));
  }
  EXPECT_EQ(count("captchaspassed"), 0u);
  EXPECT_EQ(sweep.sweepOnce(), 0u) << "a second pass finds nothing";
}

// Each row makes captchas "g1" and "g2" with the engine, which notes them
// in its expiry queue, and stores "other" as another process would (never
// noted) and "untimed" with identifiers that hold no time; "g1" is answered
// right, which records a pass. After `wait` seconds, one pass over the
// queue, then one over the whole store when the row asks for it.
struct SweepCase {
  const char* name;
  std::size_t capacity;  // of the expiry queue
  std::int64_t wait;
  bool backlog;
  // Leaves out untimed, which checkRow adds to each row.
  std::set<std::string> left;  // the captchas left in every collection
};

class SweepRows : public EngineSettings {
 protected:
  static constexpr std::int64_t kLifetime = 600;

  void checkRow(const SweepCase& c) {
    SCOPED_TRACE(c.name);
    // Starts the identifiers again, so that the captchas of each row are called g1 and g2.
    ids_.made = 0;
    MemoryStore store;
    store.stampWith([this] { return std::optional<std::int64_t>(now_.load()); });
    // A queue of its own for each row: entries left from an earlier one would take up places in a
    // queue that holds only one.
    ExpiryQueue queue(c.capacity);
    CaptchaEngine engine = engineOn(store, &queue);
    // The clock keeps moving from row to row, so the wait is counted from here and not from the
    // fixture's start.
    const std::int64_t made = now_;
    for (const char* want : {"g1", "g2"}) {
      GeneratedCaptcha g = generateCaptcha(engine, 3);
      ASSERT_EQ(g.outcome, CaptchaOutcome::kMade);
      ASSERT_EQ(g.captcha.Id, want);
    }
    // All three are right because the dataset has no category but leopard, so each picture the
    // engine drew is one.
    EXPECT_TRUE(validateCaptcha(engine, CaptchaAnswer{"g1", {1, 1, 1}}));
    storeCaptcha("other", engine);
    // From here on the store stamps no time. The captchas above keep theirs.
    store.stampWith([] { return std::optional<std::int64_t>(); });
    storeCaptcha("untimed", engine);

    now_ = made + c.wait;
    ExpirySweep sweep(engine, SweepTiming{.period = std::chrono::hours(1)});
    // The queue's pass comes first, so a row without the backlog pass shows what the queue alone
    // removes.
    sweep.sweepNoted();
    if (c.backlog) sweep.sweepBacklog();
    std::set<std::string> left = c.left;
    left.insert("untimed");
    for (const char* collection : {"imgfakepath", "captchas", "captchassolutions"}) {
      SCOPED_TRACE(collection);
      EXPECT_EQ(captchasIn(store, collection), left);
    }
    std::set<std::string> passes;
    // The pass for g1 was recorded in the second g1 was made, so the two are expected to stay or
    // go together.
    if (left.contains("g1")) passes.insert("g1");
    EXPECT_EQ(captchasIn(store, "captchaspassed"), passes);
  }
  static std::set<std::string> captchasIn(const MemoryStore& store, const char* collection) {
    std::set<std::string> out;
    for (const Document& d : store.documents(collection)) {
      const Value* v = d.find(std::string(collection) == "imgfakepath" ? "captchaid" : "id");
      out.insert(v ? v->text : "?");
    }
    return out;
  }
};

TEST_F(SweepRows, TheQueueRemovesThisEnginesCaptchasOnceExpiredAndTheStorePassTheRest) {
  options_.lifetime = kLifetime;
  options_.siteSecret = "s3cret";
  // At an age equal to the lifetime the queue still waits while the pass over the store already
  // removes: 600 against 601 seconds. With room for one entry, noting g2 pushes out g1, which then
  // stays until the store pass finds it by its age. The captcha called other was never noted, so
  // the queue cannot remove it.
  const SweepCase cases[] = {
      {"young captchas are kept", 10, kLifetime - 1, true, {"g1", "g2", "other"}},
      {"the queue waits one second past the lifetime", 10, kLifetime, false, {"g1", "g2", "other"}},
      {"the queue alone removes the engine's expired captchas",
       10,
       kLifetime + 1,
       false,
       {"other"}},
      {"the pass over the store removes what the queue never saw", 10, kLifetime + 1, true, {}},
      {"the pass over the store alone removes expired captchas", 10, kLifetime, true, {}},
      {"a full queue leaves its oldest to the pass over the store",
       1,
       kLifetime + 1,
       false,
       {"g1", "other"}},
      {"which then removes it", 1, kLifetime + 1, true, {}},
  };
  for (const SweepCase& c : cases) checkRow(c);
}

// Each round of the queue pass takes a batch per writer and writes them at
// once per collection, which together remove every noted captcha.
// A captcha whose record an answer took out was answered; the others the
// sweep removes were not. Under answerOnce a picture captcha's solution is
// that record, and an audio captcha's own record always is.
TEST_F(EngineSettings, TheSweepCountsTheCaptchasNoAnswerReachedByKind) {
  struct Case {
    const char* what;
    bool answerOnce;
    bool queued;  // the queue's pass, else the whole store's
    std::size_t pictures, audio;
  };
  const Case cases[] = {
      {"answerOnce, queue pass", true, true, 2, 1},
      {"answerOnce, store pass", true, false, 2, 1},
      {"answers leave the solution: pictures untold", false, true, 0, 1},
  };
  // Answering p0 and v0 leaves p1, p2 and v1, hence 2 and 1. In the last row p0's solution is
  // still there after its answer, so answered and unanswered pictures look alike and none is
  // reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore store;
    store.stampWith([this] { return std::optional<std::int64_t>(now_.load()); });
    options_.lifetime = 600;
    options_.answerOnce = c.answerOnce;
    ExpiryQueue queue;
    CaptchaEngine engine = engineOn(store, &queue);
    // engineOn sets up no audio collection, so it is added here, before the captchas that go into
    // it.
    engine.audio = Collection{&store, "audiocaptchas"};
    for (const char* id : {"p0", "p1", "p2"}) storeCaptcha(id, engine);
    for (const char* id : {"v0", "v1"}) {
      EXPECT_FALSE(
          insertRecord(engine.audio, AudioCaptcha{id, "123456", std::string(id) + ".wav"}));
    }
    EXPECT_TRUE(validateCaptcha(engine, CaptchaAnswer{"p0", right_}));
    EXPECT_TRUE(validateSpoken(engine, "v0", "123456"));
    // All five are noted, the answered ones too: the queue does not know about answers, and the
    // sweep must tell them apart by what is left in the store.
    for (const char* id : {"p0", "p1", "p2", "v0", "v1"}) queue.note(id, now_);
    now_ += 601;
    testing::RecordingMetrics metrics;
    ExpirySweep sweep(engine, SweepTiming{.period = std::chrono::hours(1)}, nullptr, metrics);
    // sweepNoted works from the queue and sweepBacklog from the documents' ages, and both must
    // come to the same counts. At 601 seconds each of them considers the captchas expired.
    EXPECT_GT(c.queued ? sweep.sweepNoted() : sweep.sweepBacklog(), 0u);
    std::size_t pictures = 0, audio = 0;
    for (const std::string& e : metrics.events()) {
      // Cuts off the 19 characters of the prefix, 17 for audio, and adds up the numbers, since one
      // pass may report in several events.
      if (e.starts_with("unanswered picture ")) pictures += std::stoul(e.substr(19));
      if (e.starts_with("unanswered audio ")) audio += std::stoul(e.substr(17));
    }
    EXPECT_EQ(pictures, c.pictures);
    EXPECT_EQ(audio, c.audio);
  }
}

TEST_F(EngineSettings, TheQueuePassWritesARoundOfBatchesAtOnce) {
  options_.lifetime = 60;
  testing::RecordingStore recording;
  recording.memory.stampWith([this] { return std::optional<std::int64_t>(now_.load()); });
  ExpiryQueue queue;
  CaptchaEngine engine = engineOn(recording, &queue);
  storeExpired(engine, queue, 50);
  // Drops the writes that storing the captchas made, so that only the sweep's are counted below.
  recording.takeWrites();
  // 7 captchas for each of 3 writers makes rounds of 21.
  ExpirySweep sweep(engine, SweepTiming{.period = std::chrono::hours(1), .batch = 7, .writers = 3});
  EXPECT_EQ(sweep.sweepNoted(), 50u * 5);  // three pictures, the captcha and its solution each
  const std::vector<std::string> writes = recording.takeWrites();
  // Rounds of 21 captchas, three writes of 7 each: 21, 21, then 8 as 3, 3 and 2.
  for (const char* collection :
       {"imgfakepath", "captchas", "captchassolutions", "captchaspassed"}) {
    SCOPED_TRACE(collection);
    // The 50 captchas take three rounds, and each round writes three times to a collection, the
    // last with 3, 3 and 2 captchas. The passes are written to as often although none was
    // recorded.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), std::string("delete each ") + collection),
              3 * 3);
    EXPECT_TRUE(recording.memory.documents(collection).empty());
  }
  // Four collections, three rounds and three writers make 36, so the sweep wrote nothing else.
  EXPECT_EQ(writes.size(), 4u * 3 * 3);
}

// The sweep's own store is sized by sweepConcurrentWrites: a pass that made
// more writes at once would have some wait for a connection and give up.
TEST_F(EngineSettings, AQueuePassMakesNoMoreWritesAtOnceThanItsStoreIsSizedFor) {
  options_.lifetime = 60;
  testing::RecordingStore recording;
  recording.memory.stampWith([this] { return std::optional<std::int64_t>(now_.load()); });
  // Makes each delete last long enough for those of one round to overlap. If they returned at
  // once, the largest number seen together would depend on luck.
  recording.eachDeleteTakes = std::chrono::milliseconds(50);
  ExpiryQueue queue;
  CaptchaEngine engine = engineOn(recording, &queue);
  // 30 captchas fill exactly one round of 3 writers with 10 each.
  storeExpired(engine, queue, 30);
  const SweepTiming timing{.period = std::chrono::hours(1), .batch = 10, .writers = 3};
  ExpirySweep sweep(engine, timing, &recording);
  EXPECT_EQ(sweep.sweepNoted(), 30u * 5);
  // One round: three writes for each of the four collections, all at once.
  EXPECT_EQ(recording.mostDeletesAtOnce(), 3 * 4);
  // The bound may be higher than the 12 reached here, but a pass must not go above it.
  EXPECT_LE(recording.mostDeletesAtOnce(), static_cast<int>(sweepConcurrentWrites(timing)));
}

TEST(SweepTiming, WritersFollowTheProcessorsWithinTheirBounds) {
  // One writer for each processor, but no fewer than 4 and no more than 16.
  const std::pair<unsigned, std::size_t> cases[] = {{1, 4}, {2, 4}, {8, 8}, {15, 15}, {64, 16}};
  for (const auto& [cores, writers] : cases) {
    SCOPED_TRACE(cores);
    EXPECT_EQ(sweepWritersFor(cores), writers);
    // A round writes to four collections at the same time with each writer, so fewer than four
    // times the writers would be too few.
    EXPECT_GE(sweepConcurrentWrites(SweepTiming{.writers = writers}), writers * 4);
  }
}

TEST(ExpiryQueue, TakesTheOldestFirstUpToTheSecondAndDropsTheOldestWhenFull) {
  ExpiryQueue queue(3);
  queue.note("a", 10);
  queue.note("b", 12);
  queue.note("c", 11);  // taken as 12: seconds never go back along the queue
  // Only entries noted before the given second are taken, so b at 12 has to wait for 13.
  EXPECT_EQ(queue.takeNotedBefore(12, 10), (Names{"a"}));
  // The limit of one leaves c behind, although its second, taken as 12, would qualify as well.
  EXPECT_EQ(queue.takeNotedBefore(13, 1), (Names{"b"}));
  // Too long to be kept. It takes up no place but counts as dropped.
  queue.note(std::string(ExpiryQueue::kMaxIdLength + 1, 'x'), 12);
  queue.note("d", 13);
  queue.note("e", 14);
  // The queue holds c, d and e at this point, which is all it has room for.
  queue.note("f", 15);  // drops "c"
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped(), 2u) << "the over-long identifier and the oldest entry";
  EXPECT_EQ(queue.takeNotedBefore(100, 10), (Names{"d", "e", "f"}));
  EXPECT_EQ(queue.takeNotedBefore(100, 10), Names{});
}

TEST(ExpiryQueue, ConcurrentNotesAndTakesLoseAndRepeatNothing) {
  constexpr int kThreads = 4, kEach = 1000;
  ExpiryQueue queue;
  std::vector<std::string> taken;
  // Set to its full value before any thread starts, so the loop below cannot end before the first
  // note.
  std::atomic<int> writing{kThreads};
  // One place more for the taking thread, so that it begins together with the writers.
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The seconds stay below kEach, so each entry can be taken at once, even one whose second
      // the queue raised to that of a neighbour from another thread.
      for (int i = 0; i < kEach; ++i) queue.note(std::to_string(t) + "-" + std::to_string(i), i);
      --writing;
    });
  }
  start.arrive_and_wait();
  // writing is read first, and a thread lowers it only after its last note. Once it is 0 an empty
  // queue therefore stays empty. In the other order, a note made between the two reads could be
  // left behind.
  while (writing.load() > 0 || queue.size() > 0) {
    for (std::string& id : queue.takeNotedBefore(kEach, 7)) taken.push_back(std::move(id));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.size(), std::size_t{kThreads * kEach});
  // The count above shows that nothing was lost. A set of the same size shows that no identifier
  // came twice.
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
}

// The whole-store pass waits until what an earlier run left has expired,
// then comes rarely: it reads every document.
TEST(SweepTiming, FollowsTheLifetime) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::int64_t lifetime;
    milliseconds period, firstBacklog, backlogPeriod;
  };
  // In these rows the period is a tenth of the lifetime, held between one second and one minute:
  // 90 gives 9, and two days give 60. The first pass over the store comes one second after a full
  // lifetime, and later ones follow each day, or each lifetime when that is longer, as with two
  // days.
  const Case cases[] = {
      {1, seconds(1), seconds(2), hours(24)},
      {90, seconds(9), seconds(91), hours(24)},
      {600, seconds(60), seconds(601), hours(24)},
      {86400 * 2, seconds(60), seconds(86400 * 2 + 1), seconds(86400 * 2)},
  };
  auto check = [](const Case& c) {
    const SweepTiming t = ExpirySweep::timingFor(c.lifetime);
    EXPECT_EQ(t.period, c.period);
    EXPECT_EQ(t.firstBacklog, c.firstBacklog);
    EXPECT_EQ(t.backlogPeriod, c.backlogPeriod);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime);
    check(c);
  }
}

TEST_F(EngineSettings, TheConcurrentSweepThreadRunsAPassAtOnceAndStopsWhenAsked) {
  options_.lifetime = 60;
  storeCaptcha("old");
  // Exactly the lifetime is enough: engine_ has no queue, and the pass over the store removes at
  // that age.
  now_ += 60;
  testing::LogCapture log;
  ExpirySweep sweep(engine_, SweepTiming{.period = std::chrono::hours(1)});
  sweep.start();
  // Waits up to 1000 * 5 ms, about five seconds, and ends as soon as the solutions are gone, so
  // that a broken sweep fails the test and does not hang it.
  for (int i = 0; i < 1000 && count("captchassolutions") > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sweep.stop();  // returns although the next pass is an hour away
  EXPECT_EQ(count("captchassolutions"), 0u);
  EXPECT_EQ(count("imgfakepath"), 0u);
  // Stopping a second time must do no harm.
  sweep.stop();
}

TEST_F(EngineSettings, WithASiteSecretAPassIsVerifiedExactlyOnce) {
  options_.siteSecret = "s3cret";
  options_.lifetime = 600;
  storeCaptcha("passed");
  storeCaptcha("failed");
  storeCaptcha("never-answered");
  storeCaptcha("late");
  EXPECT_TRUE(answer("passed", right_));
  EXPECT_FALSE(answer("failed", wrong_));
  // A real pass, so that the refusal at the end can come only from its age.
  EXPECT_TRUE(answer("late", right_));

  EXPECT_TRUE(verifyPass(engine_, "passed"));
  EXPECT_FALSE(verifyPass(engine_, "passed")) << "a second verification";
  // With answerOnce off an answer alone does not spend the captcha. The verification does, so that
  // no further pass can be earned from it.
  EXPECT_FALSE(answer("passed", right_)) << "a verified captcha is spent";
  EXPECT_FALSE(verifyPass(engine_, "passed"));
  EXPECT_FALSE(served(picture("passed", 0)));
  // This one and the two below have no pass to take, whether the answer was wrong, never came, or
  // the captcha does not exist.
  EXPECT_FALSE(verifyPass(engine_, "failed"));
  EXPECT_FALSE(verifyPass(engine_, "never-answered"));
  EXPECT_FALSE(verifyPass(engine_, "unknown"));
  now_ += 600;
  EXPECT_FALSE(verifyPass(engine_, "late")) << "a pass of an expired captcha";
}

// Each write is a flush of the database's log: a verification repeats none
// that the answer made. A pass is judged by how it was recorded, so that
// switching answerOnce between the answer and the verification neither
// lets a captcha verify twice nor spares it.
TEST_F(EngineSettings, WithASiteSecretAVerificationSpendsTheCaptchaWhateverTheSettings) {
  options_.siteSecret = "s3cret";
  struct Case {
    const char* name;
    bool onceAtAnswer, onceAtVerify;
    std::vector<std::string> writes;
  };
  // The pass is taken first, and of several callers only the one that gets it goes on. The
  // solution follows, so that no later answer can record another pass. The delete of
  // captchaspassed comes after both, because a captcha that may be answered repeatedly can have
  // been passed again before its verification. Pictures and the captcha itself go last.
  const std::vector<std::string> whole = {"take captchaspassed", "take captchassolutions",
                                          "delete captchaspassed", "delete imgfakepath",
                                          "delete captchas"};
  // Under single use the answer has already removed the solution, the pictures and the captcha, so
  // the pass is all that is left to spend.
  const std::vector<std::string> sole = {"take captchaspassed"};
  const Case cases[] = {
      {"single use: the answer took the solution", true, true, sole},
      {"single use switched off after the answer", true, false, sole},
      {"repeatable answers: the solution is taken", false, false, whole},
      {"single use switched on after the answer", false, true, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingStore recording;
    CaptchaEngine engine = engineOn(recording);
    storeCaptcha("c", engine);
    // The engine reads the same options_, so this setting holds for the answers below, and the
    // switch before verifyPass takes effect without a new engine.
    options_.answerOnce = c.onceAtAnswer;
    ASSERT_TRUE(validateCaptcha(engine, CaptchaAnswer{"c", right_}));
    if (!c.onceAtAnswer) {
      // A second right answer is possible only while the solution is still there, and verifying
      // once must then undo both.
      ASSERT_TRUE(validateCaptcha(engine, CaptchaAnswer{"c", right_})) << "answered again";
    }
    options_.answerOnce = c.onceAtVerify;
    // Clears the writes of storing and answering, so the comparison below sees only those of the
    // verification.
    recording.takeWrites();
    EXPECT_TRUE(verifyPass(engine, "c"));
    EXPECT_EQ(recording.takeWrites(), c.writes);
    EXPECT_FALSE(verifyPass(engine, "c")) << "a second verification";
    EXPECT_FALSE(validateCaptcha(engine, CaptchaAnswer{"c", right_})) << "the captcha is spent";
    for (const char* collection :
         {"captchas", "captchassolutions", "imgfakepath", "captchaspassed"})
      EXPECT_TRUE(recording.memory.documents(collection).empty()) << collection;
  }
}

TEST_F(EngineSettings, WithASiteSecretConcurrentVerificationsOfOnePassGiveOneTrue) {
  options_.siteSecret = "s3cret";
  storeCaptcha("c");
  // One pass is in the store before the threads start, so they compete for that and not for the
  // answer.
  ASSERT_TRUE(answer("c", right_));
  constexpr int kCalls = 32;
  std::atomic<int> accepted{0};
  std::barrier start(kCalls);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCalls; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (verifyPass(engine_, "c")) ++accepted;
    });
  }
  for (auto& th : threads) th.join();
  // Taking the pass is a single operation on the store: one thread gets the document, and the
  // other 31 find none.
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
}  // namespace tessaly
