// The real binary's access log: its lines, and a rotation by rename and SIGHUP.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;

// Runs the service with an access log in its own folder, sends it raw requests over real
// connections, and checks the text it wrote. The first test moves the log away and signals the
// process, then checks that the earlier requests stayed in the renamed file and the later one went
// to a new file. The second reads back only the client field of each line, to see whose address is
// logged behind a proxy. The last sends the same signal with no access log set and expects the
// service to go on serving.
TEST(AccessLogService, EachRequestGetsACombinedLineAndSighupStartsAFreshFileAfterARename) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/leopard/a.png", "x");
  f.addSettings("\"accessLog\":\"logs/access.log\"");
  auto p = f.startAndWait();
  ASSERT_TRUE(p) << "the service did not come up";
  const std::string path = f.dir().file("logs/access.log");
  const std::string request =
      " HTTP/1.1\r\nHost: t\r\nUser-Agent: probe \"1\"\r\nReferer: http://site/\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(httpExchange(f.port(), "GET /?before" + request).status, 200);
  EXPECT_EQ(httpExchange(f.port(), "GET /nowhere" + request).status, 404);

  std::filesystem::rename(path, path + ".1");
  p->sendSignal(SIGHUP);
  // The signal is handled in the other process at its own pace. Without this wait the next request
  // could still be logged to the renamed file.
  ASSERT_TRUE(p->waitForOutput("access log reopened")) << p->stdoutText();
  EXPECT_EQ(httpExchange(f.port(), "GET /?after" + request).status, 200);

  // Both %s are filled in by lineFor: first the target, then the status and byte count. The quotes
  // in the User-Agent must show up in the log as the four characters \x22, so the pattern escapes
  // that backslash.
  const std::string line =
      R"(127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET %s HTTP/1\.1" %s "http://site/" "probe \\x221\\x22" \d+\.\d{6}\n)";
  auto lineFor = [&line](const std::string& target, const std::string& statusAndBytes) {
    // Works on a copy, and each replace takes the first %s left, so the target has to go in before
    // the status.
    std::string out = line;
    out.replace(out.find("%s"), 2, target);
    out.replace(out.find("%s"), 2, statusAndBytes);
    return out;
  };
  const std::string before = testing::readFile(path + ".1");
  // A match must cover the whole file, so this holds for exactly two lines: nothing sent after the
  // rename may be in here.
  EXPECT_TRUE(std::regex_match(before, std::regex("(\\S+ - - .*\n){2}"))) << before;
  EXPECT_TRUE(std::regex_search(before, std::regex(lineFor("/\\?before", "200 21")))) << before;
  EXPECT_TRUE(std::regex_search(before, std::regex(lineFor("/nowhere", "404 19")))) << before;
  const std::string after = testing::readFile(path);
  // Again a whole-file match: the fresh file holds this one line and no other.
  EXPECT_TRUE(std::regex_match(after, std::regex(lineFor("/\\?after", "200 21")))) << after;
  // The process log's own request lines are unchanged.
  EXPECT_NE(p->logFileText().find("GET\t/?after\tIndex\t"), std::string::npos);
}

TEST(AccessLogService, BehindATrustedProxyTheLineNamesTheClientItForwarded) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/leopard/a.png", "x");
  f.addSettings("\"accessLog\":\"logs/access.log\",\"trustedProxies\":\"127.0.0.1\"");
  auto p = f.startAndWait();
  ASSERT_TRUE(p) << "the service did not come up";
  struct Case {
    const char* name;
    const char* from;  // the connection's own address
    const char* forwardedFor;
    const char* client;  // as the line shows it
  };
  const Case cases[] = {
      {"the proxy names the client", "127.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"a client's own entry before the proxy's is not believed", "127.0.0.1",
       "198.51.100.66, 203.0.113.10", "203.0.113.10"},
      {"an untrusted peer's header is ignored", "127.0.0.2", "203.0.113.11", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(f.port(), c.from);
    ASSERT_TRUE(conn.send(std::string("GET /?") + c.name[0] + " HTTP/1.1\r\nHost: t\r\n" +
                          "X-Forwarded-For: " + c.forwardedFor + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(conn.readReply().status, 200);
  }
  const std::string log = testing::readFile(f.dir().file("logs/access.log"));
  std::vector<std::string> clients;
  // Takes the text from the start of a line to its first space, which is the client, then moves to
  // just past the next newline. After the last line that is log.size(), which ends the loop.
  for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1)
    clients.push_back(log.substr(at, log.find(' ', at) - at));
  EXPECT_EQ(clients, (std::vector<std::string>{"203.0.113.9", "203.0.113.10", "127.0.0.2"})) << log;
}

TEST(AccessLogService, WithoutAnAccessLogSighupLeavesTheServiceServing) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/leopard/a.png", "x");
  auto p = f.startAndWait();
  ASSERT_TRUE(p) << "the service did not come up";
  p->sendSignal(SIGHUP);
  // A process that does not handle SIGHUP is ended by it, so this message and the 200 below show
  // that the signal was caught.
  ASSERT_TRUE(p->waitForOutput("SIGHUP: nothing to reload or reopen")) << p->stdoutText();
  EXPECT_EQ(httpGet(f.port(), "/").status, 200);
  EXPECT_FALSE(std::filesystem::exists(f.dir().file("logs/access.log")));
  p->sendSignal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
}

}  // namespace
}  // namespace tessaly
