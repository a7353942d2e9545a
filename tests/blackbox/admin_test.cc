// The admin listener of the real binary: what listens, liveness, readiness and the scrape.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/jpeg_encoder.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::ServiceFolder;
using testing::ServiceProcess;

// The TCP sockets process `pid` listens on: port -> local address as the
// kernel lists it ("0100007F" is 127.0.0.1, all zeros any address).
std::map<std::uint16_t, std::string> listeningSockets(pid_t pid) {
  // The kernel's tables list sockets of other processes too. The inode numbers gathered here from
  // the process's own descriptors pick out its rows.
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      // readlink adds no terminator, so the buffer starts as zeros and its last byte is never
      // offered.
      char target[64] = {};
      // The "." and ".." entries are not links, so readlink fails on them and they are skipped, as
      // is a descriptor closed in the meantime.
      if (::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
      std::string_view t(target);
      // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" is 14 long,
      // so 5 characters from offset 8 give "12345".
      if (t.starts_with("socket:[")) inodes.insert(std::string(t.substr(8, t.size() - 9)));
    }
    ::closedir(dir);
  }
  std::map<std::uint16_t, std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field, so the nine before it have to be read even though only the
      // local address and the state are used.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      std::size_t colon = local.find(':');
      // Address and port are both in hexadecimal: "0100007F:1F90" is stored as port 8080 with
      // "0100007F". The port is the key, so one found in both tables keeps its tcp6 address.
      out[static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))] =
          local.substr(0, colon);
    }
  }
  return out;
}

// The value of the sample `series` in a scrape, or "<absent>".
std::string sample(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name keeps a longer series that begins with the same text from matching,
    // and the value starts right behind it.
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "<absent>";
}

// Runs one service per test. A test writes its pictures and calls configure before start, since
// the process is launched there with whatever the folder then holds. adminPort_ is picked in SetUp
// and used both in the settings and by expectAdmin.
class AdminListener : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALY_REQUIRE_MONGO();
    adminPort_ = testing::freePort();
  }
  // Rewrites serverConfig.json with the admin port and `members` and, when
  // given, the database behind `proxy`.
  void configure(bool withAdmin, const testing::TcpProxy* proxy = nullptr,
                 const std::string& members = "") {
    std::string text =
        "{\"serverPort\":\"" + std::to_string(folder_.port()) + "\",\"imgsFolder\":\"images\"";
    if (withAdmin) text += ",\"adminPort\":\"" + std::to_string(adminPort_) + "\"";
    // `members` goes in as raw JSON behind a comma, so it has to be complete members without
    // braces or a leading comma.
    if (!members.empty()) text += "," + members;
    folder_.dir().write("serverConfig.json", text + "}");
    if (proxy != nullptr) {
      folder_.dir().write("mongodbConfig.json",
                          "{\"ip\":\"127.0.0.1:" + std::to_string(proxy->port()) +
                              "\",\"database\":\"" + folder_.database() + "\"}");
    }
  }
  void start(bool withAdmin) {
    service_ = folder_.startAndWait();
    // A fatal failure leaves only this helper. Wrapping the call in ASSERT_NO_FATAL_FAILURE is
    // what ends the test as well.
    ASSERT_TRUE(service_) << "the service did not come up";
    if (withAdmin) {
      // Requests to the admin port follow straight after start, so its listener has to be reported
      // first.
      ASSERT_TRUE(service_->waitForOutput("admin listener: 127.0.0.1:"));
    }
  }
  // Checks the three admin routes' statuses and bodies; the scrape is returned.
  std::string expectAdmin(int readyStatus, const std::string& readyBody) {
    // Liveness is expected to be 200 whatever `readyStatus` is: a service that cannot make
    // captchas still counts as alive.
    HttpReply health = httpGet(adminPort_, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    HttpReply ready = httpGet(adminPort_, "/readyz");
    EXPECT_EQ(ready.status, readyStatus);
    EXPECT_EQ(ready.body, readyBody);
    HttpReply metrics = httpGet(adminPort_, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(sample(metrics.body, "tessaly_build_info{version=\"1.0.0\"}"), "1");
    return metrics.body;
  }

  ServiceFolder folder_;
  std::uint16_t adminPort_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(AdminListener, WithoutAnAdminPortTheServiceListensOnItsPublicPortAlone) {
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  configure(false);
  ASSERT_NO_FATAL_FAILURE(start(false));
  std::map<std::uint16_t, std::string> sockets = listeningSockets(service_->pid());
  // The count matters as much as the port: a second listener anywhere, even on loopback, fails the
  // test.
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets.begin()->first, folder_.port());
  EXPECT_EQ(service_->logFileText().find("admin listener"), std::string::npos);
}

TEST_F(AdminListener, WithAnAdminPortItAlsoListensOnLoopbackOnlyAndServesNoAdminPathPublicly) {
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  configure(true);
  ASSERT_NO_FATAL_FAILURE(start(true));
  std::map<std::uint16_t, std::string> sockets = listeningSockets(service_->pid());
  ASSERT_EQ(sockets.size(), 2u);
  ASSERT_TRUE(sockets.contains(adminPort_));
  EXPECT_EQ(sockets[adminPort_], "0100007F");
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    SCOPED_TRACE(path);
    // The admin paths must be unknown on the public port even while the admin listener serves
    // them.
    EXPECT_EQ(httpGet(folder_.port(), path).status, 404);
  }
}

