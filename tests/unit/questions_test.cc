// Several questions: which one each captcha asks, the pictures drawn for it and the verdict.
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "captcha/balance.h"
#include "captcha/catalogue.h"
#include "captcha/engine.h"
#include "captcha/generate.h"
#include "captcha/internal_ids.h"
#include "captcha/validate.h"
#include "support/chi_square.h"
#include "support/made_catalogue.h"
#include "support/memory_store.h"

namespace tessaly {
namespace {

using testing::catalogueOf;

// "category/file" of each picture of `pools`.
std::set<std::string> pathsOf(const Dataset& d, const BalancedPools& pools) {
  // The strings take the same form as the `real` field of the stored picture documents, so the two
  // can be compared directly.
  std::set<std::string> out;
  for (const std::vector<PictureIndex>* side : {&pools.question, &pools.others}) {
    for (const PictureIndex& p : *side) {
      const std::string& category = d.drawable[p.category];
      out.insert(category + "/" + d.entries.at(category)[p.entry]);
    }
  }
  return out;
}

constexpr int kPictures = 6;

// "lynx" holds fewer pictures than a captcha's slots, "plant" none.
const Dataset kFolder = catalogueOf(
    {{"leopard", 12}, {"tiger", 12}, {"cat", 12}, {"lynx", 3}, {"dog", 12}, {"car", 30}});
// "plant" has no folder at all, so no case may ever see it asked.
const std::vector<std::string> kQuestions = {"leopard", "tiger", "cat", "lynx", "plant"};

// An engine over kFolder asking kQuestions, with or without a catalogue.
struct QuestionEngine {
  QuestionEngine(bool balanced, bool withCatalogue, int exposureCap) {
    // The options are filled in first because both the snapshot and the engine below are built
    // from them.
    options.questions = kQuestions;
    options.balancedDraw = balanced;
    options.exposure.cap = exposureCap;
    if (withCatalogue) {
      catalogue = std::make_unique<Catalogue>(
          makeSnapshot(kFolder, balanced, options.exposure, kPictures, options.now(), kQuestions));
    }
    // The engine receives pointers into this object, so a QuestionEngine has to stay where it was
    // built. Without a catalogue, `catalogue.get()` is null.
    engine = std::make_unique<CaptchaEngine>(CaptchaEngine{kFolder,
                                                           Collection{&store, "captchas"},
                                                           Collection{&store, "captchassolutions"},
                                                           Collection{&store, "imgfakepath"},
                                                           ids,
                                                           options,
                                                           {},
                                                           nullptr,
                                                           catalogue.get()});
  }

  // Members are destroyed in reverse order, so the engine goes before the store and the catalogue
  // it points to. Keep `engine` last.
  CaptchaOptions options;
  MemoryStore store;
  InternalIdSource ids;
  std::unique_ptr<Catalogue> catalogue;
  std::unique_ptr<CaptchaEngine> engine;
};

TEST(Questions, EachDrawableQuestionIsAskedAsOftenAndTheDrawsFollowIt) {
  struct Case {
    const char* name;
    bool balanced, withCatalogue;
    // Zero means no bound, which is why "lynx" with its three pictures can still be asked
    // throughout the 2400 captchas of such a case.
    int exposureCap;
    std::set<std::string> asked;
  };
  const Case cases[] = {
      {"uniform draws: every question whose folder holds a picture",
       false,
       false,
       0,
       {"leopard", "tiger", "cat", "lynx"}},
      {"balanced draws from the catalogue", true, true, 0, {"leopard", "tiger", "cat", "lynx"}},
      {"balanced draws without a catalogue", true, false, 0, {"leopard", "tiger", "cat", "lynx"}},
      {"an exposure bound leaves out a question of fewer pictures than a captcha's slots",
       true,
       true,
       PictureExposure::kMostShowings,
       {"leopard", "tiger", "cat"}},
  };
  // Enough for a steady chi-square: about 600 captchas a question when four are asked, 800 when
  // three are.
  constexpr int kCaptchas = 2400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so the counts below cover that case alone.
    QuestionEngine q(c.balanced, c.withCatalogue, c.exposureCap);
    for (int i = 0; i < kCaptchas; ++i) {
      GeneratedCaptcha made = generateCaptcha(*q.engine, kPictures);
      ASSERT_EQ(made.outcome, CaptchaOutcome::kMade);
      EXPECT_TRUE(c.asked.contains(made.captcha.Question)) << made.captcha.Question;
    }
    std::map<std::string, long> asked, ofQuestion;
    std::map<std::string, std::set<std::string>> shown;
    std::map<std::string, std::string> questionOf;
    // The tallies come from what was stored, not from the returned captchas. This loop also fills
    // `questionOf`, which the picture loop needs: its `at` throws on an unknown captcha id.
    for (const Document& sol : q.store.documents("captchassolutions")) {
      const std::string& question = sol.find("question")->text;
      questionOf[sol.find("id")->text] = question;
      ++asked[question];
      for (const std::string& category : sol.find("imgssolution")->list) {
        ofQuestion[question] += category == question ? 1 : 0;
      }
    }
    for (const Document& picture : q.store.documents("imgfakepath")) {
      shown[questionOf.at(picture.find("captchaid")->text)].insert(picture.find("real")->text);
    }
    std::vector<long> counts;
    // A question that was never drawn enters as zero, which raises the chi-square instead of
    // dropping out of it.
    for (const std::string& question : c.asked) counts.push_back(asked[question]);
    ASSERT_EQ(asked.size(), c.asked.size());
    // Equal shares are expected, so the degrees of freedom are one less than the number of
    // questions.
    EXPECT_LT(testing::chiSquare(counts), testing::chiSquareBound(counts.size() - 1));
    if (!c.balanced) continue;
    for (const std::string& question : c.asked) {
      SCOPED_TRACE(question);
      // Half of each question's slots hold its category: within 4.3 standard deviations.
      const double slots = static_cast<double>(asked[question] * kPictures);
      // Each slot counts as a fair coin toss, with variance a quarter of the slots. For 600
      // captchas that is 3600 slots, 1800 expected, a deviation of 30 and so a tolerance of 129.
      EXPECT_NEAR(ofQuestion[question], slots / 2, 4.3 * std::sqrt(slots / 4));
      // And every picture comes from that question's own pools.
      const std::set<std::string> pools = pathsOf(kFolder, balancedPools(kFolder, question));
      for (const std::string& path : shown[question]) EXPECT_TRUE(pools.contains(path)) << path;
    }
  }
}

TEST(Questions, CaptchasAreRefusedOnlyOnceEveryQuestionsPicturesRest) {
  // Each picture shows once a window: "lynx" rests after its first
  // captcha, "leopard" and the others after two to four.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    QuestionEngine q(true, true, 1);
    int made = 0;
    GeneratedCaptcha last;
    // The limit only keeps the loop finite. If no refusal comes within it, `last` is still kMade
    // and the assertion below fails.
    for (int i = 0; i < 100; ++i) {
      last = generateCaptcha(*q.engine, kPictures);
      if (last.outcome != CaptchaOutcome::kMade) break;
      ++made;
    }
    ASSERT_EQ(last.outcome, CaptchaOutcome::kResting);
    // Refusal needs every question at rest, so "leopard", "tiger" and "cat" must each have given
    // at least one captcha.
    EXPECT_GE(made, 3);
    // One reading of the engine's clock serves all pools, so they are judged at the same moment.
    const std::int64_t now = q.options.now();
    for (const QuestionPools& pools : q.catalogue->current()->questions) {
      if (!pools.exposure) continue;
      SCOPED_TRACE(pools.question);
      // A question rests as soon as either side has fewer than six fresh pictures. With a cap of
      // one, seven shown out of twelve leave five, which is too few.
      EXPECT_TRUE(pools.exposure->questionPool(now).fresh < kPictures ||
                  pools.exposure->otherPool(now).fresh < kPictures)
          << "refused while this question could still fill a captcha";
    }
  }
}

