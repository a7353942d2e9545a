// The Prometheus registry behind Metrics: families, fixed label sets and the text scrape.
#include "metrics/prometheus_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "metrics/process_stats.h"

namespace tessaly {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

const Histogram::BucketBoundaries kRequestBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,    0.25,  0.5,    1,     2.5,  5,     10};
const Histogram::BucketBoundaries kStoreBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                0.01,   0.025,   0.05,   0.1,   0.25,   1};
const Histogram::BucketBoundaries kTranscodeBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,   0.5,   1,    2.5,   5};
const Histogram::BucketBoundaries kCommandBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                  0.025,  0.05,  0.1,    0.25,  0.5};

// A status code as a label: the handlers only set codes of this range.
std::string codeLabel(int status) {
  return status >= 100 && status <= 599 ? std::to_string(status) : "other";
}

}  // namespace

struct PrometheusMetrics::Impl {
  explicit Impl(std::string_view version)
      : registry(std::make_shared<prometheus::Registry>()),
        requests(prometheus::BuildCounter()
                     .Name("tessaly_http_requests_total")
                     .Help("Requests a route handled, by route name and status code.")
                     .Register(*registry)),
        requestSeconds(prometheus::BuildHistogram()
                           .Name("tessaly_http_request_duration_seconds")
                           .Help("Time a route's handler ran, by route name.")
                           .Register(*registry)),
        captchas(prometheus::BuildCounter()
                     .Name("tessaly_captchas_total")
                     .Help("Captcha requests, by outcome.")
                     .Register(*registry)),
        answers(prometheus::BuildCounter()
                    .Name("tessaly_answers_total")
                    .Help("Judged answers, by verdict.")
                    .Register(*registry)),
        transcodeSeconds(prometheus::BuildHistogram()
                             .Name("tessaly_picture_transcode_duration_seconds")
                             .Help("Time a picture held a transcode slot: read, decode, encode, send.")
                             .Register(*registry)
                             .Add({}, kTranscodeBuckets)),
        transcodeSlots(prometheus::BuildGauge()
                           .Name("tessaly_picture_transcode_slots_in_use")
                           .Help("Transcode slots held right now.")
                           .Register(*registry)
                           .Add({})),
        storeSeconds(prometheus::BuildHistogram()
                         .Name("tessaly_store_operation_duration_seconds")
                         .Help("Time of a database operation, by operation.")
                         .Register(*registry)),
        storeErrors(prometheus::BuildCounter()
                        .Name("tessaly_store_errors_total")
                        .Help("Database operations that failed, by operation.")
                        .Register(*registry)),
        uuidgenSeconds(prometheus::BuildHistogram()
                           .Name("tessaly_uuidgen_duration_seconds")
                           .Help("Time of one run of the identifier command.")
                           .Register(*registry)
                           .Add({}, kCommandBuckets)),
        connections(prometheus::BuildGauge()
                        .Name("tessaly_http_connections_open")
                        .Help("Client connections of the public listener open right now.")
                        .Register(*registry)
                        .Add({})),
        residentBytes(prometheus::BuildGauge()
                          .Name("process_resident_memory_bytes")
                          .Help("Resident memory size in bytes.")
                          .Register(*registry)
                          .Add({})),
        openFds(prometheus::BuildGauge()
                    .Name("process_open_fds")
                    .Help("Number of open file descriptors.")
                    .Register(*registry)
                    .Add({})) {
    prometheus::BuildGauge()
        .Name("tessaly_build_info")
        .Help("Always 1; the version is in its label.")
        .Register(*registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
    captchaCounters = {&captchas.Add({{"outcome", "made"}}), &captchas.Add({{"outcome", "failed"}}),
                       &captchas.Add({{"outcome", "no_images"}})};
    answerCounters = {&answers.Add({{"verdict", "wrong"}}), &answers.Add({{"verdict", "right"}})};
    for (auto [op, name] : {std::pair{StoreOp::kInsert, "insert"}, std::pair{StoreOp::kFind, "find"}}) {
      auto i = static_cast<std::size_t>(op);
      storeHistograms[i] = &storeSeconds.Add({{"operation", name}}, kStoreBuckets);
      storeErrorCounters[i] = &storeErrors.Add({{"operation", name}});
    }
  }

  // The series of one route, made on its first request.
  struct RouteSeries {
    Histogram* seconds = nullptr;
    std::map<int, Counter*> byStatus;
  };
  RouteSeries& route(std::string_view name) {
    auto it = routes.find(name);
    if (it == routes.end()) {
      it = routes.emplace(std::string(name), RouteSeries{}).first;
      it->second.seconds = &requestSeconds.Add({{"route", it->first}}, kRequestBuckets);
    }
    return it->second;
  }

  std::shared_ptr<prometheus::Registry> registry;
  Family<Counter>& requests;
  Family<Histogram>& requestSeconds;
  Family<Counter>& captchas;
  Family<Counter>& answers;
  Histogram& transcodeSeconds;
  Gauge& transcodeSlots;
  Family<Histogram>& storeSeconds;
  Family<Counter>& storeErrors;
  Histogram& uuidgenSeconds;
  Gauge& connections;
  Gauge& residentBytes;
  Gauge& openFds;

  std::array<Counter*, 3> captchaCounters{};  // by CaptchaResult
  std::array<Counter*, 2> answerCounters{};   // wrong, right
  std::array<Histogram*, 2> storeHistograms{};  // by StoreOp
  std::array<Counter*, 2> storeErrorCounters{};

  std::mutex routesMu;
  std::map<std::string, RouteSeries, std::less<>> routes;  // guarded by routesMu
};

PrometheusMetrics::PrometheusMetrics(std::string_view version)
    : impl_(std::make_unique<Impl>(version)) {}

PrometheusMetrics::~PrometheusMetrics() = default;

void PrometheusMetrics::observeRequest(std::string_view route, int status, double seconds) {
  Counter* counter;
  Histogram* histogram;
  {
    // Only the look-up needs the lock: the series themselves are safe for concurrent use.
    std::lock_guard lock(impl_->routesMu);
    Impl::RouteSeries& series = impl_->route(route);
    histogram = series.seconds;
    auto it = series.byStatus.find(status);
    if (it == series.byStatus.end()) {
      it = series.byStatus
               .emplace(status, &impl_->requests.Add({{"route", std::string(route)},
                                                      {"code", codeLabel(status)}}))
               .first;
    }
    counter = it->second;
  }
  counter->Increment();
  histogram->Observe(seconds);
}

void PrometheusMetrics::countCaptcha(CaptchaResult result) {
  impl_->captchaCounters[static_cast<std::size_t>(result)]->Increment();
}

void PrometheusMetrics::countAnswer(bool right) { impl_->answerCounters[right ? 1 : 0]->Increment(); }

void PrometheusMetrics::transcodeStarted() { impl_->transcodeSlots.Increment(); }

void PrometheusMetrics::transcodeEnded(double seconds) {
  impl_->transcodeSlots.Decrement();
  impl_->transcodeSeconds.Observe(seconds);
}

void PrometheusMetrics::observeStoreOp(StoreOp op, double seconds, bool failed) {
  auto i = static_cast<std::size_t>(op);
  impl_->storeHistograms[i]->Observe(seconds);
  if (failed) impl_->storeErrorCounters[i]->Increment();
}

void PrometheusMetrics::observeIdCommand(double seconds) { impl_->uuidgenSeconds.Observe(seconds); }

void PrometheusMetrics::changeConnections(int delta) { impl_->connections.Increment(delta); }

std::string PrometheusMetrics::scrape() {
  if (std::optional<double> rss = residentMemoryBytes()) impl_->residentBytes.Set(*rss);
  if (std::optional<double> fds = openDescriptors()) impl_->openFds.Set(*fds);
  return prometheus::TextSerializer().Serialize(impl_->registry->Collect());
}

}  // namespace tessaly