TEST_F(AdminListener, AHealthyServiceIsReadyAndItsScrapeCountsTheCaptchasItMade) {
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  folder_.dir().write("images/cat/b.jpg", greyJpegFile(8, 8));
  configure(true);
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Three requests against a newly started process, so the counters below can be compared with
  // exact numbers.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(folder_.port(), "/captcha").status, 200);
  std::string scrape = expectAdmin(200, "ready\n");
  EXPECT_EQ(sample(scrape, "tessaly_captchas_total{outcome=\"made\"}"), "3");
  EXPECT_EQ(sample(scrape, "tessaly_http_requests_total{code=\"200\",route=\"GetCaptcha\"}"), "3");
  // Each captcha stores its documents and needs fresh identifiers.
  EXPECT_GE(std::stod(sample(
                scrape, "tessaly_store_operation_duration_seconds_count{operation=\"insert\"}")),
            3);
  EXPECT_GE(std::stod(sample(scrape, "tessaly_uuidgen_duration_seconds_count")), 3);
  // The series has to be in the scrape with the value 0 before any error happens. If it were
  // missing, sample would give "<absent>" and fail here.
  EXPECT_EQ(sample(scrape, "tessaly_store_errors_total{operation=\"insert\"}"), "0");
  // The separation holds the other way too: public routes are not served on the admin port.
  EXPECT_EQ(httpGet(adminPort_, "/captcha").status, 404);
  EXPECT_EQ(httpGet(adminPort_, "/").status, 404);
}

TEST_F(AdminListener, ACaptchaWaitsForOneRoundTripAndASingleUseAnswerForTwo) {
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  folder_.dir().write("images/cat/b.jpg", greyJpegFile(8, 8));
  configure(true, nullptr, "\"uuidSource\":\"internal\",\"answerOnce\":\"true\"");
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Round trips sent by kind, and those waited for one after another.
  auto trips = [&] {
    std::string scrape = httpGet(adminPort_, "/metrics").body;
    std::vector<int> out;
    for (const char* op : {"insert", "find", "delete"}) {
      out.push_back(std::stoi(sample(
          scrape, std::string("tessaly_store_round_trips_total{operation=\"") + op + "\"}")));
    }
    out.push_back(std::stoi(sample(scrape, "tessaly_store_round_trip_waits_total")));
    return out;
  };
  auto since = [](const std::vector<int>& before, const std::vector<int>& after) {
    std::vector<int> d;
    for (std::size_t i = 0; i < after.size(); ++i) d.push_back(after[i] - before[i]);
    return d;
  };
  std::vector<int> t0 = trips();
  HttpReply captcha = httpGet(folder_.port(), "/captcha");
  ASSERT_EQ(captcha.status, 200);
  std::vector<int> t1 = trips();
  // Its pictures, the captcha and its solution: three inserts at once.
  EXPECT_EQ(since(t0, t1), (std::vector<int>{3, 0, 0, 1}));
  const std::size_t at = captcha.body.find("\"id\":\"") + 6;
  const std::string id = captcha.body.substr(at, captcha.body.find('"', at) - at);
  ASSERT_EQ(httpPost(folder_.port(), "/answer",
                     "{\"captchaid\":\"" + id + "\",\"selection\":[0,0,0,0,0,0]}")
                .status,
            200);
  // The solution's find, then its delete at once with the pictures' and the captcha's.
  EXPECT_EQ(since(t1, trips()), (std::vector<int>{0, 1, 3, 2}));
}