TEST(QuestionsConcurrent, DrawsAtOnceKeepEachQuestionsBound) {
  constexpr int kCap = 3, kThreads = 4, kTries = 40;
  QuestionEngine q(true, true, kCap);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q] {
      // The 160 tries together far exceed what the bound allows, so refusals are expected and the
      // outcomes are ignored.
      for (int i = 0; i < kTries; ++i) generateCaptcha(*q.engine, kPictures);
    });
  }
  // All threads must finish before the store is read, and before `q`, which they hold by
  // reference, goes away.
  for (std::thread& t : threads) t.join();
  std::map<std::string, std::string> questionOf;
  for (const Document& sol : q.store.documents("captchassolutions")) {
    questionOf[sol.find("id")->text] = sol.find("question")->text;
  }
  // Twelve pictures a side for each of three questions, each shown thrice:
  // at most twelve captchas a question.
  EXPECT_GT(questionOf.size(), 0u);
  // For one question, 24 pictures shown three times give 72 showings, or 12 captchas of six; three
  // questions give 36.
  EXPECT_LE(questionOf.size(), 36u);
  // Showings are counted per question, so the same picture may reach the cap once for "leopard"
  // and again for "tiger".
  std::map<std::pair<std::string, std::string>, int> shown;
  for (const Document& picture : q.store.documents("imgfakepath")) {
    ++shown[{questionOf.at(picture.find("captchaid")->text), picture.find("real")->text}];
  }
  for (const auto& [key, n] : shown) EXPECT_LE(n, kCap) << key.first << " " << key.second;
}

TEST(Questions, AnAnswerIsJudgedAgainstItsCaptchasOwnQuestion) {
  QuestionEngine q(true, true, 0);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(generateCaptcha(*q.engine, kPictures).outcome, CaptchaOutcome::kMade);
  }
  int differing = 0;
  for (const Document& sol : q.store.documents("captchassolutions")) {
    const std::string& question = sol.find("question")->text;
    const std::vector<std::string>& categories = sol.find("imgssolution")->list;
    SCOPED_TRACE(question);
    // Each captcha is judged three times under the same id, and the last answer, by its own
    // question, is always the right one.
    for (const std::string& judgedBy : {std::string("leopard"), std::string("tiger"), question}) {
      std::vector<std::int64_t> selection;
      // One entry per slot in stored order, 1 where the slot is picked and 0 elsewhere.
      for (const std::string& category : categories) selection.push_back(category == judgedBy);
      const std::vector<std::int64_t> right = [&] {
        std::vector<std::int64_t> s;
        for (const std::string& category : categories) s.push_back(category == question);
        return s;
      }();
      const Judgement judged =
          judgeCaptcha(*q.engine, CaptchaAnswer{sol.find("id")->text, selection});
      EXPECT_EQ(judged.question, question);
      // Selections are compared, not question names: for a "cat" captcha showing neither cats nor
      // leopards, answering by "leopard" also gives all zeros and is right.
      EXPECT_EQ(judged.right, selection == right) << judgedBy;
      differing += selection != right ? 1 : 0;
    }
  }
  // Without at least one wrong selection, a judge that accepts everything would pass the loop
  // above.
  EXPECT_GT(differing, 0) << "no answer by another question was tried";
}

}  // namespace
}  // namespace tessaly
