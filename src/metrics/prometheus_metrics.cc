// The Prometheus registry behind Metrics: families, fixed label sets and the text scrape.
#include "metrics/prometheus_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/mutex.h"
#include "metrics/process_stats.h"

namespace tessaly {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Turns recorded events into Prometheus series. Request counts take a path of their own: they are
// added to atomics in per-route shards, and scrape() moves the growth since the previous scrape
// into the registry before it serializes everything. Captcha, answer and store events go straight
// to registry series, through pointers resolved in the constructor where the labels are fixed and
// through a family look-up where they are not. Open connections and transcode slots are atomics
// copied into gauges at scrape. Routes, categories, sites and bit counts past a cap share the
// label "other".
constexpr std::array<double, 14> kRequestBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                0.1,    0.25,  0.5,    1,     2.5,  5,     10};
const Histogram::BucketBoundaries kStoreBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                0.01,   0.025,   0.05,   0.1,   0.25,   1};
const Histogram::BucketBoundaries kTranscodeBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,   0.25,   0.5,   1,    2.5,   5};
// From a bot's instant answer to a person who looked twice and scrolled.
const Histogram::BucketBoundaries kAnswerBuckets{0.5, 1, 2, 3, 5, 8, 13, 20, 30, 45, 60, 90, 120};
const Histogram::BucketBoundaries kCommandBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                  0.025,  0.05,  0.1,    0.25,  0.5};

// Status codes have one slot each; the last slot takes any code outside the range.
constexpr int kLowestCode = 100;
constexpr int kHighestCode = 599;
// 599 - 100 + 2 = 501 slots: indexes 0 to 499 for the codes and 500 for the rest.
constexpr std::size_t kCodeSlots = kHighestCode - kLowestCode + 2;

// Every int maps to a valid index, so callers use the result unchecked: 200 goes to slot 100,
// while 0 and 600 both go to slot 500.
std::size_t codeSlot(int status) {
  return status >= kLowestCode && status <= kHighestCode
             ? static_cast<std::size_t>(status - kLowestCode)
             : kCodeSlots - 1;
}

// The inverse of codeSlot for label text: slot 100 gives "200", slot 500 gives "other".
std::string codeLabel(std::size_t slot) {
  return slot == kCodeSlots - 1 ? "other" : std::to_string(static_cast<int>(slot) + kLowestCode);
}

// Requests arrive on every worker thread at once, far more often than
// anything else is recorded: the registry's own histograms take a lock per
// observation, so requests are counted in per-thread-group shards of plain
// atomics, on cache lines of their own, and moved into the registry at
// each scrape.
constexpr std::size_t kShards = 16;

// The alignment also rounds the size up to a multiple of 64 bytes, so neighbours in an array never
// share a 64-byte line. The values only grow and are never reset; the exporter subtracts what it
// has already moved, so writers need not coordinate with a scrape.
struct alignas(64) RequestShard {
  std::array<std::atomic<std::uint64_t>, kCodeSlots> codes{};
  // Each request is counted in one bucket alone, not in every bucket above it as in the exported
  // text. The 14 bounds need 15 slots.
  std::array<std::atomic<std::uint64_t>, kRequestBounds.size() + 1> buckets{};  // the last: +Inf
  std::atomic<std::uint64_t> nanos{0};
  std::atomic<std::uint64_t> waitNanos{0};  // waited, whole, for the handler
};

std::size_t shardOfThisThread() {
  // Hashed once per thread and then kept. Two threads may land on one shard, which costs some
  // contention but loses no counts, as the fields are atomic.
  thread_local const std::size_t shard =
      std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards;
  return shard;
}

// One route's request counts, and what of them the registry already holds.
struct RouteRequests {
  // Copies the name, because the record lives as long as the metrics do and the caller's view may
  // not.
  explicit RouteRequests(std::string_view n) : name(n) {}
  const std::string name;
  std::array<RequestShard, kShards> shards;

  // Scrape side: read and written only by exportRequests, under the scrape lock.
  std::array<std::uint64_t, kCodeSlots> exportedCodes{};
  // Null until the first scrape that finds the code used, so a route shows series only for codes
  // it has replied with.
  std::array<Counter*, kCodeSlots> counters{};
  std::array<std::uint64_t, kRequestBounds.size() + 1> exportedBuckets{};
  std::uint64_t exportedNanos = 0;
  std::uint64_t exportedWaitNanos = 0;
  Histogram* histogram = nullptr;
  Counter* waitCounter = nullptr;
};

