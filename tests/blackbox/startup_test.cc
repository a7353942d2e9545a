// Start-up of the real binary: its log lines, its log file and its three stops.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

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

// A port written as a number is not used, as ever, and now said so right
// after the start-up lines, which stay as they were.
TEST(Startup, ARecordFieldThatIsNoStringIsWarnedOfAfterTheStartUpLines) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/leopard/a.png", "x");
  f.dir().write("serverConfig.json",
                "{\"serverPort\":" + std::to_string(f.port()) + ",\"imgsFolder\":\"images\"}");
  ServiceProcess p(f.dir().path());
  ASSERT_TRUE(p.waitForOutput("listening on port ")) << p.stdoutText();
  const std::vector<std::string> got = messages(p.stdoutText());
  const std::vector<std::string> want{"Tessaly started",
                                      "dataset read",
                                      "num of dataset categories: 1",
                                      "server running",
                                      "port: ",
                                      "",
                                      "warning: serverPort is a number, not text: it is not used"};
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
}

// Whether something accepts TCP connections at `ip` (IPv4 or IPv6) and `port`.
bool acceptsAt(const std::string& ip, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t size = 0;
  if (ip.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) return false;
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) return false;
    size = sizeof *v6;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Under the example configuration: by default every local address reaches
// the service; with bindServerIP only serverIP does. 127.0.0.2 is loopback
// too, but another address than 127.0.0.1.
TEST(Startup, WithBindServerIPTheServiceIsReachedAtServerIPAlone) {
  TESSALY_REQUIRE_MONGO();
  struct Case {
    const char* name;
    std::string members;
    std::string reached;
    std::vector<std::string> notReached;
  };
  const Case cases[] = {
      {"the default: every interface", "", "127.0.0.1", {}},
      {"bound to 127.0.0.1",
       R"("serverIP":"127.0.0.1","bindServerIP":"true")",
       "127.0.0.1",
       {"127.0.0.2", "::1"}},
      {"bound to ::1", R"("serverIP":"::1","bindServerIP":"true")", "::1", {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFolder f;
    f.dir().write("images/leopard/a.png", "x");
    f.useExampleSettings(c.members);
    ServiceProcess p(f.dir().path());
    ASSERT_TRUE(p.waitForOutput("server running")) << p.stdoutText();
    bool reached = false;
    for (int i = 0; i < 2000 && !reached && !p.exited(); ++i) {
      reached = acceptsAt(c.reached, f.port());
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reached) << p.stdoutText();
    if (c.notReached.empty()) {
      EXPECT_TRUE(acceptsAt("127.0.0.2", f.port())) << "the probe of another address works";
    }
    for (const std::string& other : c.notReached) {
      EXPECT_FALSE(acceptsAt(other, f.port())) << other;
    }
  }
}

TEST(Startup, WithBindServerIPAServerIPThatIsNoAddressStopsStartUpWithStatusOne) {
  TESSALY_REQUIRE_MONGO();
  for (const char* ip : {"localhost", "", "127.0.0.256", "[::1]"}) {
    SCOPED_TRACE(ip);
    ServiceFolder f;
    f.dir().write("images/leopard/a.png", "x");
    f.useExampleSettings(std::string(R"("bindServerIP":"true","serverIP":")") + ip + "\"");
    ServiceProcess p(f.dir().path());
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_NE(p.logFileText().find(std::string("bindServerIP: serverIP \"") + ip +
                                   "\" is not an IPv4 or IPv6 address; the service does not start"),
              std::string::npos)
        << p.logFileText();
    EXPECT_FALSE(testing::portAccepts(f.port()));
  }
}

// Whether process `pid` ignores signal `sig`, by its SigIgn mask in /proc.
bool ignores(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
  }
  return false;
}

// logrotate's SIGHUP may come at any moment, start-up included: a flood of
// them from the moment the service's own code runs (it ignores SIGPIPE
// first thing; before that no process can choose what a signal does)
// until the watcher logs one must not end the process.
TEST(Startup, HangupsDuringStartUpLeaveTheProcessRunning) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/leopard/a.png", "x");
  ServiceProcess p(f.dir().path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ignores(p.pid(), SIGPIPE) && !p.exited() && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(ignores(p.pid(), SIGPIPE)) << "the service's code never ran";
  const std::string taken = "SIGHUP: nothing to reload or reopen";
  int sent = 0;
  bool logged = false;
  while (!logged && !p.exited() && std::chrono::steady_clock::now() < deadline) {
    p.sendSignal(SIGHUP);
    ++sent;
    logged = p.stdoutText().find(taken) != std::string::npos;
  }
  EXPECT_TRUE(logged) << "after " << sent << " signals:\n" << p.stdoutText();
  EXPECT_FALSE(p.exited()) << "ended after " << sent << " signals";
  EXPECT_TRUE(p.waitForOutput(std::to_string(f.port()) + "\n"));
  // The port line comes before the listener opens.
  while (!acceptsAt("127.0.0.1", f.port()) && !p.exited() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(acceptsAt("127.0.0.1", f.port()));
}

// Entries of a category that are no pictures are left out of the count
// and told in one line after the port lines, at start-up and at a reload.
TEST(Startup, EntriesThatAreNoPicturesAreLeftOutAndCounted) {
  TESSALY_REQUIRE_MONGO();
  ServiceFolder f;
  f.dir().write("images/leopard/a.png", "x");
  f.dir().write("images/leopard/a.png~", "x");
  f.dir().write("images/leopard/.#a.png", "x");
  f.dir().write("images/notes/readme.txt", "x");
  f.useExampleSettings();
  auto p = f.startAndWait();
  ASSERT_TRUE(p) << "the service did not come up";
  const std::string out = p->stdoutText();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("num of dataset categories: 1\n" + kPrefix + "server running\n" + kPrefix +
                      "port: \n" + kPrefix + std::to_string(f.port()) + "\n")))
      << out;
  const std::string line =
      "image folder: 3 entries skipped that are no pictures (tessaly-check lists them)\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_LT(out.find("port: \n"), out.find(line));
  f.dir().write("images/leopard/b.jpg", "x");
  p->sendSignal(SIGHUP);
  EXPECT_TRUE(p->waitForOutput(
      "dataset reloaded: 1 categories, 2 pictures, 3 entries skipped (before: 1 categories, 1 "
      "pictures)"))
      << p->stdoutText();
}

}  // namespace
}  // namespace tessaly
