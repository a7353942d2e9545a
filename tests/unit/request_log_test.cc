// The request log wrapper: one line after the handler, request shown as received.
#include "server/request_log.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/log_lines.h"
#include "support/recording_metrics.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

// Wraps small handlers in Logger, calls the result with a made-up request and a recording writer,
// and checks what the wrapper reports. The log line is read from a capture that must exist before
// the call, the route and status from a metrics recorder, and the reply from the writer
// underneath. The last test backdates a request's arrival to check the measured wait.
TEST(RequestLogTest, LogsOneLineAfterTheHandlerReturns) {
  testing::LogCapture log;
  std::size_t seen = 0;
  bool ran = false;
  Handler inner = [&](ResponseWriter& w, Request& r) {
    ran = true;
    // Runs inside the handler, so a line written before the call would already be visible here.
    EXPECT_EQ(log.text(), "") << "logged before the handler finished";
    // The line must still show the request as it arrived.
    r.method = "POST";
    r.target = "/elsewhere";
    w.write("body\n");
  };
  Request r{.method = "get", .target = "/captcha?x=%41"};
  RecordingWriter w;
  Logger(inner, "GetCaptcha")(w, r);

  EXPECT_TRUE(ran);
  std::vector<std::string> lines = testing::logLinesSince(log, seen);
  ASSERT_EQ(lines.size(), 1u);
  // Four fields parted by tabs: method, target, route and duration. The method keeps its lower
  // case and %41 is not decoded to A. regex_match must cover the whole line, so extra text fails.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("get\t/captcha\\?x=%41\tGetCaptcha\t[0-9.]+(ns|\u00b5s|ms|s)")))
      << lines[0];
  // The handler set no status, so writing a body alone sends 200.
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "body\n");
  // The wrapper adds no header of its own to the reply.
  EXPECT_TRUE(w.sent().fields().empty());
}

TEST(RequestLogTest, RecordsTheRouteAndTheStatusTheReplyGoesOutWith) {
  struct Case {
    const char* label;
    Handler handler;
    int status;
  };
  const Case cases[] = {
      {"body only", [](ResponseWriter& w, Request&) { w.write("x"); }, 200},
      {"nothing at all", [](ResponseWriter&, Request&) {}, 200},
      {"a status, then the body",
       [](ResponseWriter& w, Request&) {
         w.writeHeader(503);
         w.write("no images available\n");
       },
       503},
      {"only the first status counts",
       [](ResponseWriter& w, Request&) {
         w.writeHeader(404);
         w.writeHeader(500);
       },
       404},
      {"a status after body bytes is ignored",
       [](ResponseWriter& w, Request&) {
         w.write("x");
         w.writeHeader(500);
       },
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The log capture and the metrics are new for each case, so the events compared below come
    // from one request only.
    testing::LogCapture log;
    testing::RecordingMetrics metrics;
    Request r{.method = "GET", .target = "/"};
    RecordingWriter w;
    Logger(c.handler, "Index", metrics)(w, r);
    // Comparing the whole vector also proves there was exactly one event, such as "request Index
    // 404" for the case that sets 404 and then 500.
    EXPECT_EQ(metrics.events(),
              std::vector<std::string>{"request Index " + std::to_string(c.status)});
    EXPECT_EQ(w.status(), c.status) << "the writer underneath saw the same";
    EXPECT_FALSE(metrics.negativeDurationSeen());
  }
}

// The wait is from when the server had the whole request to when its
// handler began, not the handler's own time; a request the server did not
// read (made in a test, or by a wrapper) has none.
TEST(RequestLogTest, RecordsHowLongTheWholeRequestWaitedForItsHandler) {
  struct Waits : ServerMetrics {
    void observeHandlerWait(std::string_view route, double s) override {
      // Copied into a string, since a view need not outlive the call.
      routes.emplace_back(route);
      seconds.push_back(s);
    }
    std::vector<std::string> routes;
    std::vector<double> seconds;
  };
  Handler slow = [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.write("x");
  };
  testing::LogCapture log;
  Waits metrics;
  RecordingWriter w;
  Request unread{.method = "GET", .target = "/"};
  Logger(slow, "Index", metrics)(w, unread);
  EXPECT_TRUE(metrics.routes.empty()) << "no arrival time, no wait";

  Request waited{.method = "GET", .target = "/"};
  // Backdates the arrival by 20 ms. If the handler's sleep of 50 ms were counted too, the wait
  // would be at least 70 ms, above the upper bound below.
  waited.whole = std::chrono::steady_clock::now() - std::chrono::milliseconds(20);
  Logger(slow, "Index", metrics)(w, waited);
  // Stops the test unless there is exactly one record, because seconds[0] is read next.
  ASSERT_EQ(metrics.routes, std::vector<std::string>{"Index"});
  EXPECT_GE(metrics.seconds[0], 0.020);
  EXPECT_LT(metrics.seconds[0], 0.050) << "the handler's own time counted as waiting";
}

}  // namespace
}  // namespace tessaly