// Categories beyond this many share one series under "other"; bit counts
// beyond this are "other" too.
constexpr std::size_t kMaxCategories = 64;
// The most site labels, "other" among them: sites come and go with tessaly-sites.
constexpr std::size_t kMaxSites = 64;
constexpr int kMostBitsLabelled = 64;

// Routes beyond this many share the last one's series under "other"; the
// route table has a handful.
constexpr std::size_t kMaxRoutes = 32;

}  // namespace

// Owns the registry and everything that feeds it. Fields written by many threads are atomics or
// have a mutex of their own; the rest are set in the constructor or touched only under the scrape
// lock.
struct PrometheusMetrics::Impl {
  // Registers each family once. A family without labels gets its single series at once and so
  // reads zero before its first event. Where the label values are known in advance, their series
  // are made in the body, and recording then needs no look-up by label.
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
        handlerWaits(prometheus::BuildCounter()
                         .Name("tessaly_http_handler_wait_seconds_total")
                         .Help("Time requests waited, whole, before their handler began (for a "
                               "free handler thread), summed, by route name.")
                         .Register(*registry)),
        captchas(prometheus::BuildCounter()
                     .Name("tessaly_captchas_total")
                     .Help("Captcha requests, by outcome.")
                     .Register(*registry)),
        answers(prometheus::BuildCounter()
                    .Name("tessaly_answers_total")
                    .Help("Judged answers, by verdict.")
                    .Register(*registry)),
        verifications(prometheus::BuildCounter()
                          .Name("tessaly_verifications_total")
                          .Help("Verifications sites asked for, by result.")
                          .Register(*registry)),
        limited(prometheus::BuildCounter()
                    .Name("tessaly_client_limit_refusals_total")
                    .Help("Requests refused by their client's request limit, by route name.")
                    .Register(*registry)),
        networkLimited(
            prometheus::BuildCounter()
                .Name("tessaly_network_limit_refusals_total")
                .Help("Of the requests refused by a request limit, those whose network (IPv4 /24, "
                      "IPv6 /48) had spent its budget, by route name.")
                .Register(*registry)),
        answerSeconds(prometheus::BuildHistogram()
                          .Name("tessaly_answer_delay_seconds")
                          .Help("Time from a captcha's making to an answer to it, by kind; the "
                                "making is known to the whole second.")
                          .Register(*registry)),
        siteEvents(prometheus::BuildCounter()
                       .Name("tessaly_site_events_total")
                       .Help("Captchas of named sites made, answered right, passed and refused "
                             "under another secret, by site key.")
                       .Register(*registry)),
        categoryAnswers(prometheus::BuildCounter()
                            .Name("tessaly_category_answers_total")
                            .Help("Judged answers to picture captchas, by question category and "
                                  "verdict.")
                            .Register(*registry)),
        unanswered(prometheus::BuildCounter()
                       .Name("tessaly_captchas_unanswered_total")
                       .Help("Captchas the sweep removed that expired with no answer, by kind.")
                       .Register(*registry)),
        workIssued(prometheus::BuildCounter()
                       .Name("tessaly_work_issued_total")
                       .Help("Captchas handed out with proof of work, by the bits asked for and "
                             "whether they were raised above the base.")
                       .Register(*registry)),
        transcodeSeconds(
            prometheus::BuildHistogram()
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
        storeRoundTrips(prometheus::BuildCounter()
                            .Name("tessaly_store_round_trips_total")
                            .Help("Requests sent to the database, by operation.")
                            .Register(*registry)),
        storeWaits(prometheus::BuildCounter()
                       .Name("tessaly_store_round_trip_waits_total")
                       .Help("Database round trips waited for one after another; those sent at "
                             "once count once.")
                       .Register(*registry)
                       .Add({})),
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
                    .Add({})),
        auditPassRate(prometheus::BuildGauge()
                          .Name("tessaly_catalogue_audit_pass_rate")
                          .Help("Share of captchas the last catalogue audit expects a bot that "
                                "recognises pictures to pass, by bot.")
                          .Register(*registry)),
        auditTime(prometheus::BuildGauge()
                      .Name("tessaly_catalogue_audit_timestamp_seconds")
                      .Help("When the last catalogue audit was made, in seconds since the epoch.")
                      .Register(*registry)) {
    prometheus::BuildGauge()
        .Name("tessaly_build_info")
        .Help("Always 1; the version is in its label.")
        .Register(*registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
    // The order must follow CaptchaResult (made, failed, no images), because countCaptcha indexes
    // with the enumerator's value. A new enumerator needs a series here and a longer array, or
    // that index runs past the end.
    captchaCounters = {&captchas.Add({{"outcome", "made"}}), &captchas.Add({{"outcome", "failed"}}),
                       &captchas.Add({{"outcome", "no_images"}})};
    // countAnswer picks index 1 for a right answer, so "wrong" has to come first.
    answerCounters = {&answers.Add({{"verdict", "wrong"}}), &answers.Add({{"verdict", "right"}})};
    // In the order of VerifyResult, for the same reason as the captcha counters.
    verificationCounters = {&verifications.Add({{"result", "passed"}}),
                            &verifications.Add({{"result", "failed"}}),
                            &verifications.Add({{"result", "refused"}})};
    for (auto [kind, name] :
         {std::pair{CaptchaKind::kPicture, "picture"}, std::pair{CaptchaKind::kAudio, "audio"}}) {
      // The slot comes from the enumerator and not from the position in the list, so these pairs
      // may be reordered freely.
      auto i = static_cast<std::size_t>(kind);
      answerHistograms[i] = &answerSeconds.Add({{"kind", name}}, kAnswerBuckets);
      unansweredCounters[i] = &unanswered.Add({{"kind", name}});
    }
    for (auto [op, name] :
         {std::pair{StoreOp::kInsert, "insert"}, std::pair{StoreOp::kFind, "find"},
          std::pair{StoreOp::kDelete, "delete"}}) {
      auto i = static_cast<std::size_t>(op);
      // All three operations share the same bounds, which lets their histograms be compared or
      // summed bucket by bucket.
      storeHistograms[i] = &storeSeconds.Add({{"operation", name}}, kStoreBuckets);
      storeErrorCounters[i] = &storeErrors.Add({{"operation", name}});
      storeRoundTripCounters[i] = &storeRoundTrips.Add({{"operation", name}});
    }
  }

  // The counts of route `name`, made on its first request. Look-ups take
  // no lock: slots are only ever appended, and published by routeCount.
  RouteRequests& route(std::string_view name) {
    // The acquire pairs with the release store below: a thread that reads a count of n also sees
    // the first n records fully built. The scan is linear over at most 32 names.
    std::size_t n = routeCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (routes[i]->name == name) return *routes[i];
    }
    MutexLock lock(routesMu);
    // Searched again under the lock, as another thread may have added the same name since the
    // first scan; without this a route could get two records. A relaxed load is enough here
    // because the count changes only while routesMu is held.
    n = routeCount.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      if (routes[i]->name == name) return *routes[i];
    }
    // With the table full, an unknown name falls to the last record. The first 31 names get
    // records of their own; the 32nd finds n at 31 and creates the one called "other", and later
    // new names end up here.
    if (n == kMaxRoutes) return *routes[n - 1];
    routes[n] = std::make_unique<RouteRequests>(n == kMaxRoutes - 1 ? "other" : name);
    // Stored only after the pointer is in place. The other way round, a reader without the lock
    // could follow a null slot.
    routeCount.store(n + 1, std::memory_order_release);
    return *routes[n];
  }

  // Moves the request counts gathered since the last scrape into the registry.
  void exportRequests() REQUIRES(scrapeMu) {
    std::size_t n = routeCount.load(std::memory_order_acquire);
    // For each route the shards are summed and compared with the totals of the previous scrape. If
    // a code stood at 100 then and the shards now add up to 120, its counter grows by 20 and 120
    // becomes the new mark.
    for (std::size_t i = 0; i < n; ++i) {
      RouteRequests& r = *routes[i];
      for (std::size_t slot = 0; slot < kCodeSlots; ++slot) {
        std::uint64_t total = 0;
        for (const RequestShard& shard : r.shards)
          total += shard.codes[slot].load(std::memory_order_relaxed);
        // Skipping unchanged codes also keeps the 501 possible slots from each becoming a series.
        if (total == r.exportedCodes[slot]) continue;
        if (r.counters[slot] == nullptr) {
          r.counters[slot] = &requests.Add({{"route", r.name}, {"code", codeLabel(slot)}});
        }
        r.counters[slot]->Increment(static_cast<double>(total - r.exportedCodes[slot]));
        r.exportedCodes[slot] = total;
      }
      // One increment per bucket in the order of kRequestBounds, with +Inf last, which is the
      // layout ObserveMultiple expects; its length must equal the number of bounds plus one.
      std::vector<double> increments(kRequestBounds.size() + 1);
      bool any = false;
      for (std::size_t b = 0; b < increments.size(); ++b) {
        std::uint64_t total = 0;
        for (const RequestShard& shard : r.shards)
          total += shard.buckets[b].load(std::memory_order_relaxed);
        increments[b] = static_cast<double>(total - r.exportedBuckets[b]);
        any = any || total != r.exportedBuckets[b];
        r.exportedBuckets[b] = total;
      }
      std::uint64_t nanos = 0;
      for (const RequestShard& shard : r.shards)
        nanos += shard.nanos.load(std::memory_order_relaxed);
      // A route can be created by observeHandlerWait alone, so this series may appear before it
      // holds any observation.
      if (r.histogram == nullptr) {
        r.histogram = &requestSeconds.Add(
            {{"route", r.name}},
            Histogram::BucketBoundaries(kRequestBounds.begin(), kRequestBounds.end()));
      }
      // The sum is subtracted as integer nanoseconds and only then turned into seconds, so a large
      // running total costs no precision: 2,500,000,000 - 2,000,000,000 gives 0.5.
      if (any)
        r.histogram->ObserveMultiple(increments,
                                     static_cast<double>(nanos - r.exportedNanos) / 1e9);
      r.exportedNanos = nanos;
      std::uint64_t waited = 0;
      for (const RequestShard& shard : r.shards)
        waited += shard.waitNanos.load(std::memory_order_relaxed);
      if (r.waitCounter == nullptr) r.waitCounter = &handlerWaits.Add({{"route", r.name}});
      // The same difference for the waits; a counter accepts an increment of zero, so no check for
      // change is needed.
      r.waitCounter->Increment(static_cast<double>(waited - r.exportedWaitNanos) / 1e9);
      r.exportedWaitNanos = waited;
    }
  }

  // Must stay the first member: members are initialized in order of declaration, and each family
  // below registers itself here. It is also destroyed last, after the plain references and
  // pointers to the series it owns.
  std::shared_ptr<prometheus::Registry> registry;
  Family<Counter>& requests;
  Family<Histogram>& requestSeconds;
  Family<Counter>& handlerWaits;
  Family<Counter>& captchas;
  Family<Counter>& answers;
  Family<Counter>& verifications;
  Family<Counter>& limited;
  Family<Counter>& networkLimited;
  Family<Histogram>& answerSeconds;
  Family<Counter>& siteEvents;
  Family<Counter>& categoryAnswers;
  Family<Counter>& unanswered;
  Family<Counter>& workIssued;
  Histogram& transcodeSeconds;
  Gauge& transcodeSlots;
  Family<Histogram>& storeSeconds;
  Family<Counter>& storeErrors;
  Family<Counter>& storeRoundTrips;
  Counter& storeWaits;
  Histogram& uuidgenSeconds;
  Gauge& connections;
  Gauge& residentBytes;
  Gauge& openFds;
  Family<Gauge>& auditPassRate;
  Family<Gauge>& auditTime;

  // With the exposure bound: the pools' gauges, set from the probe at each scrape.
  std::function<PicturePools()> poolProbe;
  // Null until watchPicturePools runs; scrape() reads them only when a probe is set.
  std::array<Gauge*, 4> poolGauges{};  // question fresh, question rested, others fresh, rested
  std::array<Counter*, 3> captchaCounters{};       // by CaptchaResult
  std::array<Counter*, 2> answerCounters{};        // wrong, right
  std::array<Counter*, 3> verificationCounters{};  // by VerifyResult
  std::array<Histogram*, 2> answerHistograms{};    // by CaptchaKind
  std::array<Counter*, 2> unansweredCounters{};    // by CaptchaKind
  std::array<Histogram*, 3> storeHistograms{};     // by StoreOp
  std::array<Counter*, 3> storeErrorCounters{};
  std::array<Counter*, 3> storeRoundTripCounters{};

  Mutex sitesMu;  // taken to count a site's event
  // The transparent comparator lets a string_view be looked up without building a string. The set
  // holds the labels already given a series of their own, and it only grows.
  std::set<std::string, std::less<>> sites GUARDED_BY(sitesMu);
  Mutex categoriesMu;  // taken to count an answer by its category
  std::set<std::string, std::less<>> categories GUARDED_BY(categoriesMu);

  Mutex routesMu;  // taken to add a route
  // A fixed array of owned records: nothing moves or is removed while the metrics live, so a
  // reference returned by route() stays valid after the lock is gone. It carries no GUARDED_BY
  // because look-ups read it without routesMu, relying on routeCount.
  std::array<std::unique_ptr<RouteRequests>, kMaxRoutes> routes;
  std::atomic<std::size_t> routeCount{0};
  // Connections and slots change on many threads; their gauges are set at each scrape.
  std::atomic<std::int64_t> connectionsOpen{0};
  // Held as a count and not taken from the histogram, which learns of a transcode only at its end.
  std::atomic<std::int64_t> slotsInUse{0};
  // Also covers the pool probe and its gauges, besides the exported totals of each route.
  Mutex scrapeMu;  // one scrape at a time moves the counts over
  // The audit's series, present while an audit is set.
  Mutex auditMu;
  // These three pointers are either all null or all set; setCatalogueAudit relies on that when it
  // tests only the first.
  Gauge* zeroShotRate GUARDED_BY(auditMu) = nullptr;
  Gauge* learningRate GUARDED_BY(auditMu) = nullptr;
  Gauge* auditedAt GUARDED_BY(auditMu) = nullptr;
};

