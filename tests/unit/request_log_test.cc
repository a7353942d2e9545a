// The request log wrapper: one line after the handler, request shown as received.
#include "http/request_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

TEST(RequestLogTest, LogsOneLineAfterTheHandlerReturns) {
  LogCapture log;
  bool ran = false;
  Handler inner = [&](ResponseWriter& w, Request& r) {
    ran = true;
    EXPECT_TRUE(log.take().empty()) << "logged before the handler finished";
    // The line must still show the request as it arrived.
    r.method = "POST";
    r.target = "/elsewhere";
    w.write("body\n");
  };
  Request r{.method = "get", .target = "/captcha?x=%41"};
  RecordingWriter w;
  Logger(inner, "GetCaptcha")(w, r);

  EXPECT_TRUE(ran);
  std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("get\t/captcha\\?x=%41\tGetCaptcha\t[0-9.]+(ns|\u00b5s|ms|s)")))
      << lines[0];
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "body\n");
  EXPECT_TRUE(w.sent().fields().empty());
}

}  // namespace
}  // namespace tessaly
