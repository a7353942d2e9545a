// The real binary's log when whatever reads its standard output goes away mid-run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

// Counts the lines of `text` that contain `part`.
int linesWith(const std::string& text, const std::string& part) {
  int n = 0;
  // Each match moves the search on by the length of `part`, so a line that held it twice would
  // count twice. `part` must not be empty, or the search would stay in place for ever.
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(LogOutputs, WithTheReaderOfStandardOutputGoneTheFileStillGetsEveryLineAndTheStop) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/cats/a.png", "x");
  int fds[2];
  // O_CLOEXEC keeps the read end out of the service. If the child inherited it, the pipe would
  // still have a reader after the test closes its own end, and writes would not fail.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ServiceProcess p(f.dir().path(), "", 0, fds[1]);
  ::close(fds[1]);
  // Read standard output until the service serves, then go away like an ended `tee`.
  std::string out;
  char buf[4096];
  ssize_t n;
  // A service that dies early ends this loop: with the test's copy of the write end closed, read
  // returns 0.
  while (out.find("server running") == std::string::npos &&
         (n = ::read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ASSERT_NE(out.find("server running"), std::string::npos) << p.stderrText();
  ASSERT_TRUE(p.waitForLogFile(" " + std::to_string(f.port()) + "\n"));
  // Waits up to 500 x 10 ms = 5 seconds for the port to accept.
  for (int i = 0; i < 500 && !testing::portAccepts(f.port()); ++i) ::usleep(10000);

  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    HttpReply reply =
        httpExchange(f.port(), "GET /?n=" + std::to_string(i) +
                                   " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200) << i;
  }
  // The last request must be in the file before the stop signal goes out.
  ASSERT_TRUE(p.waitForLogFile("GET\t/?n=" + std::to_string(kRequests - 1) + "\tIndex\t"));
  p.sendSignal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0) << "SIGPIPE or a stuck write ended it otherwise";
  const std::string log = p.logFileText();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(linesWith(log, "GET\t/?n=" + std::to_string(i) + "\tIndex\t"), 1) << i;
  }
  EXPECT_EQ(linesWith(log, " server stopped\n"), 1) << log;
  // Many writes follow the closed pipe, yet the failure is reported once.
  EXPECT_EQ(linesWith(log, " log: standard output failed: broken pipe"), 1) << log;
}

}  // namespace
}  // namespace tessaly
