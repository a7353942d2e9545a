// The Prometheus metrics: what each recording shows in the scrape, and the wrappers that record.
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captcha/metered_ids.h"
#include "metrics/prometheus_metrics.h"
#include "store/metered_store.h"
#include "support/memory_store.h"
#include "support/recording_metrics.h"

namespace tessaly {
namespace {

// The value of the sample `series` (name and labels as scraped), or "<absent>".
std::string sample(const std::string& scrape, const std::string& series) {
  // Walks the scrape line by line, so a sample is found only where it starts a line; "# HELP" and
  // "# TYPE" lines never match a series name.
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The space added to the name makes the match whole: without it, a name that is the beginning
    // of a longer one would pick up the other's line. What follows the space is returned as text.
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "<absent>";
}

// One expected sample. The value is compared as text, so it must be written just as the scrape
// prints it: "0.75", and "2" rather than "2.0".
struct Expect {
  std::string series;
  std::string value;
};

// Looks up each wanted series by itself and goes on after a mismatch, so one run reports every
// wrong sample. A series that is missing shows as "<absent>" against the wanted value.
void expectSamples(const std::string& scrape, const std::vector<Expect>& want) {
  for (const Expect& e : want) {
    SCOPED_TRACE(e.series);
    EXPECT_EQ(sample(scrape, e.series), e.value);
  }
}

// Series whose label values are known beforehand must be in the scrape at zero before anything is
// recorded. A missing one would read "<absent>" and so differ from "0".
TEST(PrometheusMetricsTest, AFreshRegistryShowsTheFixedSeriesAtZeroAndTheBuild) {
  PrometheusMetrics m("9.8.7");
  std::string scrape = m.scrape();
  expectSamples(scrape,
                {
                    {"tessaly_build_info{version=\"9.8.7\"}", "1"},
                    {"tessaly_captchas_total{outcome=\"made\"}", "0"},
                    {"tessaly_captchas_total{outcome=\"failed\"}", "0"},
                    {"tessaly_captchas_total{outcome=\"no_images\"}", "0"},
                    {"tessaly_answers_total{verdict=\"right\"}", "0"},
                    {"tessaly_answers_total{verdict=\"wrong\"}", "0"},
                    {"tessaly_verifications_total{result=\"passed\"}", "0"},
                    {"tessaly_verifications_total{result=\"failed\"}", "0"},
                    {"tessaly_verifications_total{result=\"refused\"}", "0"},
                    {"tessaly_store_errors_total{operation=\"insert\"}", "0"},
                    {"tessaly_store_errors_total{operation=\"find\"}", "0"},
                    {"tessaly_store_operation_duration_seconds_count{operation=\"find\"}", "0"},
                    {"tessaly_picture_transcode_slots_in_use", "0"},
                    {"tessaly_picture_transcode_duration_seconds_count", "0"},
                    {"tessaly_uuidgen_duration_seconds_count", "0"},
                    {"tessaly_http_connections_open", "0"},
                });
  // Routes become labels only as requests name them. The brace confines the search to samples, so
  // the family's bare name in a HELP or TYPE line would not fail this.
  EXPECT_EQ(scrape.find("tessaly_http_requests_total{"), std::string::npos) << "no route seen yet";
  // The process's own figures come from /proc/self at each scrape.
  EXPECT_GT(std::stod(sample(scrape, "process_resident_memory_bytes")), 0);
  // Standard input, output and error normally account for three descriptors. If the series were
  // missing, std::stod would throw on "<absent>" and the test would still fail.
  EXPECT_GE(std::stod(sample(scrape, "process_open_fds")), 3);
  EXPECT_NE(scrape.find("# TYPE tessaly_store_operation_duration_seconds histogram"),
            std::string::npos);
}

// Each case records into a registry of its own and then reads the scrape, so the wanted values are
// the totals of that case's calls alone.
TEST(PrometheusMetricsTest, EachRecordingShowsInItsSeries) {
  struct Case {
    const char* label;
    std::function<void(Metrics&)> record;
    std::vector<Expect> want;
  };
  const Case cases[] = {
      {"requests by route and code, durations by route",
       [](Metrics& m) {
         // Buckets are cumulative: 0.002 and 0.001 both lie under 0.0025, which gives 2. The 0.3
         // is above 0.25, so that bucket stays at 2, and the bucket for 0.5 reaches 3. Durations
         // carry no code label, so the 503 is among the three of GetCaptcha.
         m.observeRequest("GetCaptcha", 200, 0.002);
         m.observeRequest("GetCaptcha", 200, 0.3);
         m.observeRequest("GetCaptcha", 503, 0.001);
         m.observeRequest("AnswerCaptcha", 200, 0.004);
       },
       {{"tessaly_http_requests_total{code=\"200\",route=\"GetCaptcha\"}", "2"},
        {"tessaly_http_requests_total{code=\"503\",route=\"GetCaptcha\"}", "1"},
        {"tessaly_http_requests_total{code=\"200\",route=\"AnswerCaptcha\"}", "1"},
        {"tessaly_http_request_duration_seconds_count{route=\"GetCaptcha\"}", "3"},
        {"tessaly_http_request_duration_seconds_bucket{route=\"GetCaptcha\",le=\"0.0025\"}", "2"},
        {"tessaly_http_request_duration_seconds_bucket{route=\"GetCaptcha\",le=\"0.25\"}", "2"},
        {"tessaly_http_request_duration_seconds_bucket{route=\"GetCaptcha\",le=\"0.5\"}", "3"},
        {"tessaly_http_request_duration_seconds_count{route=\"AnswerCaptcha\"}", "1"}}},
      {"waits for a handler summed by route",
       [](Metrics& m) {
         // The waits are sums of powers of two, which a double holds exactly, so 0.25 + 0.5 prints
         // as "0.75" with no rounding tail to upset the text comparison.
         m.observeHandlerWait("GetImage", 0.25);
         m.observeHandlerWait("GetImage", 0.5);
         m.observeHandlerWait("AnswerCaptcha", 0.125);
       },
       {{"tessaly_http_handler_wait_seconds_total{route=\"GetImage\"}", "0.75"},
        {"tessaly_http_handler_wait_seconds_total{route=\"AnswerCaptcha\"}", "0.125"}}},
      {"a status outside the codes' range shares one label",
       [](Metrics& m) {
         // 0 and 1000 lie on either side of the usual status codes. Both go to the label "other",
         // so the one series counts 2 and odd codes cannot add series.
         m.observeRequest("Index", 0, 0);
         m.observeRequest("Index", 1000, 0);
       },
       {{"tessaly_http_requests_total{code=\"other\",route=\"Index\"}", "2"}}},
      {"captchas by outcome and answers by verdict",
       [](Metrics& m) {
         m.countCaptcha(CaptchaResult::kMade);
         m.countCaptcha(CaptchaResult::kMade);
         m.countCaptcha(CaptchaResult::kFailed);
         m.countCaptcha(CaptchaResult::kNoImages);
         m.countAnswer(true);
         m.countAnswer(false);
         m.countAnswer(false);
       },
       {{"tessaly_captchas_total{outcome=\"made\"}", "2"},
        {"tessaly_captchas_total{outcome=\"failed\"}", "1"},
        {"tessaly_captchas_total{outcome=\"no_images\"}", "1"},
        {"tessaly_answers_total{verdict=\"right\"}", "1"},
        {"tessaly_answers_total{verdict=\"wrong\"}", "2"}}},
      {"verifications by result",
       [](Metrics& m) {
         // The three results are recorded once, twice and three times, so a mix-up of any two
         // labels changes a wanted value.
         m.countVerification(VerifyResult::kPassed);
         m.countVerification(VerifyResult::kFailed);
         m.countVerification(VerifyResult::kFailed);
         m.countVerification(VerifyResult::kRefused);
         m.countVerification(VerifyResult::kRefused);
         m.countVerification(VerifyResult::kRefused);
       },
       {{"tessaly_verifications_total{result=\"passed\"}", "1"},
        {"tessaly_verifications_total{result=\"failed\"}", "2"},
        {"tessaly_verifications_total{result=\"refused\"}", "3"}}},
      {"transcode slots held and their times",
       [](Metrics& m) {
         // Two starts and one end leave one slot in use. Only the end brings a duration, so the
         // histogram counts 1, and 0.02 falls within the 0.025 bucket.
         m.transcodeStarted();
         m.transcodeStarted();
         m.transcodeEnded(0.02);
       },
       {{"tessaly_picture_transcode_slots_in_use", "1"},
        {"tessaly_picture_transcode_duration_seconds_count", "1"},
        {"tessaly_picture_transcode_duration_seconds_bucket{le=\"0.025\"}", "1"}}},
      {"store operations by operation, errors apart",
       [](Metrics& m) {
         // A failed operation is timed like any other: find counts 2 durations and 1 error.
         // Insert's error series is expected at "0", not absent.
         m.observeStoreOp(StoreOp::kInsert, 0.001, false);
         m.observeStoreOp(StoreOp::kFind, 0.001, false);
         m.observeStoreOp(StoreOp::kFind, 0.5, true);
       },
       {{"tessaly_store_operation_duration_seconds_count{operation=\"insert\"}", "1"},
        {"tessaly_store_operation_duration_seconds_count{operation=\"find\"}", "2"},
        {"tessaly_store_errors_total{operation=\"insert\"}", "0"},
        {"tessaly_store_errors_total{operation=\"find\"}", "1"}}},
      {"what people pay: answer times by kind, verdicts by category, unanswered, work",
       [](Metrics& m) {
         // For pictures, 0.4 is under 0.5 and 7 is under 8, so the cumulative buckets read 1 and
         // 2. The audio answer at 200 lies beyond the 120 bucket, which stays at 0, while the
         // count still includes it.
         m.observeAnswerTime(CaptchaKind::kPicture, 0.4);
         m.observeAnswerTime(CaptchaKind::kPicture, 7);
         m.observeAnswerTime(CaptchaKind::kAudio, 200);
         m.countCategoryAnswer("leopard", true);
         m.countCategoryAnswer("leopard", false);
         m.countCategoryAnswer("leopard", true);
         // The second argument is an amount added in one go, so a single call brings the audio
         // series to 3. The picture series is there at 0 without a call.
         m.countUnanswered(CaptchaKind::kAudio, 3);
         // The first argument becomes the bits label as it stands. The second only decides the
         // raised label: 0 gives "false" and 4 gives "true", and the 4 is not added to the 22.
         m.countWorkIssued(18, 0);
         m.countWorkIssued(22, 4);
         m.countWorkIssued(22, 4);
         // The two kinds of refusal for the same route go to separate families, so each must read
         // 1 and not 2.
         m.countLimited("GetCaptcha");
         m.countNetworkLimited("GetCaptcha");
       },
       {{"tessaly_answer_delay_seconds_bucket{kind=\"picture\",le=\"0.5\"}", "1"},
        {"tessaly_answer_delay_seconds_bucket{kind=\"picture\",le=\"8\"}", "2"},
        {"tessaly_answer_delay_seconds_bucket{kind=\"audio\",le=\"120\"}", "0"},
        {"tessaly_answer_delay_seconds_count{kind=\"audio\"}", "1"},
        {"tessaly_category_answers_total{category=\"leopard\",verdict=\"right\"}", "2"},
        {"tessaly_category_answers_total{category=\"leopard\",verdict=\"wrong\"}", "1"},
        {"tessaly_captchas_unanswered_total{kind=\"audio\"}", "3"},
        {"tessaly_captchas_unanswered_total{kind=\"picture\"}", "0"},
        {"tessaly_work_issued_total{bits=\"18\",raised=\"false\"}", "1"},
        {"tessaly_work_issued_total{bits=\"22\",raised=\"true\"}", "2"},
        {"tessaly_client_limit_refusals_total{route=\"GetCaptcha\"}", "1"},
        {"tessaly_network_limit_refusals_total{route=\"GetCaptcha\"}", "1"}}},
      {"identifier runs and open connections",
       [](Metrics& m) {
         // The identifier run adds one duration. The connection figure is a gauge moved by signed
         // steps: 1 + 1 - 1 leaves 1.
         m.observeIdCommand(0.003);
         m.changeConnections(1);
         m.changeConnections(1);
         m.changeConnections(-1);
       },
       {{"tessaly_uuidgen_duration_seconds_count", "1"}, {"tessaly_http_connections_open", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new registry for every case keeps counts from one case out of the next. The version text
    // plays no part in these samples.
    PrometheusMetrics m("1");
    c.record(m);
    expectSamples(m.scrape(), c.want);
  }
}

// A catalogue read again may bring new categories; the series stay bounded.
TEST(PrometheusMetricsTest, CategoriesBeyondTheBoundShareOneSeries) {
  PrometheusMetrics m("1");
  // The bound is 64 series with "other" among them: c0 to c62 get their own 63, and the remaining
  // 100 - 63 = 37 categories are counted together. All answers are right ones, so a category adds
  // one series and not two.
  for (int i = 0; i < 100; ++i) m.countCategoryAnswer("c" + std::to_string(i), true);
  // By now the bound is reached. A category that already has its series must go on counting there,
  // so c0 reads 2 and "other" stays at 37.
  m.countCategoryAnswer("c0", true);
  const std::string scrape = m.scrape();
  std::size_t series = 0;
  // Counts the samples by their opening text. Stepping `at` on by one after a hit is what moves
  // the search past it; otherwise find would return the same place for ever.
  for (std::size_t at = 0;
       (at = scrape.find("tessaly_category_answers_total{", at)) != std::string::npos; ++at) {
    ++series;
  }
  EXPECT_EQ(series, 64u);
  expectSamples(scrape,
                {{"tessaly_category_answers_total{category=\"c0\",verdict=\"right\"}", "2"},
                 {"tessaly_category_answers_total{category=\"other\",verdict=\"right\"}", "37"}});
}

// Sites come and go with tessaly-sites; their series stay bounded too.
TEST(PrometheusMetricsTest, SiteEventsCountByKeyAndSitesBeyondTheBoundShareOneSeries) {
  PrometheusMetrics m("1");
  // As with categories, k0 to k62 keep their own label and the 37 sites from k63 on share "other".
  for (int i = 0; i < 100; ++i) m.countSiteEvent("k" + std::to_string(i), SiteEvent::kCaptcha);
  m.countSiteEvent("k0", SiteEvent::kCaptcha);
  m.countSiteEvent("k0", SiteEvent::kRightAnswer);
  m.countSiteEvent("k0", SiteEvent::kPassed);
  m.countSiteEvent("k1", SiteEvent::kRefused);
  // k99 came after the bound was reached, so its pass is found under "other" and not under its own
  // key.
  m.countSiteEvent("k99", SiteEvent::kPassed);
  const std::string scrape = m.scrape();
  // One site can have several series, one for each event it had, as k0 does with three. The bound
  // is on sites, so distinct labels are collected in a set instead of counting lines.
  std::set<std::string> sites;
  // `[^}]*` skips labels that stand before site, such as event, without leaving the braces of the
  // sample. The regex is a named object because the iterator keeps a pointer to it.
  const std::regex label(R"re(tessaly_site_events_total\{[^}]*site="([^"]+)")re");
  for (std::sregex_iterator it(scrape.begin(), scrape.end(), label), end; it != end; ++it) {
    sites.insert((*it)[1]);
  }
  EXPECT_EQ(sites.size(), 64u);
  expectSamples(scrape, {{"tessaly_site_events_total{event=\"captcha\",site=\"k0\"}", "2"},
                         {"tessaly_site_events_total{event=\"right_answer\",site=\"k0\"}", "1"},
                         {"tessaly_site_events_total{event=\"passed\",site=\"k0\"}", "1"},
                         {"tessaly_site_events_total{event=\"refused\",site=\"k1\"}", "1"},
                         {"tessaly_site_events_total{event=\"captcha\",site=\"other\"}", "37"},
                         {"tessaly_site_events_total{event=\"passed\",site=\"other\"}", "1"}});
}

// Several threads record into one registry while scrapes run; the totals must come out exact, with
// nothing lost when two threads create the same series at once.
TEST(PrometheusMetricsTest, ConcurrentRecordingLosesNothing) {
  PrometheusMetrics m("1");
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The registry is shared by reference, but the thread's number is copied, since the loop
    // changes `t` while the threads are running.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        // New route series appear while others are being recorded and scraped.
        m.observeRequest(t % 2 ? "GetImage" : "Index", 200 + i % 3, 0.001);
        m.countCaptcha(CaptchaResult::kMade);
        // Categories' series appear while others are counted.
        m.countCategoryAnswer("c" + std::to_string(i % 5), true);
        // Each rise is paired with a fall, so whatever the interleaving, the gauge must end at 0.
        m.changeConnections(1);
        m.changeConnections(-1);
        // Each thread scrapes five times, at i = 0, 100, 200, 300 and 400. The text is dropped:
        // these scrapes are there to overlap with the recording.
        if (i % 100 == 0) (void)m.scrape();
      }
    });
  }
  // The final scrape is exact only once all recording has ended, so the joins must come first.
  for (std::thread& t : threads) t.join();
  std::string scrape = m.scrape();
  // There are 4 * 500 = 2000 captchas. Even threads use Index, so it gets 2 * 500 = 1000 durations
  // over its three codes. One count in five goes to c0, which makes 400.
  expectSamples(scrape,
                {{"tessaly_captchas_total{outcome=\"made\"}", std::to_string(kThreads * kEach)},
                 {"tessaly_http_request_duration_seconds_count{route=\"Index\"}",
                  std::to_string(kThreads / 2 * kEach)},
                 {"tessaly_category_answers_total{category=\"c0\",verdict=\"right\"}",
                  std::to_string(kThreads * kEach / 5)},
                 {"tessaly_http_connections_open", "0"}});
}

TEST(MeteredStoreTest, TimesInsertsAndFindsAndCountsOnlyRealFailures) {
  // `down` makes the inner store fail, `fails` says whether `op` must return an error, and
  // `events` is what the wrapper must have reported, in order.
  struct Case {
    const char* label;
    bool down;
    std::function<Error(Store&)> op;
    bool fails;
    std::vector<std::string> events;
  };
  const std::vector<Document> docs{Document{{{"id", Value::Text("a")}}}};
  const Case cases[] = {
      {"insert", false, [&](Store& s) { return s.insert("c", docs); }, false, {"store insert ok"}},
      {"failed insert",
       true,
       [&](Store& s) { return s.insert("c", docs); },
       true,
       {"store insert failed"}},
      {"find that matches",
       false,
       [](Store& s) {
         Document out;
         return s.findOne("c", "id", "a", out);
       },
       false,
       {"store find ok"}},
      {"find that matches nothing is no failure",
       false,
       [](Store& s) {
         Document out;
         // Not finding is the wanted outcome here, so the result is turned round: notFound becomes
         // success, and a match or another error becomes a failure. The event must still be "store
         // find ok".
         Error err = s.findOne("c", "id", "zz", out);
         return err.notFound() ? Error() : Error::Of("expected not found");
       },
       false,
       {"store find ok"}},
      {"failed find",
       true,
       [](Store& s) {
         Document out;
         return s.findOne("c", "id", "a", out);
       },
       true,
       {"store find failed"}},
      {"index and ping pass untimed",
       false,
       [](Store& s) {
         // An Error tests true when it holds a failure, so ping runs only if the index call went
         // well. Neither call may leave an event.
         if (Error err = s.ensureIndex("c", "id")) return err;
         return s.ping();
       },
       false,
       {}},
      {"ping passes the failure on", true, [](Store& s) { return s.ping(); }, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStore inner;
    // The document goes straight into the inner store, past the wrapper, so it leaves no event. It
    // must be put in before failWith, after which the insert would fail.
    ASSERT_FALSE(inner.insert("c", docs));
    if (c.down) inner.failWith(Error::Of("down"));
    testing::RecordingMetrics metrics;
    MeteredStore store(inner, metrics);
    // The wrapper must hand the inner store's result back unchanged in kind: timing an operation
    // may neither hide a failure nor make one up.
    EXPECT_EQ(static_cast<bool>(c.op(store)), c.fails);
    EXPECT_EQ(metrics.events(), c.events);
    EXPECT_FALSE(metrics.negativeDurationSeen());
  }
}

// Round trips are counted by kind, waits by how many times the caller is held up in turn. Requests
// sent together are several trips but one wait.
TEST(MeteredStoreTest, CountsEachCallsRoundTripsByKindAndThoseWaitedForInTurn) {
  struct Case {
    const char* label;
    std::function<void(Store&)> op;
    // The trips need not add up to the waits: three inserts sent at once are 3 trips and 1 wait,
    // while a find followed by three deletes sent together is 4 trips and 2 waits.
    int inserts, finds, deletes, waits;
  };
  auto doc = [](const char* key, const char* value) {
    return Document{{{key, Value::Text(value)}}};
  };
  const Case cases[] = {
      {"one insert", [&](Store& s) { (void)s.insert("c", {doc("id", "b")}); }, 1, 0, 0, 1},
      {"three groups at once, an empty one not sent",
       [&](Store& s) {
         (void)s.insertEach({{"p", {doc("captchaid", "b"), doc("captchaid", "b")}},
                             {"c", {doc("id", "b")}},
                             {"e", {}},
                             {"s", {doc("id", "b")}}});
       },
       3, 0, 0, 1},
      {"a find",
       [](Store& s) {
         Document out;
         (void)s.findOne("c", "id", "a", out);
       },
       0, 1, 0, 1},
      {"a take that finds: a find, then its delete",
       [](Store& s) {
         Document out;
         (void)s.findOneAndDelete("c", "id", "a", out);
       },
       0, 1, 1, 2},
      {"a take that finds nothing: the find alone",
       [](Store& s) {
         Document out;
         (void)s.findOneAndDelete("c", "id", "zz", out);
       },
       0, 1, 0, 1},
      {"a take with two removals alongside its delete",
       [](Store& s) {
         Document out;
         // Receives the outcome of the two removals apart from that of the take. Those removals go
         // with the take's own delete, after the find: 1 find, 3 deletes, 2 waits.
         Error alongside;
         (void)s.findOneAndDeleteWith("c", "id", "a", {{"p", "captchaid", "a"}, {"k", "id", "a"}},
                                      out, alongside);
       },
       0, 1, 3, 2},
      {"a delete per 500 values",
       [](Store& s) {
         // 501 values are one more than a batch holds, so they go as 500 and 1: two deletes, one
         // after the other, hence two waits.
         std::size_t removed = 0;
         (void)s.deleteEach("c", "id", std::vector<std::string>(501, "x"), removed);
       },
       0, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStore inner;
    // Gives the takes of "a" something to find, while "zz" stays unmatched. It goes in past the
    // wrapper, so it does not count as an insert.
    ASSERT_FALSE(inner.insert("c", {doc("id", "a")}));
    PrometheusMetrics metrics("1");
    MeteredStore store(inner, metrics);
    c.op(store);
    expectSamples(
        metrics.scrape(),
        {{"tessaly_store_round_trips_total{operation=\"insert\"}", std::to_string(c.inserts)},
         {"tessaly_store_round_trips_total{operation=\"find\"}", std::to_string(c.finds)},
         {"tessaly_store_round_trips_total{operation=\"delete\"}", std::to_string(c.deletes)},
         {"tessaly_store_round_trip_waits_total", std::to_string(c.waits)}});
  }
}

TEST(MeteredStoreTest, IdentifierRunsAreTimedWhetherOrNotTheyFail) {
  // Succeeds on the first call and fails on each later one. It sets the identifier in both cases,
  // so the returned Error is what tells them apart.
  class Scripted : public IdSource {
   public:
    Error newId(std::string& id) override {
      id = "x";
      return calls_++ == 0 ? Error() : Error::Of("uuidgen: printed no identifier");
    }

   private:
    int calls_ = 0;
  };
  Scripted inner;
  testing::RecordingMetrics metrics;
  MeteredIdSource ids(inner, metrics);
  std::string id;
  EXPECT_FALSE(ids.newId(id));
  EXPECT_EQ(id, "x");
  // The second run's failure must come through the wrapper. Both runs leave the same "id command"
  // event, since the recording carries a time and no outcome.
  EXPECT_TRUE(ids.newId(id));
  EXPECT_EQ(metrics.events(), (std::vector<std::string>{"id command", "id command"}));
}

}  // namespace
}  // namespace tessaly