// The version is copied into a label during construction, so the view need not outlive the call.
PrometheusMetrics::PrometheusMetrics(std::string_view version)
    : impl_(std::make_unique<Impl>(version)) {}

// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
PrometheusMetrics::~PrometheusMetrics() = default;

// Touches only the calling thread's shard, and takes no lock once the route has a record. Relaxed
// adds are enough: each field is a plain tally, and no thread uses one to learn that other data is
// ready.
void PrometheusMetrics::observeRequest(std::string_view route, int status, double seconds) {
  RequestShard& shard = impl_->route(route).shards[shardOfThisThread()];
  shard.codes[codeSlot(status)].fetch_add(1, std::memory_order_relaxed);
  // The registry's buckets are "at most the bound"; the same here.
  std::size_t bucket = 0;
  while (bucket < kRequestBounds.size() && seconds > kRequestBounds[bucket]) ++bucket;
  // A request of 0.003 s passes the bounds 0.0005, 0.001 and 0.0025 and lands in bucket 3, as does
  // one of exactly 0.005 s. One of 12 s passes all 14 and lands in bucket 14, the +Inf one.
  shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // Converting a negative double to an unsigned integer is undefined, so zero, negative and NaN
  // times add nothing. Fractions of a nanosecond are dropped.
  shard.nanos.fetch_add(static_cast<std::uint64_t>(seconds > 0 ? seconds * 1e9 : 0),
                        std::memory_order_relaxed);
}

