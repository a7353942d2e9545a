// Bots against the real service: one that answers blind, one that counts how often each picture
// shows.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/mongo_store.h"
#include "store/store.h"
#include "support/captcha_client.h"
#include "support/find_record.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;
using Selection = std::vector<std::int64_t>;

// The draw settings of the recommended configuration, and the rest of it
// that a bot meets: single use, a lifetime, perturbed pictures, site
// verification, in-process identifiers.
constexpr int kPictures = 9;
const std::string kRecommended =
    R"("answerOnce":"true","captchaLifetime":"10m","perturbPictures":"true",)"
    R"("siteSecret":"bot-test-secret","uuidSource":"internal","datasetReload":"5m",)"
    R"("balancedDraw":"true","picturesPerCaptcha":"9","minAnswerTime":"1s")";
// The same with the default draws: each picture's category uniformly.
const std::string kDefaultDraws =
    R"("answerOnce":"true","captchaLifetime":"10m","perturbPictures":"true",)"
    R"("siteSecret":"bot-test-secret","uuidSource":"internal","datasetReload":"5m",)"
    R"("picturesPerCaptcha":"9","minAnswerTime":"1s")";

// A captcha as a bot sees it, with the identity of each picture: a perfect
// recogniser that knows a picture again whenever it shows, however it was
// perturbed (the file's name, read from the store; the names tell nothing
// of the category). No bot can tell pictures apart better.
struct Seen {
  std::string id;
  std::vector<std::string> pictures;
};

// The largest count at which splitting `counts` in two groups leaves them
// farthest apart for their spread (Otsu's threshold): what a bot takes for
// the line between the often shown and the rarely shown.
long splitPoint(std::vector<long> counts) {
  std::sort(counts.begin(), counts.end());
  double best = -1;
  long split = counts.empty() ? 0 : counts.back();
  for (std::size_t cut = 1; cut < counts.size(); ++cut) {
    double lowSum = 0, highSum = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) (i < cut ? lowSum : highSum) += counts[i];
    const double w0 = static_cast<double>(cut), w1 = static_cast<double>(counts.size() - cut);
    const double m0 = lowSum / w0, m1 = highSum / w1;
    const double between = w0 * w1 * (m1 - m0) * (m1 - m0);
    if (between > best) {
      best = between;
      split = counts[cut - 1];
    }
  }
  return split;
}

// The most passes a bot whose every answer is right with probability `p`
// gets in `n` tries, but for a chance of about one in 100,000 (4.3 standard
// deviations above the mean, and one more for the small counts).
long boundFor(double p, int n) { return std::lround(n * p + 4.3 * std::sqrt(n * p) + 1); }

// Captchas a bot learns from, and captchas it answers, under the
// recommended settings; fewer answers suffice to show the bots win against
// the default draws.
constexpr int kTries = 300;
constexpr int kTriesToWin = 150;

