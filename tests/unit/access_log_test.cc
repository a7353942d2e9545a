// The access log: its line format, the wrapper's status, size and time, and reopening after a
// rename.
#include "http/access_log.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/local_time.h"
#include "support/recording_writer.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

// Tests the access log from its text up to its file. The first test feeds fixed entries to the
// formatter and compares whole lines; the second sends requests through the logging wrapper into a
// real file, renames that file midway and checks which lines landed where; the last one opens a
// path that cannot exist. The wrapper's lines carry the current time, so they are matched by
// pattern and not by equality.
TEST(AccessLine, IsTheCombinedLogFormatAndTheDurationWithNothingThatBreaksAField) {
  struct Case {
    const char* name;
    AccessEntry entry;
    const char* want;
  };
  // An offset of 3600 seconds prints as +0100 and -12600 as -0330; 1500 microseconds print as
  // 0.001500. Fields left unset show their defaults: no body bytes gives a bare dash, no referer
  // or agent a quoted one. The site differs: left unset, its field is absent, but set to an empty
  // string it prints as "-". Each escaped byte becomes \x and two hex digits, so a newline sent by
  // a client (\x0A) cannot start a second, forged line.
  const Case cases[] = {
      {"a whole entry",
       {.client = "192.0.2.7",
        .time = testing::makeTm(2026, 12, 21, 9, 5, 2, 3600, ""),
        .method = "GET",
        .target = "/captcha?x=1",
        .status = 200,
        .bodyBytes = 1234,
        .referer = "https://site.example/form",
        .userAgent = "Mozilla/5.0 (X11)",
        .elapsed = std::chrono::microseconds(1500)},
       "192.0.2.7 - - [21/Dec/2026:09:05:02 +0100] \"GET /captcha?x=1 HTTP/1.1\" 200 1234 "
       "\"https://site.example/form\" \"Mozilla/5.0 (X11)\" 0.001500"},
      {"no body, no referer, no agent, HTTP/1.0, a zone behind UTC",
       {.client = "[2001:db8::1]",
        .time = testing::makeTm(2026, 1, 2, 23, 59, 59, -(3 * 3600 + 1800), ""),
        .method = "POST",
        .target = "/answer",
        .version = 10,
        .status = 404,
        .elapsed = std::chrono::seconds(2)},
       "[2001:db8::1] - - [02/Jan/2026:23:59:59 -0330] \"POST /answer HTTP/1.0\" 404 - \"-\" "
       "\"-\" 2.000000"},
      {"quotes, backslashes, control and non-ASCII bytes are escaped",
       {.client = "",
        .time = testing::makeTm(2026, 6, 1, 0, 0, 0, 0, ""),
        .method = "GET",
        .target = "/a\"b",
        .status = 200,
        .bodyBytes = 1,
        .referer = "x\\y",
        .userAgent = "evil\"\n127.0.0.1 - - [forged]\xc3\xa9"},
       "- - - [01/Jun/2026:00:00:00 +0000] \"GET /a\\x22b HTTP/1.1\" 200 1 \"x\\x5Cy\" "
       "\"evil\\x22\\x0A127.0.0.1 - - [forged]\\xC3\\xA9\" 0.000000"},
      {"with site keys, the site's key last",
       {.client = "192.0.2.7",
        .time = testing::makeTm(2026, 6, 1, 0, 0, 0, 0, ""),
        .method = "POST",
        .target = "/siteverify",
        .status = 200,
        .bodyBytes = 2,
        .site = "PTteq0hnRvcTXHBkZScPSMas"},
       "192.0.2.7 - - [01/Jun/2026:00:00:00 +0000] \"POST /siteverify HTTP/1.1\" 200 2 \"-\" "
       "\"-\" 0.000000 \"PTteq0hnRvcTXHBkZScPSMas\""},
      {"with site keys, a request for no site",
       {.client = "192.0.2.7",
        .time = testing::makeTm(2026, 6, 1, 0, 0, 0, 0, ""),
        .method = "GET",
        .target = "/captcha",
        .status = 200,
        .bodyBytes = 2,
        .site = ""},
       "192.0.2.7 - - [01/Jun/2026:00:00:00 +0000] \"GET /captcha HTTP/1.1\" 200 2 \"-\" "
       "\"-\" 0.000000 \"-\""},
      {"a site field with bytes that would end the line or the field",
       {.client = "192.0.2.7",
        .time = testing::makeTm(2026, 6, 1, 0, 0, 0, 0, ""),
        .method = "GET",
        .target = "/captcha",
        .status = 400,
        .bodyBytes = 2,
        .site = "k\"\n192.0.2.8 - - [forged]"},
       "192.0.2.7 - - [01/Jun/2026:00:00:00 +0000] \"GET /captcha HTTP/1.1\" 400 2 \"-\" "
       "\"-\" 0.000000 \"k\\x22\\x0A192.0.2.8 - - [forged]\""},
  };
  for (const Case& c : cases) {
    // The expectation below does not stop the loop, so the trace tells which rows failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accessLine(c.entry), c.want);
  }
}