// Adds time only, not a request: the count by status code comes from observeRequest, so both calls
// are needed for one request that waited and then ran.
void PrometheusMetrics::observeHandlerWait(std::string_view route, double seconds) {
  impl_->route(route).shards[shardOfThisThread()].waitNanos.fetch_add(
      static_cast<std::uint64_t>(seconds > 0 ? seconds * 1e9 : 0), std::memory_order_relaxed);
}

void PrometheusMetrics::countCaptcha(CaptchaResult result) {
  impl_->captchaCounters[static_cast<std::size_t>(result)]->Increment();
}

void PrometheusMetrics::countAnswer(bool right) {
  impl_->answerCounters[right ? 1 : 0]->Increment();
}

void PrometheusMetrics::countVerification(VerifyResult result) {
  impl_->verificationCounters[static_cast<std::size_t>(result)]->Increment();
}

void PrometheusMetrics::countLimited(std::string_view route) {
  // Only the route table's names come here; the family adds a series at
  // a route's first refusal and finds it afterwards, under its own lock.
  impl_->limited.Add({{"route", std::string(route)}}).Increment();
}

void PrometheusMetrics::watchPicturePools(std::function<PicturePools()> probe) {
  // Under the scrape lock, so that a scrape sees either no probe or the probe with all four gauges
  // ready. The probe itself later runs with this lock held, which means a slow one holds up other
  // scrapes.
  MutexLock lock(impl_->scrapeMu);
  auto& family = prometheus::BuildGauge()
                     .Name("tessaly_picture_pool_pictures")
                     .Help(
                         "Pictures of each side of balanced draws that may show this window "
                         "(fresh) and that rest until it ends (rested).")
                     .Register(*impl_->registry);
  // The loops yield question fresh, question rested, others fresh, others rested. scrape() lists
  // its values in that same order, and the two must change together.
  std::size_t i = 0;
  for (const char* side : {"question", "others"}) {
    for (const char* state : {"fresh", "rested"}) {
      impl_->poolGauges[i++] = &family.Add({{"side", side}, {"state", state}});
    }
  }
  impl_->poolProbe = std::move(probe);
}