class Bots : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), folder_.database()},
                                     MongoTimeouts{}, store_));
  }

  // `sizes` pictures per category, the generator's demo pictures under
  // names of their own (p1.png, p2.jpg, ...) that tell nothing of their
  // category.
  void writeCatalogue(const std::vector<std::pair<const char*, int>>& sizes) {
    const std::string gen = folder_.dir().file("generated");
    const std::string command = "'" TESSALY_IMAGEGEN "' '" + gen + "' --demo";
    ASSERT_EQ(std::system(command.c_str()), 0);
    int named = 0;
    for (const auto& [category, count] : sizes) {
      std::vector<std::filesystem::path> sources;
      for (const auto& e : std::filesystem::directory_iterator(gen + "/" + category))
        sources.push_back(e.path());
      std::sort(sources.begin(), sources.end());
      const std::filesystem::path dest = folder_.dir().file(std::string("images/") + category);
      std::filesystem::create_directories(dest);
      for (int i = 0; i < count; ++i) {
        const std::filesystem::path& from = sources[i % sources.size()];
        std::filesystem::copy_file(
            from, dest / ("p" + std::to_string(++named) + from.extension().string()));
      }
    }
  }

  void start(const std::string& settings) {
    folder_.addSettings(settings);
    service_ = folder_.startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }

  // `count` captchas, fetched one after another.
  std::vector<Seen> take(int count) {
    testing::CaptchaClient client(folder_.port());
    std::vector<Seen> out;
    for (int i = 0; i < count; ++i) {
      std::optional<testing::ServedCaptcha> c = client.make();
      EXPECT_TRUE(c);
      if (!c) break;
      EXPECT_EQ(c->pictures.size(), static_cast<std::size_t>(kPictures));
      CaptchaSol sol;
      EXPECT_FALSE(findRecord(Collection{store_.get(), "captchassolutions"}, "id", c->id, sol));
      out.push_back(Seen{c->id, sol.Imgs});
      // The referee's knowledge, never the bot's.
      for (std::size_t k = 0; k < sol.Imgs.size() && k < sol.ImgsSolution.size(); ++k)
        leopard_[sol.Imgs[k]] = sol.ImgsSolution[k] == sol.Question;
    }
    return out;
  }

  // Answers each captcha once with what `choose` makes of it; the passes.
  template <typename Choose>
  int answer(const std::vector<Seen>& captchas, Choose choose) {
    // The bot waits out the minimum answer time, as any bot must: more
    // than one whole second by the store's clock after the last captcha.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    testing::CaptchaClient client(folder_.port());
    int passes = 0;
    for (const Seen& c : captchas) {
      HttpReply r = client.postAnswer(c.id, choose(c));
      EXPECT_EQ(r.status, 200);
      if (r.body == "true\n") ++passes;
    }
    return passes;
  }

  // The blind bot: every captcha answered "nothing selected", the likeliest
  // pattern of the default draws.
  int blindPasses(int tries) {
    return answer(take(tries), [](const Seen& c) { return Selection(c.pictures.size(), 0); });
  }

  // The counting bot: never answers while it learns; takes the pictures
  // shown more often than the split for the question's (the smaller side
  // shows each of its pictures more often), then answers by them.
  struct Counting {
    int passes = 0;
    std::size_t labelled = 0, labelledRight = 0;  // pictures seen while learning
  };
  Counting countingBot(int learn, int tries) {
    std::map<std::string, long> shown;
    for (const Seen& c : take(learn))
      for (const std::string& p : c.pictures) ++shown[p];
    std::vector<long> counts;
    for (const auto& [picture, n] : shown) counts.push_back(n);
    const long split = splitPoint(counts);
    Counting out;
    for (const auto& [picture, n] : shown) {
      ++out.labelled;
      if ((n > split) == leopard_[picture]) ++out.labelledRight;
    }
    out.passes = answer(take(tries), [&](const Seen& c) {
      Selection s;
      for (const std::string& p : c.pictures) {
        auto it = shown.find(p);
        s.push_back(it != shown.end() && it->second > split ? 1 : 0);
      }
      return s;
    });
    return out;
  }

  ServiceFolder folder_;
  std::unique_ptr<MongoStore> store_;
  std::unique_ptr<ServiceProcess> service_;
  std::map<std::string, bool> leopard_;  // each picture seen: whether it is a leopard
};

std::string rate(int passes, int tries) {
  return std::to_string(passes) + "/" + std::to_string(tries) + " (" +
         std::to_string(100.0 * passes / tries) + "%)";
}

// A bot's labels, when counting tells it nothing, are right for each
// picture with probability 1/2: of m pictures, more than m/2 + 4.3
// sqrt(m)/2 right about once in 100,000 runs.
double chanceAccuracyBound(std::size_t m) { return 0.5 + 4.3 * 0.5 / std::sqrt(double(m)); }

TEST_F(Bots, UnderTheRecommendedSettingsBlindAnswersPassOneIn512AndCountingTellsNothing) {
  // Fewer leopards than others, in categories of different sizes: the
  // catalogue a frequency count would see through. 40 pictures a side are
  // in use, so that a guess for every picture does not win by luck.
  writeCatalogue({{"leopard", 40}, {"cat", 80}, {"dog", 50}, {"car", 30}});
  start(kRecommended);
  EXPECT_TRUE(service_->waitForOutput(
      "balanced draws: 40 of 40 pictures of \"leopard\" and 40 of 160 others in use"))
      << service_->stdoutText();
  // Blind: each answer right with probability 2^-9: at most 5 of 300.
  const long blindBound = boundFor(std::ldexp(1.0, -kPictures), kTries);
  const int blind = blindPasses(kTries);
  // Counting: labels no better than guesses, and passes no more than such
  // labels give, (accuracy)^9 of the captchas: at most 37 of 300.
  const Counting counting = countingBot(kTries, kTries);
  const double accuracyBound = chanceAccuracyBound(counting.labelled);
  const long countingBound = boundFor(std::pow(accuracyBound, kPictures), kTries);
  const double accuracy = double(counting.labelledRight) / double(counting.labelled);
  std::cout << "bots, recommended settings: blind " << rate(blind, kTries) << " (bound "
            << blindBound << "), counting " << rate(counting.passes, kTries) << " (bound "
            << countingBound << "), its labels right for " << counting.labelledRight << " of "
            << counting.labelled << " pictures (bound " << accuracyBound << ")\n";
  EXPECT_LE(blind, blindBound);
  EXPECT_EQ(counting.labelled, 80u) << "only the pictures in use show";
  EXPECT_LE(accuracy, accuracyBound);
  EXPECT_LE(counting.passes, countingBound);
}