TEST_F(AdminListener, IdentifiersMadeInProcessAreNotCountedAsUuidgenRuns) {
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  configure(true, nullptr, "\"uuidSource\":\"internal\"");
  start(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(folder_.port(), "/captcha").status, 200);
  std::string scrape = expectAdmin(200, "ready\n");
  EXPECT_EQ(sample(scrape, "tessaly_captchas_total{outcome=\"made\"}"), "3");
  // Captchas were made, yet the count stays at 0 and is still exposed, so a scrape can tell no
  // runs from no such metric.
  EXPECT_EQ(sample(scrape, "tessaly_uuidgen_duration_seconds_count"), "0");
}

TEST_F(AdminListener, AnEmptyCatalogueIsLiveButNotReady) {
  // The category folder exists but has no picture in it, so the service comes up with nothing to
  // draw from.
  folder_.dir().mkdir("images/leopard");
  configure(true);
  ASSERT_NO_FATAL_FAILURE(start(true));
  EXPECT_EQ(httpGet(folder_.port(), "/captcha").status, 503);
  std::string scrape = expectAdmin(503, "no images available\n");
  // The refused request is counted under an outcome of its own, apart from "made" and "failed".
  EXPECT_EQ(sample(scrape, "tessaly_captchas_total{outcome=\"no_images\"}"), "1");
  EXPECT_EQ(sample(scrape, "tessaly_http_requests_total{code=\"503\",route=\"GetCaptcha\"}"), "1");
}

// Readiness follows the catalogue in use, not the one read at start-up: a
// folder that gets its pictures later, read again on SIGHUP under the
// example configuration (which reloads), makes the service ready.
TEST_F(AdminListener, ACatalogueThatGetsPicturesAfterStartUpIsReadyOnceReadAgain) {
  folder_.dir().mkdir("images/leopard");
  folder_.useExampleSettings("\"adminPort\":\"" + std::to_string(adminPort_) + "\"");
  ASSERT_NO_FATAL_FAILURE(start(true));
  expectAdmin(503, "no images available\n");
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  folder_.dir().write("images/cat/b.jpg", greyJpegFile(8, 8));
  service_->sendSignal(SIGHUP);
  ASSERT_TRUE(service_->waitForOutput("dataset reloaded: 2 categories, 2 pictures"))
      << service_->stdoutText();
  expectAdmin(200, "ready\n");
}

TEST_F(AdminListener, WithoutPicturesOfTheQuestionItWarnsAtStartUpAndIsNotReady) {
  folder_.dir().write("images/cat/b.jpg", greyJpegFile(8, 8));
  // Only the question's category is empty. The cat picture is enough to build captchas, which is
  // why the request below gets 200 while readiness is 503.
  folder_.dir().mkdir("images/leopard");
  configure(true);
  start(true);
  EXPECT_EQ(httpGet(folder_.port(), "/captcha").status, 200);
  expectAdmin(503, "no pictures of the question's category\n");
  const std::string log = service_->logFileText();
  const std::string warning =
      "warning: the question's category \"leopard\" holds no picture: every captcha's right "
      "answer is to select nothing\n";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // After the start-up lines, once.
  EXPECT_LT(log.find("port: \n"), log.find(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning));
}

