// What the service's layers record about their work, without knowing how it is exported.
#ifndef TESSALY_METRICS_METRICS_H_
#define TESSALY_METRICS_METRICS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_metrics.h"

namespace tessaly {

// What became of one request for a captcha.
enum class CaptchaResult { kMade, kFailed, kNoImages };

// What a site's verification of a captcha came to: a pass, no pass, or
// refused for a wrong or missing secret.
enum class VerifyResult { kPassed, kFailed, kRefused };

// What a captcha asks of a person: to pick pictures or to type spoken digits.
enum class CaptchaKind { kPicture, kAudio };

// What befell a captcha of a named site (siteKeys): made, answered right,
// verified as passed, or refused a verification under another secret.
enum class SiteEvent { kCaptcha, kRightAnswer, kPassed, kRefused };

// The store operations that are timed.
enum class StoreOp { kInsert, kFind, kDelete };

// The pictures of the two sides of balanced draws under the exposure
// bound: those that may show, and those that rest until their window ends.
struct PicturePools {
  std::size_t questionFresh = 0, questionRested = 0;
  std::size_t othersFresh = 0, othersRested = 0;
};

// What the last audit of the catalogue estimated: the share of captchas a
// bot that recognises pictures with a pretrained model passes, without
// learning (zero-shot) and after learning labels from the catalogue, and
// when the audit was made.
struct CatalogueAuditFigures {
  double zeroShotPassRate = 0;
  double learningPassRate = 0;
  double auditedAtSeconds = 0;  // since the epoch
  bool operator==(const CatalogueAuditFigures&) const = default;
};

// The recording side of the service's metrics, safe for concurrent use;
// what the HTTP server reports (ServerMetrics) is part of it.
// Every label a method takes comes from a fixed set: the enums above, the
// route table's names, the reply status codes the handlers set, the
// catalogue's categories and bit counts up to the most ever asked; nothing
// a client sends becomes a label. The default methods record nothing, so
// the service and its tests run the same code with or without an exporter.
class Metrics : public ServerMetrics {
 public:
  virtual void countCaptcha(CaptchaResult /*result*/) {}
  // One judged answer: right or wrong.
  virtual void countAnswer(bool /*right*/) {}
  // One verification a site asked for.
  virtual void countVerification(VerifyResult /*result*/) {}
  // One request of route `route` refused by its client's request limit.
  virtual void countLimited(std::string_view /*route*/) {}
  // Of those, one its network's bucket refused (counted by countLimited too).
  virtual void countNetworkLimited(std::string_view /*route*/) {}
  // An answer to a captcha of `kind` came `seconds` after the captcha was
  // made, as far as the stored creation time (whole seconds) tells.
  virtual void observeAnswerTime(CaptchaKind /*kind*/, double /*seconds*/) {}
  // A judged answer to a picture captcha whose question was `category`: one
  // of the catalogue's categories, or "other" for a question no longer in it.
  virtual void countCategoryAnswer(std::string_view /*category*/, bool /*right*/) {}
  // An event of a captcha made for the site `site` (its key).
  virtual void countSiteEvent(std::string_view /*site*/, SiteEvent /*event*/) {}
  // `count` captchas of `kind` that expired with no answer were removed.
  virtual void countUnanswered(CaptchaKind /*kind*/, std::size_t /*count*/) {}
  // A captcha went out asking for `bits` of work, `raise` of them above the base.
  virtual void countWorkIssued(int /*bits*/, int /*raise*/) {}
  // A picture took a transcode slot; transcodeEnded gives it back after `seconds`.
  virtual void transcodeStarted() {}
  virtual void transcodeEnded(double /*seconds*/) {}
  // One store operation and whether it failed (a find that matches nothing has not).
  virtual void observeStoreOp(StoreOp /*op*/, double /*seconds*/, bool /*failed*/) {}
  // Requests sent to the database: `count` round trips of kind `op`, and
  // `waits` of them that their caller waited for one after another
  // (requests made at once count as one wait).
  virtual void countStoreRoundTrips(StoreOp /*op*/, unsigned /*count*/) {}
  virtual void countStoreWaits(unsigned /*waits*/) {}
  // One run of the identifier command.
  virtual void observeIdCommand(double /*seconds*/) {}
  // What each scrape asks for the picture pools; set once, before the
  // first scrape.
  virtual void watchPicturePools(std::function<PicturePools()> /*probe*/) {}
  // The last audit's figures; nothing when there is none (or it cannot be
  // read), which removes the series.
  virtual void setCatalogueAudit(const std::optional<CatalogueAuditFigures>& /*figures*/) {}

  // The current values in the Prometheus text format; empty when nothing is exported.
  virtual std::string scrape() { return ""; }
};

// A Metrics that records nothing; one shared instance, as it holds no state.
Metrics& noMetrics();

// Seconds on the monotonic clock since construction.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Holds a transcode slot's gauge up and times the slot for one scope.
class TranscodeScope {
 public:
  explicit TranscodeScope(Metrics& metrics) : metrics_(metrics) { metrics_.transcodeStarted(); }
  ~TranscodeScope() { metrics_.transcodeEnded(watch_.seconds()); }
  TranscodeScope(const TranscodeScope&) = delete;
  TranscodeScope& operator=(const TranscodeScope&) = delete;

 private:
  Metrics& metrics_;
  Stopwatch watch_;
};

}  // namespace tessaly

#endif  // TESSALY_METRICS_METRICS_H_
