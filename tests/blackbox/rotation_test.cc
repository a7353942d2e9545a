// The real binary under logrotate's `create` rule: the process log reopened at its path, the PID
// file.
#include <signal.h>
#include <unistd.h>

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

// The one process log file in `dir`/logs (rotated copies end in ".1").
std::string liveLogPath(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/logs")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("log-") && name.ends_with(".log")) found.push_back(e.path().string());
  }
  return found.size() == 1 ? found.front() : "";
}

// Under the example configuration and without it: renamed and SIGHUP, the
// log file at the same path gets every later line, the renamed one keeps
// the earlier ones, and a second SIGHUP without a rename changes nothing.
TEST(ProcessLogRotation, RenamedThenSighupLaterLinesGoToANewFileAtTheSamePath) {
  TESSALY_REQUIRE_MONGO();
  for (bool example : {false, true}) {
    SCOPED_TRACE(example ? "examples/serverConfig.json" : "the test folder's settings");
    ServiceFolder f;
    f.dir().write("images/leopard/a.png", "x");
    f.dir().write("images/cat/b.png", "x");
    // The access log's line on each SIGHUP tells when one was taken up.
    if (example) {
      f.useExampleSettings();
    } else {
      f.addSettings(R"("accessLog":"logs/access.log")");
    }
    auto p = f.startAndWait();
    ASSERT_TRUE(p) << "the service did not come up";
    const std::string path = liveLogPath(f.dir().path());
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(httpGet(f.port(), "/?before").status, 200);
    ASSERT_TRUE(p->waitForLogFile("/?before"));

    std::filesystem::rename(path, path + ".1");
    p->sendSignal(SIGHUP);
    ASSERT_TRUE(p->waitForOutput("process log reopened")) << p->stdoutText();
    EXPECT_EQ(httpGet(f.port(), "/?after").status, 200);
    ASSERT_TRUE(p->waitForOutput("/?after"));
    p->sendSignal(SIGHUP);
    ASSERT_TRUE(p->waitForOutputMatching(std::regex("access log reopened[^]*access log reopened")))
        << p->stdoutText();
    p->sendSignal(SIGTERM);
    EXPECT_EQ(p->waitExit(), 0);

    const std::string before = testing::readFile(path + ".1");
    const std::string after = testing::readFile(path);
    EXPECT_NE(before.find("Tessaly started"), std::string::npos) << before;
    EXPECT_NE(before.find("/?before"), std::string::npos) << before;
    EXPECT_EQ(before.find("/?after"), std::string::npos) << before;
    EXPECT_EQ(after.find("/?before"), std::string::npos) << after;
    EXPECT_NE(after.find("process log reopened"), std::string::npos) << after;
    EXPECT_NE(after.find("/?after"), std::string::npos) << after;
    EXPECT_NE(after.find("server stopped"), std::string::npos) << after;
    EXPECT_EQ(after.find("process log reopened"), after.rfind("process log reopened")) << after;
  }
}

// The PID file: written once the port accepts, under the example
// configuration too, and removed at an orderly stop; one that cannot be
// written fails the start.
TEST(PidFile, HoldsThePidWhileServingAndGoesAtAnOrderlyStop) {
  TESSALY_REQUIRE_MONGO();
  for (bool example : {false, true}) {
    SCOPED_TRACE(example ? "examples/serverConfig.json" : "the test folder's settings");
    ServiceFolder f;
    f.dir().write("images/leopard/a.png", "x");
    f.dir().write("images/cat/b.png", "x");
    const std::string pidPath = f.dir().file("tessaly.pid");
    const std::string members = "\"pidFile\":\"" + pidPath + "\"";
    if (example) {
      f.useExampleSettings(members);
    } else {
      f.addSettings(members);
    }
    auto p = f.startAndWait();
    ASSERT_TRUE(p) << "the service did not come up";
    EXPECT_EQ(testing::readFile(pidPath), std::to_string(p->pid()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(pidPath + ".tmp"));
    p->sendSignal(SIGTERM);
    EXPECT_EQ(p->waitExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(pidPath));
  }
  ServiceFolder f;
  f.dir().write("images/leopard/a.png", "x");
  f.addSettings("\"pidFile\":\"" + f.dir().file("no-such-folder/tessaly.pid") + "\"");
  testing::ServiceProcess p(f.dir().path());
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_NE(p.stdoutText().find("pidFile: write " + f.dir().file("no-such-folder/tessaly.pid")),
            std::string::npos)
      << p.stdoutText();
}

}  // namespace
}  // namespace tessaly
