// What the answer and captcha endpoints record of what people pay: answer times by kind, verdicts
// by category, the work asked for.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captcha/engine.h"
#include "captcha/internal_ids.h"
#include "captcha/pictures.h"
#include "captcha/proof_of_work.h"
#include "http/audio_handlers.h"
#include "http/captcha_handlers.h"
#include "http/endpoints.h"
#include "support/memory_store.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

// Keeps the values the text of RecordingMetrics leaves out.
class PaidMetrics : public Metrics {
 public:
  void observeAnswerTime(CaptchaKind kind, double seconds) override {
    times.push_back({kind, seconds});
  }
  void countCategoryAnswer(std::string_view category, bool right) override {
    categories.push_back(std::string(category) + (right ? " right" : " wrong"));
  }
  void countWorkIssued(int bits, int raise) override { work.push_back({bits, raise}); }

  std::vector<std::pair<CaptchaKind, double>> times;
  std::vector<std::string> categories;
  std::vector<std::pair<int, int>> work;
};

std::int64_t systemSeconds() { return CaptchaOptions::systemSeconds(); }

// The endpoints on a memory store whose documents are stamped `age_`
// seconds in the past, with work of 8 bits (4 more for a failing client)
// and audio captchas.
class AnswerMetrics : public ::testing::Test {
 public:  // the cases of a table call the helpers
  AnswerMetrics() {
    dataset_.categories = {"cat", "leopard"};
    dataset_.entries = {{"cat", {"c.jpg"}}, {"leopard", {"l.jpg"}}};
    dataset_.drawable = {"cat", "leopard"};
    memory_.stampWith([this] { return std::optional<std::int64_t>(systemSeconds() - age_); });
  }

  // A picture captcha asking `question`, stored as the engine would.
  void storeCaptcha(const std::string& id, const std::string& question) {
    ASSERT_FALSE(
        insertRecord(engine_.solutions, CaptchaSol{id, {"l.jpg"}, {question}, question, ""}));
  }
  std::string nonceFor(const std::string& id) {
    const int bits = work_.bitsFor("192.0.2.1");
    return findNonce(work_.saltFor(id, bits), bits).nonce;
  }
  // POST /answer with `fields` after the identifier, and the nonce when `worked`.
  std::string answer(const std::string& id, const std::string& fields, bool worked = true) {
    Request r;
    r.clientAddress = "192.0.2.1";
    r.body = R"({"captchaid":")" + id + "\"," + fields;
    if (worked) r.body += R"(,"nonce":")" + nonceFor(id) + "\"";
    r.body += "}";
    RecordingWriter w;
    AnswerCaptcha(endpoints_, w, r);
    return w.body();
  }

  std::int64_t age_ = 30;
  Dataset dataset_;
  MemoryStore memory_;
  PaidMetrics metrics_;
  InternalIdSource ids_;
  CaptchaOptions options_{.answerOnce = true, .audioChallenge = true};
  CaptchaEngine engine_{dataset_,
                        Collection{&memory_, "captchas"},
                        Collection{&memory_, "captchassolutions"},
                        Collection{&memory_, "imgfakepath"},
                        ids_,
                        options_,
                        {},
                        nullptr,
                        nullptr,
                        Collection{&memory_, "audiocaptchas"}};
  PictureServer pictures_{Collection{}, "", 1};
  ProofOfWork work_{{.bits = 8, .key = "answer metrics test key", .raiseBits = 4},
                    [] { return std::chrono::steady_clock::time_point{}; }};
  Endpoints endpoints_{
      .engine = engine_, .pictures = pictures_, .metrics = metrics_, .work = &work_};
};

TEST_F(AnswerMetrics, AJudgedAnswerIsTimedByItsKindAndCountedByItsCategory) {
  struct Case {
    const char* what;
    std::string (*send)(AnswerMetrics&);
    bool timed;
    CaptchaKind kind;
    const char* category;  // nullptr: none counted
  };
  const Case cases[] = {
      {"a right picture answer",
       [](AnswerMetrics& t) {
         t.storeCaptcha("p1", "leopard");
         return t.answer("p1", R"("selection":[1])");
       },
       true, CaptchaKind::kPicture, "leopard right"},
      {"a wrong picture answer",
       [](AnswerMetrics& t) {
         t.storeCaptcha("p2", "leopard");
         return t.answer("p2", R"("selection":[0])");
       },
       true, CaptchaKind::kPicture, "leopard wrong"},
      {"a question the catalogue no longer holds",
       [](AnswerMetrics& t) {
         t.storeCaptcha("p3", "zebra");
         return t.answer("p3", R"("selection":[1])");
       },
       true, CaptchaKind::kPicture, "other right"},
      {"a spoken answer",
       [](AnswerMetrics& t) {
         EXPECT_FALSE(insertRecord(t.engine_.audio, AudioCaptcha{"a1", "123456", "a1.wav"}));
         return t.answer("a1", R"("spoken":"123 456")");
       },
       true, CaptchaKind::kAudio, nullptr},
      {"an answer without its work reaches no record",
       [](AnswerMetrics& t) {
         t.storeCaptcha("p4", "leopard");
         return t.answer("p4", R"("selection":[1])", false);
       },
       false, CaptchaKind::kPicture, nullptr},
      {"an answer to no captcha",
       [](AnswerMetrics& t) { return t.answer("none", R"("selection":[1])"); }, false,
       CaptchaKind::kPicture, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics_.times.clear();
    metrics_.categories.clear();
    c.send(*this);
    ASSERT_EQ(metrics_.times.size(), c.timed ? 1u : 0u);
    if (c.timed) {
      EXPECT_EQ(metrics_.times[0].first, c.kind);
      // Made in the whole second 30 s ago: 30 to 31 s, and a little for the test.
      EXPECT_GE(metrics_.times[0].second, 30);
      EXPECT_LT(metrics_.times[0].second, 33);
    }
    EXPECT_EQ(metrics_.categories,
              c.category ? std::vector<std::string>{c.category} : std::vector<std::string>{});
  }
}

TEST_F(AnswerMetrics, EachCaptchaHandedOutCountsTheBitsItAsksForAndTheirRaise) {
  auto get = [this](bool audio) {
    Request r;
    r.clientAddress = "192.0.2.1";
    RecordingWriter w;
    if (audio) {
      GetAudioCaptcha(endpoints_, w, r);
    } else {
      GetCaptcha(endpoints_, w, r);
    }
    EXPECT_EQ(w.status(), 200) << w.body();
  };
  get(false);
  get(true);
  // Eight answers without work make the client a failing one.
  for (int i = 0; i < 8; ++i) answer("none", R"("selection":[1])", false);
  get(false);
  EXPECT_EQ(metrics_.work, (std::vector<std::pair<int, int>>{{8, 0}, {8, 0}, {12, 4}}));
}

}  // namespace
}  // namespace tessaly
