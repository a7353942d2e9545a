// A Metrics that keeps a line per recorded event, for tests of the layers that record.
#ifndef TESSALY_TESTS_SUPPORT_RECORDING_METRICS_H_
#define TESSALY_TESTS_SUPPORT_RECORDING_METRICS_H_

#include <string>
#include <vector>

#include "base/mutex.h"
#include "metrics/metrics.h"

namespace tessaly::testing {

// Each event as one line: "request GetCaptcha 200", "store find failed",
// "captcha made", "answer right", "transcode start", "transcode end",
// "id command", "connections +1", "limited GetCaptcha",
// "verification passed", "network limited GetCaptcha", "answer time picture",
// "category leopard right", "unanswered audio 2", "work 18 raise 0". Durations are checked to be >=
// 0 only.
class RecordingMetrics : public Metrics {
 public:
  void observeRequest(std::string_view route, int status, double seconds) override {
    // The duration stays out of the text, so a test can compare whole lines; add only checks its
    // sign.
    add("request " + std::string(route) + " " + std::to_string(status), seconds);
  }
  void countCaptcha(CaptchaResult r) override {
    // Any result other than kMade and kFailed reads "no images".
    add(std::string("captcha ") + (r == CaptchaResult::kMade     ? "made"
                                   : r == CaptchaResult::kFailed ? "failed"
                                                                 : "no images"));
  }
  void countAnswer(bool right) override { add(right ? "answer right" : "answer wrong"); }
  void countVerification(VerifyResult r) override {
    // Any result other than kPassed and kFailed reads "refused".
    add(std::string("verification ") + (r == VerifyResult::kPassed   ? "passed"
                                        : r == VerifyResult::kFailed ? "failed"
                                                                     : "refused"));
  }
  void countLimited(std::string_view route) override { add("limited " + std::string(route)); }
  void countNetworkLimited(std::string_view route) override {
    add("network limited " + std::string(route));
  }
  void observeAnswerTime(CaptchaKind kind, double seconds) override {
    add(std::string("answer time ") + (kind == CaptchaKind::kPicture ? "picture" : "audio"),
        seconds);
  }
  void countCategoryAnswer(std::string_view category, bool right) override {
    add("category " + std::string(category) + (right ? " right" : " wrong"));
  }
  void countUnanswered(CaptchaKind kind, std::size_t count) override {
    // The labels end in a space because the count follows: kPicture with 3 gives "unanswered
    // picture 3".
    add(std::string("unanswered ") + (kind == CaptchaKind::kPicture ? "picture " : "audio ") +
        std::to_string(count));
  }
  void countWorkIssued(int bits, int raise) override {
    add("work " + std::to_string(bits) + " raise " + std::to_string(raise));
  }
  void transcodeStarted() override { add("transcode start"); }
  void transcodeEnded(double seconds) override { add("transcode end", seconds); }
  void observeStoreOp(StoreOp op, double seconds, bool failed) override {
    // Any op other than kInsert is written as "find".
    add(std::string("store ") + (op == StoreOp::kInsert ? "insert" : "find") +
            (failed ? " failed" : " ok"),
        seconds);
  }
  void observeIdCommand(double seconds) override { add("id command", seconds); }
  void changeConnections(int delta) override {
    // Only the sign of delta reaches the line, not its size.
    add(delta > 0 ? "connections +1" : "connections -1");
  }

  std::vector<std::string> events() const {
    // The copy is made under the lock, so the caller can go through it while other threads keep
    // recording.
    MutexLock lock(mu_);
    return events_;
  }
  bool negativeDurationSeen() const {
    MutexLock lock(mu_);
    return negative_;
  }

 private:
  // The one place that changes the recorded state: the text and the duration check go in under the
  // same lock, so events stand in the order their calls got it. Events without a duration pass 0,
  // which never counts as negative.
  void add(std::string event, double seconds = 0) {
    MutexLock lock(mu_);
    events_.push_back(std::move(event));
    // Once set, this stays set: durations 0.2, -1 and 0.3 leave it true, so a test can check it
    // once at the end.
    negative_ = negative_ || seconds < 0;
  }

  // Mutable so that the const readers can lock it.
  mutable Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
  bool negative_ GUARDED_BY(mu_) = false;
};

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_RECORDING_METRICS_H_