// Counts in the network family alone; the caller reports the same refusal to countLimited too, so
// adding the two families would count it twice.
void PrometheusMetrics::countNetworkLimited(std::string_view route) {
  impl_->networkLimited.Add({{"route", std::string(route)}}).Increment();
}

void PrometheusMetrics::observeAnswerTime(CaptchaKind kind, double seconds) {
  impl_->answerHistograms[static_cast<std::size_t>(kind)]->Observe(seconds);
}

// The first 63 distinct categories keep their own label and later ones share "other", which with
// two verdicts makes at most 128 series. A caller that passes "other" itself shares that series,
// and if it comes early enough it takes one of the 63 places.
void PrometheusMetrics::countCategoryAnswer(std::string_view category, bool right) {
  std::string label(category);
  {
    // The caller names catalogue categories only; a catalogue read again
    // may bring new ones, so the number of series is bounded here as well.
    MutexLock lock(impl_->categoriesMu);
    // Known names are checked before the limit, so a category that has its own series keeps it
    // after the set fills up.
    if (!impl_->categories.contains(category)) {
      if (impl_->categories.size() < kMaxCategories - 1) {
        impl_->categories.insert(label);
      } else {
        label = "other";
      }
    }
  }
  impl_->categoryAnswers.Add({{"category", label}, {"verdict", right ? "right" : "wrong"}})
      .Increment();
}

