// The service's metrics kept in a Prometheus registry and scraped as text.
#ifndef TESSALY_METRICS_PROMETHEUS_METRICS_H_
#define TESSALY_METRICS_PROMETHEUS_METRICS_H_

#include <memory>
#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace tessaly {

// Counters, gauges and histograms for everything Metrics records, plus the
// process's resident memory and open descriptors (read at each scrape) and
// a build-info gauge carrying `version`. The catalogue audit's gauges exist
// only while an audit is set. The series of the fixed label sets
// (captcha outcomes, verdicts, verification results, store operations, captcha kinds) exist from
// the start at zero; a route's, a category's and a bit count's series appear with their first
// event.
class PrometheusMetrics : public Metrics {
 public:
  explicit PrometheusMetrics(std::string_view version);
  ~PrometheusMetrics() override;
  PrometheusMetrics(const PrometheusMetrics&) = delete;
  PrometheusMetrics& operator=(const PrometheusMetrics&) = delete;

  void observeRequest(std::string_view route, int status, double seconds) override;
  void observeHandlerWait(std::string_view route, double seconds) override;
  void countCaptcha(CaptchaResult result) override;
  void countAnswer(bool right) override;
  void countVerification(VerifyResult result) override;
  // tessaly_site_events_total{site,event}: the first 63 site keys seen
  // each a series of their own, the others together under "other".
  void countSiteEvent(std::string_view site, SiteEvent event) override;
  void countLimited(std::string_view route) override;
  void watchPicturePools(std::function<PicturePools()> probe) override;
  void countNetworkLimited(std::string_view route) override;
  void observeAnswerTime(CaptchaKind kind, double seconds) override;
  void countCategoryAnswer(std::string_view category, bool right) override;
  void countUnanswered(CaptchaKind kind, std::size_t count) override;
  void countWorkIssued(int bits, int raise) override;
  void transcodeStarted() override;
  void transcodeEnded(double seconds) override;
  void observeStoreOp(StoreOp op, double seconds, bool failed) override;
  void countStoreRoundTrips(StoreOp op, unsigned count) override;
  void countStoreWaits(unsigned waits) override;
  void observeIdCommand(double seconds) override;
  void setCatalogueAudit(const std::optional<CatalogueAuditFigures>& figures) override;
  void changeConnections(int delta) override;
  std::string scrape() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly

#endif  // TESSALY_METRICS_PROMETHEUS_METRICS_H_
