// Balanced draws: the pools a catalogue gives, and the patterns and frequencies over many captchas.
#include "captcha/balance.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "captcha/catalogue.h"
#include "captcha/engine.h"
#include "captcha/generate.h"
#include "captcha/internal_ids.h"
#include "support/chi_square.h"
#include "support/made_catalogue.h"
#include "support/memory_store.h"

namespace tessaly {
namespace {

using testing::catalogueOf;

// Gives the pictures of one side as paths such as leopard/leopard-0.jpg, turning each pair of
// indices into names through the dataset. The indices must come from the same dataset. An ordered
// set lets the tests compare two pools whatever order they were drawn in, and the set algorithms
// below need that order.
std::set<std::string> pathsOf(const Dataset& d, const std::vector<PictureIndex>& side) {
  std::set<std::string> out;
  for (const PictureIndex& p : side) {
    const std::string& category = d.drawable[p.category];
    out.insert(category + "/" + d.entries.at(category)[p.entry]);
  }
  return out;
}

TEST(BalancedPools, BothSidesTakeAsManyPicturesAsTheSmallerHolds) {
  struct Case {
    const char* name;
    // Folder names with the number of pictures to make in each.
    std::map<std::string, int> sizes;
    std::size_t perSide;
    const char* report;  // what start-up logs for 9 pictures a captcha
  };
  // A side holds the smaller of the two totals: 10 leopards against 11 * 5 = 55 others leaves 10 a
  // side and 45 out, while 40 against 25 leaves 15 leopards out. Names are compared with their
  // case, so the folder Leopard counts among the others. An empty folder is treated like a missing
  // one.
  const Case cases[] = {
      {"ten leopards among 65 photos",
       {{"leopard", 10}, {"cat", 11}, {"dog", 11}, {"car", 11}, {"bird", 11}, {"tree", 11}},
       10,
       "balanced draws: 10 of 10 pictures of \"leopard\" and 10 of 55 others in use (45 left out "
       "so that every picture shows as often); a blind answer passes 1 in 512 (0.195%), one that "
       "guesses a label for each picture and keeps it 0.754% on average, and counting how often "
       "pictures show tells it nothing more; only 10 pictures a side, fewer than 1000: a bot that "
       "learns labels from its answers knows them all after about 140 answers"},
      {"more leopards than others",
       {{"leopard", 40}, {"cat", 25}},
       25,
       "balanced draws: 25 of 40 pictures of \"leopard\" and 25 of 25 others in use (15 left out "
       "so that every picture shows as often); a blind answer passes 1 in 512 (0.195%), one that "
       "guesses a label for each picture and keeps it 0.367% on average, and counting how often "
       "pictures show tells it nothing more; only 25 pictures a side, fewer than 1000: a bot that "
       "learns labels from its answers knows them all after about 350 answers"},
      {"as many on each side",
       {{"leopard", 30}, {"cat", 10}, {"dog", 20}},
       30,
       "balanced draws: 30 of 30 pictures of \"leopard\" and 30 of 30 others in use; a blind "
       "answer passes 1 in 512 (0.195%), one that guesses a label for each picture and keeps it "
       "0.334% on average, and counting how often pictures show tells it nothing more; only 30 "
       "pictures a side, fewer than 1000: a bot that learns labels from its answers knows them "
       "all after about 420 answers"},
      {"no leopard folder",
       {{"cat", 10}, {"Leopard", 10}},
       0,
       "balanced draws: impossible, the catalogue holds no picture of \"leopard\": every right "
       "answer is all zeros, so a blind answer passes 100%, and so does counting how often "
       "pictures show"},
      {"an empty leopard folder",
       {{"leopard", 0}, {"cat", 3}},
       0,
       "balanced draws: impossible, the catalogue holds no picture of \"leopard\": every right "
       "answer is all zeros, so a blind answer passes 100%, and so does counting how often "
       "pictures show"},
      {"only leopards",
       {{"leopard", 4}},
       0,
       "balanced draws: impossible, the catalogue holds only pictures of \"leopard\": every right "
       "answer is all ones, so a blind answer passes 100%, and so does counting how often "
       "pictures show"},
      {"nothing at all", {}, 0, "balanced draws: the catalogue holds no picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dataset d = catalogueOf(c.sizes);
    const BalancedPools pools = balancedPools(d, "leopard");
    EXPECT_EQ(pools.question.size(), c.perSide);
    EXPECT_EQ(pools.others.size(), c.perSide);
    // Both sides are empty together: when either total is 0 there is nothing to balance, and the
    // report takes one of its wordings for that.
    EXPECT_EQ(pools.usable(), c.perSide > 0);
    // rfind with start 0 can match at the very beginning only, so it tests for a prefix. The slash
    // keeps a folder whose name merely starts with leopard from passing.
    for (const std::string& path : pathsOf(d, pools.question))
      EXPECT_EQ(path.rfind("leopard/", 0), 0u);
    for (const std::string& path : pathsOf(d, pools.others))
      EXPECT_NE(path.rfind("leopard/", 0), 0u);
    // The 9 is the pictures a captcha, which gives the 1 in 512 of the report: 2 to the power of 9
    // selections, one of them right.
    EXPECT_EQ(balanceReport(pools, "leopard", 9), c.report);
  }
}

TEST(BalancedPools, ThePicturesLeftOutStayTheSameWhenTheFolderChanges) {
  // Read again, the cut is the same; one more picture on the larger side
  // takes the place of at most one kept picture, and one fewer on the
  // smaller side drops one; so the pictures left out do not take turns.
  const Dataset before = catalogueOf({{"leopard", 10}, {"cat", 30}, {"dog", 30}});
  // Ten of the 60 others are kept, as many as there are leopards.
  const std::set<std::string> kept = pathsOf(before, balancedPools(before, "leopard").others);
  EXPECT_EQ(pathsOf(before, balancedPools(before, "leopard").others), kept);

  Dataset grown = before;
  // Adding the name to the entries is enough, since the folder dog is already among the drawable
  // categories.
  grown.entries["dog"].push_back("dog-new.jpg");
  std::set<std::string> keptGrown = pathsOf(grown, balancedPools(grown, "leopard").others);
  std::vector<std::string> gone;
  // What was kept before and is not now. With 61 others for the same ten places, the new picture
  // either stays out or displaces one.
  std::set_difference(kept.begin(), kept.end(), keptGrown.begin(), keptGrown.end(),
                      std::back_inserter(gone));
  EXPECT_LE(gone.size(), 1u);

  Dataset shrunk = before;
  // Nine leopards leave nine places on the other side too.
  shrunk.entries["leopard"].pop_back();
  const std::set<std::string> keptShrunk = pathsOf(shrunk, balancedPools(shrunk, "leopard").others);
  EXPECT_EQ(keptShrunk.size(), 9u);
  // The nine must all come from the earlier ten: a cut drawn afresh would bring in pictures that
  // had been left out, and over time show them all.
  EXPECT_TRUE(std::includes(kept.begin(), kept.end(), keptShrunk.begin(), keptShrunk.end()));
}

// Many captchas drawn with balanced draws from a catalogue whose question
// side is small: the leak a counting bot would use.
class BalancedDraws : public ::testing::Test {
 protected:
  // Enough for the chi-square test over patterns: 3000 captchas over 512 patterns is about 5.9
  // expected for each.
  static constexpr int kCaptchas = 3000;
  static constexpr int kPictures = 9;

  void SetUp() override {
    // The members, engine_ among them, are built before SetUp runs, so the setting is switched on
    // after the engine was given options_. The tests rely on the engine seeing the change.
    options_.balancedDraw = true;
    for (int i = 0; i < kCaptchas; ++i) {
      ASSERT_EQ(generateCaptcha(engine_, kPictures).outcome, CaptchaOutcome::kMade);
    }
  }

  const Dataset dataset_ = catalogueOf(
      {{"leopard", 10}, {"cat", 11}, {"dog", 11}, {"car", 11}, {"bird", 11}, {"tree", 11}});
  Catalogue catalogue_{makeSnapshot(dataset_, true)};
  CaptchaOptions options_;
  MemoryStore store_;
  InternalIdSource ids_;
  // Declared last because it is built from the members above and holds pointers to the store and
  // the catalogue: they must exist before it and outlive it.
  CaptchaEngine engine_{dataset_,
                        Collection{&store_, "captchas"},
                        Collection{&store_, "captchassolutions"},
                        Collection{&store_, "imgfakepath"},
                        ids_,
                        options_,
                        {},
                        nullptr,
                        &catalogue_};
};

TEST_F(BalancedDraws, EverySelectionPatternIsEquallyLikely) {
  // One counter for each of the 512 selections of nine pictures, and one for each position.
  std::vector<long> patterns(1 << kPictures), leopardsAt(kPictures);
  for (const Document& sol : store_.documents("captchassolutions")) {
    const std::vector<std::string>& cats = sol.find("imgssolution")->list;
    // Stops the test on a short list, since the loop below reads all nine places.
    ASSERT_EQ(cats.size(), static_cast<std::size_t>(kPictures));
    unsigned pattern = 0;
    for (int k = 0; k < kPictures; ++k) {
      if (cats[k] != "leopard") continue;
      // Bit k stands for position k: leopards at positions 0 and 2 alone give 1 + 4 = 5.
      pattern |= 1u << k;
      ++leopardsAt[k];
    }
    ++patterns[pattern];
  }
  // With the total fixed, 512 counters leave 511 degrees of freedom.
  EXPECT_LT(testing::chiSquare(patterns), testing::chiSquareBound(patterns.size() - 1));
  // Each position holds a leopard half the time: within 4.3 standard deviations.
  for (int k = 0; k < kPictures; ++k) {
    SCOPED_TRACE("position " + std::to_string(k));
    // The standard deviation is the root of 3000 / 4, about 27.4, so each position must hold
    // between about 1382 and 1618 leopards.
    EXPECT_NEAR(leopardsAt[k], kCaptchas / 2.0, 4.3 * std::sqrt(kCaptchas / 4.0));
  }
}

TEST_F(BalancedDraws, EveryPictureInUseShowsAsOftenWhateverItsCategory) {
  // Counts by the real path, since the name a picture is served under says nothing of which file
  // it shows. Evenly spread, 3000 * 9 slots over 20 pictures is 1350 each.
  std::map<std::string, long> shown;
  for (const Document& picture : store_.documents("imgfakepath"))
    ++shown[picture.find("real")->text];
  // Ten leopards and ten of the 55 others, each a twentieth of the slots;
  // the other 45 never.
  ASSERT_EQ(shown.size(), 20u);
  std::vector<long> counts;
  int leopards = 0;
  for (const auto& [path, n] : shown) {
    counts.push_back(n);
    if (path.rfind("leopard/", 0) == 0) ++leopards;
  }
  EXPECT_EQ(leopards, 10);
  // Leopards and others go into one test, so a difference between the two sides shows just as one
  // between two pictures does.
  EXPECT_LT(testing::chiSquare(counts), testing::chiSquareBound(counts.size() - 1));
}

TEST_F(BalancedDraws, NoCaptchaHoldsAPictureTwice) {
  // Ten pictures a side and nine a captcha: drawn with replacement, most
  // captchas would repeat one.
  std::map<std::string, std::set<std::string>> byCaptcha;
  std::map<std::string, int> slots;
  for (const Document& picture : store_.documents("imgfakepath")) {
    const std::string& id = picture.find("captchaid")->text;
    // A set keeps a repeated path once, so a captcha that shows a picture twice ends with fewer
    // than nine.
    byCaptcha[id].insert(picture.find("real")->text);
    ++slots[id];
  }
  ASSERT_EQ(byCaptcha.size(), static_cast<std::size_t>(kCaptchas));
  int repeating = 0;
  for (const auto& [id, pictures] : byCaptcha) repeating += pictures.size() != 9u ? 1 : 0;
  EXPECT_EQ(repeating, 0) << "captchas that show a picture twice";
}

TEST(DistinctBelow, GivesDifferentNumbersUniformlyAndRepeatsOnlyPastTheRange) {
  struct Case {
    std::size_t n, count;
  };
  // A count above n is answered in runs: 8 numbers below 3 come as two full runs of three and one
  // of two. With n at 0 there is no number to give, so the result is empty whatever the count.
  const Case cases[] = {{1, 1}, {2, 2}, {9, 9}, {10, 4}, {200000, 16}, {3, 8}, {1, 5}, {0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.count));
    const std::vector<std::uint32_t> got = distinctBelow(c.n, c.count);
    // Also protects the loop below: for n at 0 the vector is empty, so the loop, whose step would
    // be 0, does not begin.
    ASSERT_EQ(got.size(), c.n == 0 ? 0 : c.count);
    // Each run of n in a row holds n different numbers below n.
    for (std::size_t from = 0; from < got.size(); from += c.n) {
      std::set<std::uint32_t> run(got.begin() + from,
                                  got.begin() + std::min(got.size(), from + c.n));
      // The last run may be short: for 8 numbers below 3 it starts at 6 and holds 8 - 6 = 2.
      EXPECT_EQ(run.size(), std::min(c.n, got.size() - from));
      // The set is ordered, so its last element is the largest of the run.
      EXPECT_LT(*run.rbegin(), c.n);
    }
  }
  // Which number comes at each place of three of six: uniform.
  constexpr int kRuns = 6000;
  // Counts by place and by number, since a draw could be uniform overall and still favour some
  // numbers at the first place. Each counter expects 6000 / 6 = 1000.
  std::vector<std::vector<long>> at(3, std::vector<long>(6));
  for (int i = 0; i < kRuns; ++i) {
    const std::vector<std::uint32_t> got = distinctBelow(6, 3);
    for (std::size_t k = 0; k < 3; ++k) ++at[k][got[k]];
  }
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("place " + std::to_string(k));
    // Six possible numbers leave five degrees of freedom.
    EXPECT_LT(testing::chiSquare(at[k]), testing::chiSquareBound(5));
  }
}

TEST(BalancedDrawsOff, CategoriesStayEquallyLikelyWhateverTheirSize) {
  // The default draw: a category uniformly, then a picture: one leopard
  // among 40 cats still fills half the slots.
  const Dataset d = catalogueOf({{"leopard", 1}, {"cat", 40}});
  MemoryStore store;
  InternalIdSource ids;
  // Built without options, so the balanced draw stays at its default.
  CaptchaEngine engine{d, Collection{&store, "captchas"}, Collection{&store, "captchassolutions"},
                       Collection{&store, "imgfakepath"}, ids};
  long leopards = 0;
  constexpr int kCaptchas = 500;
  for (int i = 0; i < kCaptchas; ++i) {
    GeneratedCaptcha made = generateCaptcha(engine, 6);
    ASSERT_EQ(made.outcome, CaptchaOutcome::kMade);
  }
  for (const Document& picture : store.documents("imgfakepath")) {
    // The folder holds this one picture, so its path counts all the leopards shown.
    if (picture.find("real")->text == "leopard/leopard-0.jpg") ++leopards;
  }
  const double slots = kCaptchas * 6;
  // Of 3000 slots 1500 are expected, give or take about 118. A draw over pictures instead of
  // categories would give about 3000 / 41, or 73.
  EXPECT_NEAR(leopards, slots / 2, 4.3 * std::sqrt(slots / 4));
}

}  // namespace
}  // namespace tessaly