TEST_F(AdminListener, ADatabaseThatStopsAnsweringMakesTheServiceUnreadyButStillLive) {
  testing::TcpProxy database(static_cast<std::uint16_t>(
      std::stoul(testing::testMongoAddress().substr(testing::testMongoAddress().rfind(':') + 1))));
  ASSERT_NE(database.port(), 0);
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  configure(true, &database);
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Ready through the proxy first, so that the 503 further down can only come from the cut.
  expectAdmin(200, "ready\n");

  database.cut();
  EXPECT_EQ(httpGet(folder_.port(), "/captcha").status, 500);
  // expectAdmin also checks /healthz again, so this covers the "still live" half: the lost
  // database must not turn liveness to a failure.
  std::string scrape = expectAdmin(503, "database unreachable\n");
  EXPECT_EQ(sample(scrape, "tessaly_captchas_total{outcome=\"failed\"}"), "1");
  // One captcha was asked for after the cut, so exactly one failed insert is counted.
  EXPECT_EQ(sample(scrape, "tessaly_store_errors_total{operation=\"insert\"}"), "1");
  // The log is written by a thread of its own, after the reply may be out.
  EXPECT_TRUE(service_->waitForLogFile("readyz: ping: ")) << service_->logFileText();
}

// An audit as the catalogue tool writes it.
std::string auditFile(const std::string& zeroShot, const std::string& learning) {
  return R"({"format":"tessaly catalogue audit 1","zeroShotPassRate":)" + zeroShot +
         R"(,"learningPassRate":)" + learning + R"(,"auditedAt":1767520800,"pictures":[]})";
}

// Under the example configuration (which reads the folder again every five
// minutes and on SIGHUP) the audit in the image folder is exported at
// start-up, read again at a reading of the folder that finds the pictures
// unchanged, and is neither a category nor a picture.
TEST_F(AdminListener, TheImageFolderAuditIsExportedAndReadAgainWithTheFolder) {
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  folder_.dir().write("images/cat/b.jpg", greyJpegFile(8, 8));
  folder_.dir().write("images/.tessaly-audit.json", auditFile("0.0125", "0.5"));
  folder_.useExampleSettings("\"adminPort\":\"" + std::to_string(adminPort_) + "\"");
  ASSERT_NO_FATAL_FAILURE(start(true));
  EXPECT_TRUE(service_->waitForOutput("num of dataset categories: 2\n"));
  std::string scrape = expectAdmin(200, "ready\n");
  EXPECT_EQ(sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"zero_shot\"}"), "0.0125");
  EXPECT_EQ(sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"learning\"}"), "0.5");
  EXPECT_EQ(sample(scrape, "tessaly_catalogue_audit_timestamp_seconds"), "1767520800");

  folder_.dir().write("images/.tessaly-audit.json", auditFile("0.002", "0.25"));
  service_->sendSignal(SIGHUP);
  ASSERT_TRUE(
      service_->waitForOutput("a zero-shot bot passes 0.200% of captchas, a learning bot "
                              "25.0%"))
      << service_->stdoutText();
  EXPECT_EQ(service_->stdoutText().find("dataset reloaded"), std::string::npos)
      << "the audit changed nothing of the catalogue";
  scrape = expectAdmin(200, "ready\n");
  EXPECT_EQ(sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"zero_shot\"}"), "0.002");
  EXPECT_EQ(sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"learning\"}"), "0.25");
}

