// The exposure bound: showings counted exactly per picture and window, rests that end, and the
// line start-up logs of it.
#include "captcha/picture_exposure.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "captcha/catalogue.h"
#include "captcha/engine.h"
#include "captcha/generate.h"
#include "captcha/internal_ids.h"
#include "support/memory_store.h"

namespace tessaly {
namespace {

// Draws captcha pictures until the exposure bound refuses one, then compares the tallied showings
// with what the bound says of itself. The direct tests hand a PictureExposure the time with each
// call, so windows move only as a test says. The fixture takes the longer path, through
// generateCaptcha and a catalogue snapshot made with the bound, and reads the showings back from
// the store. Counts build up inside one window; the next window, or a replaced snapshot, ends the
// rests. The last test checks the report's text and arithmetic.
constexpr std::int64_t kDay = 24 * 3600;
// A moment well inside a window, so that a few seconds on stay in it.
constexpr std::int64_t kNoon = 20000 * kDay + kDay / 2;

// Draws captchas of `slots` pictures, about half of each side, until the
// bound refuses one; the showings of each entry of each side.
struct Tally {
  // Keyed by the entry's index within its own side, so index 3 of one side and index 3 of the
  // other are different pictures.
  std::map<std::uint32_t, int> question, others;
  int made = 0;
  ExposureDraw refusal;
};
// The time stays fixed throughout, so no window can end midway and let rested pictures return.
// Several threads may share the exposure, as each call fills a tally of its own.
Tally drawUntilRefused(PictureExposure& exposure, int slots, std::int64_t now) {
  Tally t;
  for (int i = 0; i < 100000; ++i) {
    // Runs through all the splits in turn: with nine slots, 0 and 9, 1 and 8, up to 9 and 0. Ten
    // captchas thus take 45 pictures from each side, and the one-sided splits are covered too.
    const int q = i % (slots + 1);
    ExposureDraw d = exposure.draw(q, slots - q, now);
    if (!d.made) {
      t.refusal = d;
      return t;
    }
    ++t.made;
    EXPECT_EQ(d.question.size(), static_cast<std::size_t>(q));
    EXPECT_EQ(d.others.size(), static_cast<std::size_t>(slots - q));
    // A set drops repeats, so equal sizes mean that no picture appears twice in one captcha.
    EXPECT_EQ(std::set(d.question.begin(), d.question.end()).size(), d.question.size());
    EXPECT_EQ(std::set(d.others.begin(), d.others.end()).size(), d.others.size());
    for (std::uint32_t e : d.question) ++t.question[e];
    for (std::uint32_t e : d.others) ++t.others[e];
  }
  ADD_FAILURE() << "never refused";
  return t;
}

TEST(PictureExposure, EachPictureShowsAtMostItsBoundThenCaptchasWaitForTheWindowsEnd) {
  struct Case {
    const char* name;
    std::size_t side;
    int cap;
    std::int64_t window;
  };
  const Case cases[] = {
      {"a day, three showings", 30, 3, kDay},
      {"an hour, one showing", 40, 1, 3600},
      {"a minute, ten showings", 12, 10, 60},
  };
  constexpr int kSlots = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureExposure exposure(c.side, c.side, kSlots, {.cap = c.cap, .windowSeconds = c.window},
                             kNoon);
    // Windows are aligned to multiples of their length, not to the first draw. Noon lies 43200 s
    // into its day, so that window ends 43200 s later; it is also an exact hour and minute, so
    // those windows have their full 3600 s and 60 s to run.
    const std::int64_t end = kNoon - kNoon % c.window + c.window;
    const Tally t = drawUntilRefused(exposure, kSlots, kNoon);
    for (const auto* shown : {&t.question, &t.others}) {
      for (const auto& [entry, n] : *shown) {
        EXPECT_LT(entry, c.side);
        EXPECT_LE(n, c.cap) << "entry " << entry;
      }
    }
    // Refused only once a side has fewer pictures left than a captcha's slots.
    const SidePool q = exposure.questionPool(kNoon), o = exposure.otherPool(kNoon);
    // The limit is the whole slot count, not the number asked of a side: a side may be wanted for
    // none of the nine, or for all.
    EXPECT_TRUE(q.fresh < kSlots || o.fresh < kSlots);
    EXPECT_EQ(q.fresh + q.rested, c.side);
    EXPECT_EQ(t.refusal.retryAfter, end - kNoon);
    // Still refused at the window's last second; all fresh at its end.
    EXPECT_FALSE(exposure.draw(4, 5, end - 1).made);
    EXPECT_EQ(exposure.draw(4, 5, end - 1).retryAfter, 1);
    // Read both pools before the draw at the new window's start. With a cap of one, that draw
    // would itself rest four question pictures and five others, and these counts would fail.
    EXPECT_EQ(exposure.questionPool(end).rested, 0u);
    EXPECT_EQ(exposure.otherPool(end).fresh, c.side);
    EXPECT_TRUE(exposure.draw(4, 5, end).made);
  }
}

TEST(PictureExposureConcurrent, DrawsAtOnceKeepTheBoundExactly) {
  // Eight threads draw until refused: no picture over the bound, and the
  // side that ran out did so with the bound's showings all taken.
  constexpr std::size_t kSide = 300;
  constexpr int kCap = 4, kSlots = 9, kThreads = 8;
  PictureExposure exposure(kSide, kSide, kSlots, {.cap = kCap}, kNoon);
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The vector has its full size before any thread starts, so each thread writes to its own
    // element, which never moves. The index is captured by value because the loop goes on changing
    // it.
    threads.emplace_back([&, i] { tallies[i] = drawUntilRefused(exposure, kSlots, kNoon); });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::uint32_t, int> question, others;
  for (const Tally& t : tallies) {
    // Added up across threads, since a picture shown three times in each of two tallies is within
    // the bound of four in both and over it in truth.
    for (const auto& [e, n] : t.question) question[e] += n;
    for (const auto& [e, n] : t.others) others[e] += n;
  }
  // The pictures at the bound are exactly those resting, and every showing was a captcha's.
  int showings = 0, made = 0;
  for (const Tally& t : tallies) made += t.made;
  const SidePool q = exposure.questionPool(kNoon), o = exposure.otherPool(kNoon);
  for (const auto& [side, pool] : {std::pair{&question, q}, std::pair{&others, o}}) {
    std::size_t atBound = 0;
    for (const auto& [e, n] : *side) {
      EXPECT_LE(n, kCap) << "entry " << e;
      atBound += n == kCap ? 1 : 0;
      showings += n;
    }
    // This also shows that refused draws cost nothing: a showing counted for one would rest a
    // picture whose tally is still below four.
    EXPECT_EQ(atBound, pool.rested);
  }
  EXPECT_EQ(showings, made * kSlots);
  EXPECT_LT(std::min(q.fresh, o.fresh), static_cast<std::size_t>(kSlots));
}

TEST(PictureExposure, WarnsOnceAWindowWhenThePicturesLeftCannotFillTheNextHour) {
  // 20 pictures a side shown once each: about four captchas of six in all.
  PictureExposure exposure(20, 20, 6, {.cap = 1}, kNoon);
  EXPECT_EQ(exposure.draw(3, 3, kNoon).warning, "") << "no rate within the first minute";
  EXPECT_EQ(exposure.draw(3, 3, kNoon + 30).warning, "");
  // Three captchas in 120 s make 90 an hour. Each side has 20 - 9 = 11 pictures left, so 22
  // showings for six slots give 3.7, told as 4. The window has 43200 - 120 = 43080 s to run, which
  // is 718 minutes.
  const std::string warning = exposure.draw(3, 3, kNoon + 120).warning;
  EXPECT_EQ(warning,
            "warning: picture exposure: the pictures left can show in about 4 more captchas this "
            "window, fewer than the 90 of the next hour at this window's rate (90 an hour); once "
            "a side has fewer than 6 pictures that may show, captchas are refused (503) until "
            "the window ends in 718 minutes: add pictures, raise pictureExposure or read the "
            "folder again");
  EXPECT_EQ(exposure.draw(0, 6, kNoon + 130).warning, "") << "once a window";
  // Plenty left: no warning.
  PictureExposure roomy(20000, 20000, 6, {.cap = 10}, kNoon);
  // The highest rate here is 120 an hour, two captchas in the first minute, against room for some
  // 66,000.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(roomy.draw(3, 3, kNoon + 60 * i).warning, "");
}

// Captchas made through the engine from a catalogue with the bound.
class ExposedCatalogue : public ::testing::Test {
 protected:
  static Dataset catalogue(int perSide, const std::string& extra = "") {
    Dataset d;
    for (const char* category : {"cat", "leopard"}) {
      d.categories.push_back(category);
      d.drawable.push_back(category);
      for (int i = 0; i < perSide; ++i)
        d.entries[category].push_back(category + std::to_string(i) + ".jpg");
    }
    // One more entry on one side is enough to make the reading differ from the one before.
    if (!extra.empty()) d.entries["cat"].push_back(extra);
    return d;
  }
  // The bound is given to the snapshot along with its start time, so a new snapshot begins with no
  // showings counted.
  static std::shared_ptr<const CatalogueSnapshot> snapshotOf(Dataset d) {
    return makeSnapshot(std::move(d), true, {.cap = 2}, kPictures, kNoon);
  }