// Limits labels as countCategoryAnswer does, with a separate set and lock. A site's place is never
// given back, so which sites are named depends on the order of their first events since the start.
void PrometheusMetrics::countSiteEvent(std::string_view site, SiteEvent event) {
  std::string label(site);
  {
    // Held only to choose the label. The family guards its own series, so the increment below runs
    // outside this lock.
    MutexLock lock(impl_->sitesMu);
    if (!impl_->sites.contains(site)) {
      if (impl_->sites.size() < kMaxSites - 1) {
        impl_->sites.insert(label);
      } else {
        label = "other";
      }
    }
  }
  // Indexed by SiteEvent and so in its order. With 63 named sites and "other", four events make at
  // most 256 series.
  static constexpr std::array<const char*, 4> kEvents{"captcha", "right_answer", "passed",
                                                      "refused"};
  impl_->siteEvents.Add({{"site", label}, {"event", kEvents[static_cast<std::size_t>(event)]}})
      .Increment();
}

// One call may stand for a whole batch of removed captchas; a count of zero leaves the counter as
// it is.
void PrometheusMetrics::countUnanswered(CaptchaKind kind, std::size_t count) {
  impl_->unansweredCounters[static_cast<std::size_t>(kind)]->Increment(static_cast<double>(count));
}

void PrometheusMetrics::countWorkIssued(int bits, int raise) {
  // 0 and 64 are labelled as they are, -1 and 65 become "other". That is 66 labels, and with the
  // two values of "raised" at most 132 series.
  std::string label = bits >= 0 && bits <= kMostBitsLabelled ? std::to_string(bits) : "other";
  impl_->workIssued.Add({{"bits", label}, {"raised", raise > 0 ? "true" : "false"}}).Increment();
}

void PrometheusMetrics::transcodeStarted() {
  // Each call needs one transcodeEnded, or the gauge stays too high from then on; TranscodeScope
  // pairs them through its constructor and destructor.
  impl_->slotsInUse.fetch_add(1, std::memory_order_relaxed);
}

void PrometheusMetrics::transcodeEnded(double seconds) {
  // The slot is given back first, so a scrape during the histogram update no longer counts it as
  // in use.
  impl_->slotsInUse.fetch_sub(1, std::memory_order_relaxed);
  impl_->transcodeSeconds.Observe(seconds);
}