// The same bots against the default draws on the folder a bot writer
// met (ten leopards among 65 photos), where they do win: proof that they
// are bots worth the test above.
TEST_F(Bots, UnderTheDefaultDrawsBothWin) {
  writeCatalogue({{"leopard", 10}, {"cat", 18}, {"dog", 18}, {"car", 19}});
  start(kDefaultDraws);
  const int blind = blindPasses(kTriesToWin);
  const Counting counting = countingBot(kTries, kTriesToWin);
  std::cout << "bots, default draws: blind " << rate(blind, kTriesToWin) << ", counting "
            << rate(counting.passes, kTriesToWin) << ", its labels right for "
            << counting.labelledRight << " of " << counting.labelled << " pictures\n";
  // No leopard in 9 pictures: (3/4)^9 = 7.5%, some 11 of 150.
  EXPECT_GE(blind, 3);
  // Its labels nearly all right, the few wrong ones cost a captcha each time they show.
  EXPECT_GE(counting.labelledRight, 60u);
  EXPECT_GE(counting.passes, kTriesToWin / 4);
}

// The learning bot: a recogniser right on a picture it has never seen
// with probability 0.712 (0.712^9: 4.7% of captchas of such pictures, what
// a few-shot recogniser passed), and always right on the pictures of the
// captchas it passed before, whose labels the pass told it. It answers in
// rounds of `perRound` captchas and learns after each.
struct Learning {
  int firstRound = 0, lastRound = 0;  // passes
  std::size_t known = 0;              // pictures whose label it learnt
};
constexpr double kUnseenRight = 0.712;

class LearningBots : public Bots {
 protected:
  Learning learn(int rounds, int perRound) {
    std::mt19937_64 rng(20270104);
    std::bernoulli_distribution right(kUnseenRight);
    std::map<std::string, bool> known;
    testing::CaptchaClient client(folder_.port());
    Learning out;
    for (int round = 0; round < rounds; ++round) {
      int passes = 0;
      for (const Seen& c : take(perRound)) {
        Selection s;
        for (const std::string& p : c.pictures) {
          auto it = known.find(p);
          const bool leopard = it != known.end() ? it->second : (right(rng) == leopard_[p]);
          s.push_back(leopard ? 1 : 0);
        }
        if (client.postAnswer(c.id, s).body != "true\n") continue;
        ++passes;
        for (std::size_t k = 0; k < c.pictures.size(); ++k) known[c.pictures[k]] = s[k] == 1;
      }
      if (round == 0) out.firstRound = passes;
      out.lastRound = passes;
    }
    out.known = known.size();
    return out;
  }
};

// Single use and nine balanced pictures, without the minimum answer time
// that would only make the rounds slower.
const std::string kLearningSettings =
    R"("answerOnce":"true","uuidSource":"internal","balancedDraw":"true",)"
    R"("picturesPerCaptcha":"9")";

constexpr int kRounds = 6, kPerRound = 50;

TEST_F(LearningBots, KnowTenPicturesASideWithinAFewRounds) {
  writeCatalogue({{"leopard", 10}, {"cat", 30}, {"dog", 25}});
  start(kLearningSettings);
  EXPECT_TRUE(service_->waitForOutput("warning: balanced draws: 10 of 10"))
      << service_->stdoutText();
  const Learning l = learn(kRounds, kPerRound);
  std::cout << "learning bot, ten a side: first round " << rate(l.firstRound, kPerRound)
            << ", last round " << rate(l.lastRound, kPerRound) << ", " << l.known
            << " labels learnt of 20\n";
  EXPECT_GE(l.lastRound, kPerRound * 3 / 4);
}

