// Start-up of the real binary: its log lines, its log file and its three stops.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/service_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

// Matches exactly 20 characters: 10 for the date, a space, 8 for the time, a space. It has no
// anchor, so it can be spliced into the middle of longer patterns.
const std::string kPrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// The log lines with their date-and-time prefixes taken off; fails on a line without one.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::regex prefix("^" + kPrefix);
  size_t start = 0;
  while (start < log.size()) {
    // On a last line without a newline `end` is npos; `substr` then clamps the huge length to the
    // rest of the log, and the loop ends below.
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    // The 20 is the length of `kPrefix`. A line of exactly 20 characters gives an empty message,
    // and a shorter one is kept whole, since the check above records its failure without stopping.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end == std::string::npos ? log.size() : end + 1;
  }
  return out;
}

TEST(Startup, ItLogsItsLinesInOrderToStandardOutputAndTheLogFile) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/cats/a.png", "x");
  f.dir().write("images/cats/b.png", "x");
  f.dir().write("images/dogs/c.png", "x");
  // A folder without pictures is not counted: cats and dogs alone make the 2 expected below.
  f.dir().mkdir("images/empty");
  auto p = f.startAndWait();
  ASSERT_TRUE(p) << "the service did not come up";
  // The specified lines, then the warning that no category is the question's.
  const std::vector<std::string> want{
      "Tessaly started",
      "dataset read",
      "num of dataset categories: 2",
      "server running",
      "port: ",
      std::to_string(f.port()),
      "warning: the question's category \"leopard\" holds no picture: every captcha's right "
      "answer is to select nothing"};
  // Whole lists are compared, so an extra, missing or reordered line fails as well.
  EXPECT_EQ(messages(p->stdoutText()), want);
  EXPECT_EQ(messages(p->logFileText()), want);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.dir().file("logs"))) {
    names.push_back(e.path().filename().string());
  }
  // Fatal, because `names[0]` is read next.
  ASSERT_EQ(names.size(), 1u);
  // The fraction of a second is optional, has one to nine digits and never ends in zero: ".25"
  // matches, ".250" does not.
  std::regex fileName(R"(log-\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+\.log)");
  EXPECT_TRUE(std::regex_match(names[0], fileName)) << names[0];
}

TEST(Startup, MissingConfigurationFilesPrintTheirErrorsAndStartupGoesOn) {
  TESSALY_REQUIRE_MONGO();
  // Without the server file the port is empty: the system picks one.
  testing::TempDir dir;
  dir.write("mongodbConfig.json", "{\"ip\":\"" + testing::testMongoAddress() + "\"}");
  ServiceProcess p(dir.path());
  ASSERT_TRUE(p.waitForOutput("server running")) << p.stderrText();
  ASSERT_TRUE(p.waitForOutput("port: \n"));
  // The empty port value is a log line of its own, right after "port: ".
  p.waitForOutputMatching(std::regex("port: \n" + kPrefix + "\n"));
  const std::string out = p.stdoutText();
  EXPECT_NE(out.find("error:  open ./serverConfig.json: no such file or directory\n"),
            std::string::npos)
      << out;
  // An empty port shows as a prefix directly followed by the line's end.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("num of dataset categories: 0\n" + kPrefix + "server running\n" + kPrefix +
                      "port: \n" + kPrefix + "\n")))
      << out;
  // The read-error line is plain output: it is not in the log file.
  EXPECT_EQ(p.logFileText().find("error:"), std::string::npos);
  // The port the system chose follows on a line of its own, and it is the one that accepts.
  std::smatch chosen;
  ASSERT_TRUE(p.waitForOutputMatching(std::regex("\n" + kPrefix + "listening on port (\\d+)\n")));
  // Read afresh, since `out` may have been taken before the listening line was printed. It also
  // has to stay a named string: `chosen` holds iterators into it until the port is parsed.
  const std::string later = p.stdoutText();
  ASSERT_TRUE(std::regex_search(
      later, chosen,
      std::regex("port: \n" + kPrefix + "\n" + kPrefix +
                 "warning: the question's category \"leopard\" holds no picture: [^\n]*\n" +
                 kPrefix + "listening on port (\\d+)\n")))
      << later;
  EXPECT_TRUE(testing::portAccepts(static_cast<std::uint16_t>(std::stoi(chosen[1].str()))));
}

TEST(Startup, APlainFileNamedLogsStopsWithStatusTwo) {
  testing::TempDir dir;
  dir.write("logs", "not a folder");
  ServiceProcess p(dir.path());
  EXPECT_EQ(p.waitExit(), 2);
  // The whole of standard error must match, so nothing else may be printed there; the wildcard
  // covers the changing part of the log's name.
  EXPECT_TRUE(std::regex_match(p.stderrText(),
                               std::regex("panic: open logs/log-.*\\.log: not a directory\n")))
      << p.stderrText();
  EXPECT_EQ(p.stdoutText(), "");
}

TEST(Startup, NoDatabaseAnsweringStopsWithStatusTwoAfterTheWait) {
  testing::TempDir dir;
  dir.write("mongodbConfig.json",
            "{\"ip\":\"user:hunter2@127.0.0.1:" + std::to_string(testing::freePort()) + "\"}");
  // Taken before the process starts, so the measured time includes its start-up as well as its
  // wait.
  auto started = std::chrono::steady_clock::now();
  ServiceProcess p(dir.path());
  EXPECT_EQ(p.waitExit(), 2);
  auto waited = std::chrono::steady_clock::now() - started;
  // An exact comparison, so the test also fails if the address, with its user and password,
  // appears in the message.
  EXPECT_EQ(p.stderrText(), "panic: no reachable servers\n");
  EXPECT_EQ(messages(p.logFileText()), std::vector<std::string>{"Tessaly started"});
  EXPECT_GE(waited, std::chrono::seconds(9)) << "gave up before its wait for an answer";
}

TEST(Startup, APortInUseEndsTheProcessWithStatusOneAfterItsPortLines) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  // With a leopard picture there is no category warning, which would otherwise upset the positions
  // counted from the log's end below.
  f.dir().write("images/leopard/a.png", "x");
  // With IPV6_V6ONLY switched off, this one socket holds the port for both IPv6 and IPv4.
  int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(f.port());
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ServiceProcess p(f.dir().path());
  EXPECT_EQ(p.waitExit(), 1);
  ::close(blocker);
  std::vector<std::string> got = messages(p.logFileText());
  // Guards the indexes below: with fewer than four lines `got.size() - 4` would wrap around to a
  // huge unsigned value.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[got.size() - 4], "server running");
  EXPECT_EQ(got[got.size() - 3], "port: ");
  EXPECT_EQ(got[got.size() - 2], std::to_string(f.port()));
  EXPECT_NE(got.back().find("address already in use"), std::string::npos) << got.back();
  EXPECT_EQ(messages(p.stdoutText()), got);
}

}  // namespace
}  // namespace tessaly