  void SetUp() override {
    options_.balancedDraw = true;
    options_.picturesPerCaptcha = kPictures;
    options_.exposure = {.cap = 2};
    // Tests move time by adding to now_; nothing here reads the real clock.
    options_.now = [this] { return now_.load(); };
  }

  // Captchas until one is refused; the pictures each real path showed in.
  std::map<std::string, int> makeUntilRefused(GeneratedCaptcha& refused) {
    std::map<std::string, int> shown;
    for (int i = 0; i < 1000; ++i) {
      GeneratedCaptcha made = generateCaptcha(engine_, kPictures);
      if (made.outcome != CaptchaOutcome::kMade) {
        refused = made;
        return shown;
      }
      // The store still holds the records of earlier captchas, so they are filtered by identifier,
      // or each old showing would be counted again.
      for (const Document& p : store_.documents("imgfakepath")) {
        if (p.find("captchaid")->text == made.captcha.Id) ++shown[p.find("real")->text];
      }
    }
    ADD_FAILURE() << "never refused";
    return shown;
  }

  static constexpr int kPictures = 9;
  std::atomic<std::int64_t> now_{kNoon};
  Catalogue catalogue_{snapshotOf(catalogue(12))};
  // Empty, so the pictures can come only from catalogue_.
  const Dataset unused_{};
  CaptchaOptions options_;
  MemoryStore store_;
  InternalIdSource ids_;
  // Declared last: members are built in order and destroyed in reverse, so what the engine is
  // given outlives it.
  CaptchaEngine engine_{unused_,
                        Collection{&store_, "captchas"},
                        Collection{&store_, "captchassolutions"},
                        Collection{&store_, "imgfakepath"},
                        ids_,
                        options_,
                        {},
                        nullptr,
                        &catalogue_};
};

TEST_F(ExposedCatalogue, RestsEndWithTheWindowOrANewReadingOfTheFolder) {
  struct Case {
    const char* ending;
    std::function<void()> end;
  };
  // Both cases run on one fixture, in this order. The second starts in the next day's window with
  // the first's closing captcha already counted; the tally misses those nine showings, but 39 of
  // 48 remain, enough for another captcha.
  const Case cases[] = {
      {"the window ends", [this] { now_ += kDay; }},
      {"a reading that differs replaces the catalogue",
       [this] { catalogue_.replace(snapshotOf(catalogue(12, "new.jpg"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    GeneratedCaptcha refused;
    const std::map<std::string, int> shown = makeUntilRefused(refused);
    EXPECT_EQ(refused.outcome, CaptchaOutcome::kResting);
    // Noon plus whole days, so 43200 s in both cases.
    EXPECT_EQ(refused.retryAfter, kDay - now_ % kDay);
    EXPECT_GE(shown.size(), 9u) << "at least one captcha made";
    for (const auto& [path, n] : shown) EXPECT_LE(n, 2) << path;
    // Asked again before the ending is applied, so that the success after it can be due to nothing
    // else.
    EXPECT_EQ(generateCaptcha(engine_, kPictures).outcome, CaptchaOutcome::kResting);
    c.end();
    EXPECT_EQ(generateCaptcha(engine_, kPictures).outcome, CaptchaOutcome::kMade);
  }
}

TEST(PictureExposureReport, TellsTheBoundThePoolsAndWhatALearningBotHasSeen) {
  struct Case {
    const char* name;
    std::size_t perSide;
    ExposureOptions options;
    const char* line;
  };
  const Case cases[] = {
      {"ten categories of 20,000",
       20000,
       {.cap = 1000},
       "picture exposure: each picture shows in at most 1000 captchas a window of 86400 s (a UTC "
       "day), counted by each instance on its own; 20000 pictures a side may show, 0 rest: at "
       "most 4444444 captchas a window (185185 an hour) before captchas are refused; a bot that "
       "learns from 100 passes an hour has seen 2.22% of a captcha's pictures after an hour, one "
       "that learns from 3000 an hour 49.1%"},
      {"the demo folder, by the hour",
       10,
       {.cap = 50, .windowSeconds = 3600},
       "picture exposure: each picture shows in at most 50 captchas a window of 3600 s, counted "
       "by each instance on its own; 10 pictures a side may show, 0 rest: at most 111 captchas a "
       "window (111 an hour) before captchas are refused; a bot that learns from 100 passes an "
       "hour has seen 100% of a captcha's pictures after an hour, one that learns from 3000 an "
       "hour 100%"},
      {"fewer a side than a captcha's slots",
       5,
       {.cap = 50},
       "warning: picture exposure: each picture shows in at most 50 captchas a window of 86400 s "
       "(a UTC day), counted by each instance on its own; only 5 pictures a side, fewer than a "
       "captcha's 9: every captcha is refused (503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BalancedPools pools;
    // The first number differs between the sides, so no picture belongs to both.
    for (std::uint32_t i = 0; i < c.perSide; ++i) {
      pools.question.push_back({0, i});
      pools.others.push_back({1, i});
    }
    // For the first case, 2 x 20000 pictures x 1000 showings / 9 slots = 4444444 captchas a
    // window, and a 24th of that is 185185 an hour.
    EXPECT_EQ(exposureReport(pools, c.options, 9), c.line);
  }
  // The share seen: 1 - exp(-slots x passes x hours / pictures in use).
  EXPECT_NEAR(seenShare(4000, 9, 3000, 1.0 / 6), 1 - std::exp(-1.125), 1e-12);
  // 40000 is both sides of 20,000 together: 9 x 100 / 40000 = 0.0225, and 1 - exp(-0.0225) gives
  // the 2.22% of the first report line.
  EXPECT_NEAR(seenShare(40000, 9, 100, 1), 0.0222, 1e-4);
}

}  // namespace
}  // namespace tessaly