TEST_F(LearningBots, GainLittleFromAThousandPicturesASide) {
  writeCatalogue({{"leopard", 1000}, {"cat", 600}, {"dog", 600}});
  start(kLearningSettings);
  EXPECT_TRUE(service_->waitForOutput("balanced draws: 1000 of 1000")) << service_->stdoutText();
  EXPECT_FALSE(service_->waitForOutput("warning: balanced draws:", std::chrono::milliseconds(200)));
  const Learning l = learn(kRounds, kPerRound);
  std::cout << "learning bot, a thousand a side: first round " << rate(l.firstRound, kPerRound)
            << ", last round " << rate(l.lastRound, kPerRound) << ", " << l.known
            << " labels learnt of 2000\n";
  // It has seen too few pictures to gain: its last round passes no more
  // than what it knows allows, near the 4.7% of pictures never seen.
  const double share = double(l.known) / 2000;
  EXPECT_LE(l.lastRound,
            boundFor(std::pow(kUnseenRight + (1 - kUnseenRight) * share, 9), kPerRound));
}

// The value of the metric line that starts with `series`, or -1.
double metricValue(const std::string& scrape, const std::string& series) {
  const std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

// Under the recommended settings with pictureExposure: twelve pictures a
// side shown at most twice each give a few captchas, none with a picture
// twice, then a 503 until the UTC day ends, which a new reading of the
// folder ends sooner.
TEST_F(Bots, UnderTheRecommendedSettingsWithPictureExposureNoPictureShowsMoreThanItsBound) {
  writeCatalogue({{"leopard", 12}, {"cat", 20}, {"dog", 20}});
  const std::uint16_t admin = testing::freePort();
  folder_.useExampleSettings(R"("pictureExposure":"2","adminPort":")" + std::to_string(admin) +
                             "\"");
  service_ = folder_.startAndWait();
  ASSERT_TRUE(service_) << "the service did not come up";
  EXPECT_TRUE(service_->waitForOutput(
      "picture exposure: each picture shows in at most 2 captchas a window of 86400 s (a UTC "
      "day), counted by each instance on its own; 12 pictures a side may show, 0 rest: at most "
      "5 captchas a window"))
      << service_->stdoutText();
  testing::CaptchaClient client(folder_.port());
  std::map<std::string, int> shown;
  int made = 0;
  HttpReply refused;
  for (int i = 0; i < 50 && refused.status == 0; ++i) {
    HttpReply r = client.getCaptcha();
    if (r.status != 200) {
      refused = r;
      break;
    }
    std::optional<testing::ServedCaptcha> c = testing::CaptchaClient::parse(r);
    ASSERT_TRUE(c) << r.body;
    ++made;
    CaptchaSol sol;
    ASSERT_FALSE(findRecord(Collection{store_.get(), "captchassolutions"}, "id", c->id, sol));
    ASSERT_EQ(sol.Imgs.size(), static_cast<std::size_t>(kPictures));
    EXPECT_EQ(std::set(sol.Imgs.begin(), sol.Imgs.end()).size(), sol.Imgs.size())
        << "a picture twice in one captcha";
    for (const std::string& picture : sol.Imgs) ++shown[picture];
  }
  EXPECT_GE(made, 1);
  for (const auto& [picture, n] : shown) EXPECT_LE(n, 2) << picture;
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "no images available\n");
  ASSERT_NE(refused.header("Retry-After"), nullptr);
  const long untilMidnight = 86400 - static_cast<long>(std::time(nullptr) % 86400);
  EXPECT_NEAR(std::stol(*refused.header("Retry-After")), untilMidnight, 5);
  // The pools as the metrics show them: every picture of one side or the
  // other counted, and some resting.
  const std::string scrape = "\n" + httpGet(admin, "/metrics").body;
  const double fresh =
      metricValue(scrape, R"(tessaly_picture_pool_pictures{side="question",state="fresh"})");
  const double rested =
      metricValue(scrape, R"(tessaly_picture_pool_pictures{side="question",state="rested"})");
  const double otherRested =
      metricValue(scrape, R"(tessaly_picture_pool_pictures{side="others",state="rested"})");
  EXPECT_EQ(fresh + rested, 12) << scrape;
  EXPECT_GT(rested + otherRested, 0) << scrape;
  // A new reading of the folder ends every rest.
  const std::filesystem::path leopards = folder_.dir().file("images/leopard");
  const std::filesystem::path some = std::filesystem::directory_iterator(leopards)->path();
  std::filesystem::copy_file(some, leopards / ("added" + some.extension().string()));
  service_->sendSignal(SIGHUP);
  ASSERT_TRUE(service_->waitForOutput("dataset reloaded: 3 categories, 53 pictures"))
      << service_->stdoutText();
  EXPECT_EQ(client.getCaptcha().status, 200);
}

}  // namespace
}  // namespace tessaly