void PrometheusMetrics::observeStoreOp(StoreOp op, double seconds, bool failed) {
  auto i = static_cast<std::size_t>(op);
  // Failed operations are timed as well, so the histogram's count is the number of all operations
  // and the error counter can be divided by it.
  impl_->storeHistograms[i]->Observe(seconds);
  if (failed) impl_->storeErrorCounters[i]->Increment();
}

// Counts requests only; their waits are reported on their own. Three requests sent at once are 3
// here and 1 in countStoreWaits.
void PrometheusMetrics::countStoreRoundTrips(StoreOp op, unsigned count) {
  impl_->storeRoundTripCounters[static_cast<std::size_t>(op)]->Increment(count);
}

void PrometheusMetrics::countStoreWaits(unsigned waits) { impl_->storeWaits.Increment(waits); }

void PrometheusMetrics::observeIdCommand(double seconds) { impl_->uuidgenSeconds.Observe(seconds); }

// Replaces the last audit's figures as a whole. The mutex is the one scrape() holds while it
// collects, so the three gauges are never read half updated.
void PrometheusMetrics::setCatalogueAudit(const std::optional<CatalogueAuditFigures>& figures) {
  Impl& m = *impl_;
  MutexLock lock(m.auditMu);
  if (!figures) {
    // A scrape then shows no estimate rather than a stale one.
    if (m.zeroShotRate != nullptr) m.auditPassRate.Remove(m.zeroShotRate);
    // Remove destroys the gauge, so the pointers are cleared below and the next audit adds new
    // series. Calling this again with no figures finds them null and does nothing.
    if (m.learningRate != nullptr) m.auditPassRate.Remove(m.learningRate);
    if (m.auditedAt != nullptr) m.auditTime.Remove(m.auditedAt);
    m.zeroShotRate = m.learningRate = m.auditedAt = nullptr;
    return;
  }
  // Only the first audit, or one that follows a removal, adds series; later ones set new values on
  // the same gauges.
  if (m.zeroShotRate == nullptr) {
    m.zeroShotRate = &m.auditPassRate.Add({{"bot", "zero_shot"}});
    m.learningRate = &m.auditPassRate.Add({{"bot", "learning"}});
    m.auditedAt = &m.auditTime.Add({});
  }
  m.zeroShotRate->Set(figures->zeroShotPassRate);
  m.learningRate->Set(figures->learningPassRate);
  m.auditedAt->Set(figures->auditedAtSeconds);
}

// The delta is signed: a positive one for connections opened, a negative one for those closed. The
// sum is right in whatever order threads apply them.
void PrometheusMetrics::changeConnections(int delta) {
  impl_->connectionsOpen.fetch_add(delta, std::memory_order_relaxed);
}

std::string PrometheusMetrics::scrape() {
  // Two scrapes at once would both see the same growth and add it twice. The audit mutex is taken
  // later, inside this one; code that needs both must keep that order to avoid a deadlock.
  MutexLock lock(impl_->scrapeMu);
  // Has to come before Collect below, or the text would lag one scrape behind for requests.
  impl_->exportRequests();
  impl_->connections.Set(
      static_cast<double>(impl_->connectionsOpen.load(std::memory_order_relaxed)));
  impl_->transcodeSlots.Set(static_cast<double>(impl_->slotsInUse.load(std::memory_order_relaxed)));
  if (impl_->poolProbe) {
    const PicturePools pools = impl_->poolProbe();
    const std::size_t values[] = {pools.questionFresh, pools.questionRested, pools.othersFresh,
                                  pools.othersRested};
    for (std::size_t i = 0; i < impl_->poolGauges.size(); ++i) {
      impl_->poolGauges[i]->Set(static_cast<double>(values[i]));
    }
  }
  // When the figure cannot be read, the gauge keeps its last value, or zero if no read has
  // succeeded yet.
  if (std::optional<double> rss = residentMemoryBytes()) impl_->residentBytes.Set(*rss);
  if (std::optional<double> fds = openDescriptors()) impl_->openFds.Set(*fds);
  // An audit's gauges change together: a scrape shows one audit's whole.
  MutexLock audit(impl_->auditMu);
  // Runs with both locks held, so a new audit waits until the text is complete.
  return prometheus::TextSerializer().Serialize(impl_->registry->Collect());
}

}  // namespace tessaly