// A named audit outside the image folder, without datasetReload: read at
// start-up (missing: one line, no series) and at SIGHUP.
TEST_F(AdminListener, ANamedAuditIsReadAtSighupWithoutFolderReadings) {
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  configure(true, nullptr, "\"catalogueAudit\":\"audits/last.json\"");
  ASSERT_NO_FATAL_FAILURE(start(true));
  EXPECT_TRUE(service_->waitForOutput(
      "catalogue audit \"audits/last.json\": open audits/last.json: no such file or directory; "
      "no estimate is exported"))
      << service_->stdoutText();
  std::string scrape = expectAdmin(200, "ready\n");
  EXPECT_EQ(sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"learning\"}"), "<absent>");
  folder_.dir().write("audits/last.json", auditFile("0.01", "0.75"));
  service_->sendSignal(SIGHUP);
  ASSERT_TRUE(service_->waitForOutput("a learning bot 75.0%")) << service_->stdoutText();
  scrape = expectAdmin(200, "ready\n");
  EXPECT_EQ(sample(scrape, "tessaly_catalogue_audit_pass_rate{bot=\"learning\"}"), "0.75");
}

// Under the example configuration, on one core (so eight handler threads)
// and with the database frozen, one picture request more than there are
// handler threads waits, whole, until a handler is free: the scrape shows
// that wait for its route, apart from the handlers' own time in the store.
// (A picture's look-up takes one pooled connection; a captcha's writes at
// once take three, and would run out of connections first.)
TEST_F(AdminListener, ARequestThatFindsEveryHandlerBusyShowsItsWaitInTheScrape) {
  testing::TcpProxy database(static_cast<std::uint16_t>(
      std::stoul(testing::testMongoAddress().substr(testing::testMongoAddress().rfind(':') + 1))));
  ASSERT_NE(database.port(), 0);
  folder_.dir().write("images/leopard/a.jpg", greyJpegFile(8, 8));
  folder_.dir().write("images/cat/b.jpg", greyJpegFile(8, 8));
  folder_.useExampleSettings("\"adminPort\":\"" + std::to_string(adminPort_) + "\"");
  folder_.dir().write("mongodbConfig.json",
                      "{\"ip\":\"127.0.0.1:" + std::to_string(database.port()) +
                          "\",\"database\":\"" + folder_.database() + "\"}");
  // The child takes this thread's processors: one, for the fewest handler threads.
  cpu_set_t was, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &was)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  start(true);
  ASSERT_EQ(::sched_setaffinity(0, sizeof was, &was), 0);
  ASSERT_TRUE(service_);
  HttpReply captcha = httpGet(folder_.port(), "/captcha");
  ASSERT_EQ(captcha.status, 200);
  std::vector<std::string> names;
  for (std::size_t at = captcha.body.find(".png\""); at != std::string::npos;
       at = captcha.body.find(".png\"", at + 1)) {
    const std::size_t open = captcha.body.rfind('"', at);
    names.push_back(captcha.body.substr(open + 1, at + 4 - open - 1));
  }
  constexpr std::size_t kHandlers = 8;  // handler threads on one core
  ASSERT_GT(names.size(), kHandlers) << captcha.body;

  constexpr auto kFrozen = std::chrono::milliseconds(600);
  database.freeze();
  std::vector<std::thread> visitors;
  std::vector<int> statuses(kHandlers + 1, 0);
  for (std::size_t i = 0; i <= kHandlers; ++i) {
    visitors.emplace_back(
        [&, i] { statuses[i] = httpGet(folder_.port(), "/image/" + names[i]).status; });
  }
  std::this_thread::sleep_for(kFrozen);
  database.thaw();
  for (std::thread& t : visitors) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kHandlers + 1, 200)) << service_->logFileText();
  const std::string scrape = expectAdmin(200, "ready\n");
  const std::string waited =
      sample(scrape, "tessaly_http_handler_wait_seconds_total{route=\"GetImage\"}");
  ASSERT_NE(waited, "<absent>") << scrape;
  // The last request waited for most of the freeze; the others hardly at all.
  const double frozen = std::chrono::duration<double>(kFrozen).count();
  EXPECT_GT(std::stod(waited), 0.5 * frozen);
  EXPECT_LT(std::stod(waited), 2 * frozen)
      << "the handlers' own time in the frozen store counted as waiting";
}

}  // namespace
}  // namespace tessaly