TEST(AccessLog, TheWrapperWritesOneLinePerRequestAndAReopenFollowsARename) {
  testing::TempDir dir;
  const std::string path = dir.file("access.log");
  AccessLog log;
  ASSERT_FALSE(log.open(path));
  // The last argument supplies the client field: the requests below set no address, yet each line
  // must begin with 198.51.100.4.
  Handler handler = accessLogged(
      [](ResponseWriter& w, Request& r) {
        // Sets the status only; the body is still written below, so this request logs 404 with 12
        // bytes. The other targets never set a status and must log 200.
        if (r.target == "/missing") w.writeHeader(404);
        if (r.target == "/shared") {
          // A cached picture goes out as shared bytes: they count too.
          w.writeShared(std::make_shared<const std::string>("shared body"));
        } else {
          w.write("twelve bytes");
        }
        r.target = "/changed";  // the line shows the request as received
      },
      log, [](const Request&) { return "198.51.100.4"; });
  Request first{.method = "GET", .target = "/missing"};
  first.headers.add("User-Agent", "probe/1");
  RecordingWriter w1;
  handler(w1, first);
  // The wrapper has to pass status and body through unchanged while it counts them.
  EXPECT_EQ(w1.status(), 404);
  EXPECT_EQ(w1.body(), "twelve bytes");

  // logrotate renames the file, then signals: later lines go to a new file.
  std::filesystem::rename(path, path + ".1");
  // An open descriptor follows the renamed file, so without this call the later lines would be
  // added to access.log.1 and the path itself would not exist.
  ASSERT_FALSE(log.reopen());
  // The handler writes its twelve bytes for HEAD too, but the expected line has a dash for the
  // size, as a HEAD reply carries no body.
  Request second{.method = "HEAD", .target = "/"};
  RecordingWriter w2;
  handler(w2, second);
  // Takes the shared-bytes branch; "shared body" is 11 bytes, the size expected in its line.
  Request third{.method = "GET", .target = "/shared"};
  RecordingWriter w3;
  handler(w3, third);

  // regex_match must cover the whole file, so a missing, doubled or misplaced line fails as surely
  // as a malformed one.
  std::regex firstLine(
      R"(198\.51\.100\.4 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /missing HTTP/1\.1" 404 12 "-" "probe/1" \d+\.\d{6}\n)");
  // The two literals join into one pattern, which also fixes the order: the HEAD line comes before
  // the shared one.
  std::regex laterLines(
      R"(198\.51\.100\.4 - - \[[^\]]+\] "HEAD / HTTP/1\.1" 200 - "-" "-" \d+\.\d{6}\n)"
      R"(198\.51\.100\.4 - - \[[^\]]+\] "GET /shared HTTP/1\.1" 200 11 "-" "-" \d+\.\d{6}\n)");
  EXPECT_TRUE(std::regex_match(testing::readFile(path + ".1"), firstLine))
      << testing::readFile(path + ".1");
  EXPECT_TRUE(std::regex_match(testing::readFile(path), laterLines)) << testing::readFile(path);
}

TEST(AccessLog, AFileThatCannotBeOpenedIsAnErrorAndWritesNothing) {
  testing::TempDir dir;
  AccessLog log;
  // The parent folders do not exist and open() is expected to report that, not to create them.
  Error err = log.open(dir.file("no/such/folder/access.log"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("no such file or directory"), std::string::npos) << err.text();
  log.write("dropped");  // no file: nothing happens, nothing fails
}

}  // namespace
}  // namespace tessaly
