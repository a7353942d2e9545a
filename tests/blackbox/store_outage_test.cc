// The store going away under load and coming back: error replies while it
// is away, no request left hanging, and the captchas made before it went
// served and judged again once it is back, without restarting the service.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/captcha_client.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

extern char** environ;

namespace tessaly {
namespace {

using testing::CaptchaClient;
using testing::ServedCaptcha;
using testing::ServiceFolder;
using testing::ServiceProcess;
using Clock = std::chrono::steady_clock;

const std::string kScript = std::string(TESSALY_SOURCE_DIR) + "/scripts/ferretdb.sh";
const std::string kSupervisor = std::string(TESSALY_SOURCE_DIR) + "/.deps/bin/ferretdb-postgresql";

// Runs scripts/ferretdb.sh with `args`; its exit status.
int stackScript(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"/bin/bash", kScript};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls `ready` until it holds or `limit` has passed.
template <typename Condition>
bool eventually(Condition ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Solved {
  ServedCaptcha captcha;
  std::vector<std::int64_t> selection;
};

// Clients asking for captchas, a picture and an answer in turn, each on a
// thread of its own, until destroyed; counts requests that got no reply.
class Load {
 public:
  Load(const CaptchaClient& client, const Solved& known, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &client, &known, t] {
        for (int i = t; !stop_.load(); ++i) {
          HttpReply r = i % 3 == 0   ? client.getCaptcha()
                        : i % 3 == 1 ? client.getPicture(known.captcha.pictures[0])
                                     : client.postAnswer(known.captcha.id, known.selection);
          ++sent_;
          if (r.status == 0) ++unanswered_;
        }
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  int sent() const { return sent_.load(); }
  int unanswered() const { return unanswered_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0}, unanswered_{0};
  std::vector<std::thread> threads_;
};

// A bundled database of the test's own, with the service on it.
class StoreOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSupervisor)) {
      GTEST_SKIP() << kSupervisor << " is missing: run scripts/setup.sh";
    }
    // PostgreSQL runs as an unprivileged user when the tests run as root.
    ::chmod(dir_.path().c_str(), 0711);
    // Another program may take the chosen port before the database binds it.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      port_ = testing::freePort();
      started_ = stackScript(startArgs()) == 0;
    }
    ASSERT_TRUE(started_) << testing::readFile(dir_.file("db.log"));
    folder_ = std::make_unique<ServiceFolder>("127.0.0.1:" + std::to_string(port_), "outage");
    testing::writeSizedCategories(folder_->dir());
    service_ = folder_->startAndWait();
    ASSERT_TRUE(service_) << "the service did not come up";
  }
  void TearDown() override {
    service_.reset();
    if (started_) stackScript({"stop", dir_.file("db.pid")});
  }
  std::vector<std::string> startArgs() const {
    return {"start", std::to_string(port_), dir_.file("db"), dir_.file("db.pid"),
            dir_.file("db.log")};
  }

  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  bool started_ = false;
  std::unique_ptr<ServiceFolder> folder_;
  std::unique_ptr<ServiceProcess> service_;
};

// The process of `pidFile` and all its descendants.
std::vector<pid_t> processTree(const std::string& pidFile) {
  pid_t root = 0;
  std::ifstream(pidFile) >> root;
  if (root <= 1) return {};
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// Stops every process of the database with SIGSTOP while alive, and lets
// them go on afterwards: connections are still accepted by the kernel and
// nothing is answered.
class Frozen {
 public:
  explicit Frozen(const std::string& pidFile) : pids_(processTree(pidFile)) {
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
  }
  ~Frozen() {
    for (pid_t p : pids_) ::kill(p, SIGCONT);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Expects every picture of `s` served as before and its answers judged right.
void expectServedAndJudged(const CaptchaClient& client, const Solved& s) {
  SCOPED_TRACE(s.captcha.id);
  EXPECT_EQ(client.solve(s.captcha), s.selection);
  EXPECT_EQ(client.postAnswer(s.captcha.id, s.selection).body, "true\n");
  EXPECT_EQ(client.postAnswer(s.captcha.id, testing::wrongAnswer(s.selection)).body, "false\n");
}

TEST_F(StoreOutage, RequestsGetErrorRepliesWhileTheStoreIsAwayAndEarlierCaptchasServeWhenItIsBack) {
  // A reply slower than this counts as none: a request that waits on the
  // store longer has hung.
  const CaptchaClient client(folder_->port(), std::chrono::seconds(15));
  struct Outage {
    const char* what;
    std::vector<std::string> stop, start;
  };
  const Outage outages[] = {
      {"the whole database stops", {"stop", dir_.file("db.pid")}, startArgs()},
      {"PostgreSQL alone stops, its front server still listening",
       {"stop-db", dir_.file("db.pid")},
       {"start-db", dir_.file("db.pid")}},
  };
  for (const Outage& outage : outages) {
    SCOPED_TRACE(outage.what);
    std::vector<Solved> before;
    for (int i = 0; i < 3; ++i) {
      std::optional<ServedCaptcha> made = client.make();
      ASSERT_TRUE(made);
      std::optional<std::vector<std::int64_t>> selection = client.solve(*made);
      ASSERT_TRUE(selection);
      before.push_back({*made, *selection});
    }

    {
      Load load(client, before[0], 4);
      ASSERT_TRUE(eventually([&] { return load.sent() > 0; }));
      ASSERT_EQ(stackScript(outage.stop), 0) << testing::readFile(dir_.file("db.log"));

      // The service notices; then every kind of request gets its error reply.
      EXPECT_TRUE(eventually([&] { return client.getCaptcha().status == 500; }));
      HttpReply captcha = client.getCaptcha();
      EXPECT_EQ(captcha.status, 500);
      EXPECT_EQ(captcha.body, "captcha could not be made\n");
      HttpReply picture = client.getPicture(before[0].captcha.pictures[0]);
      EXPECT_EQ(picture.status, 404);
      EXPECT_EQ(picture.body,
                "image " + before[0].captcha.pictures[0] + " does not exist in server\n");
      HttpReply answer = client.postAnswer(before[0].captcha.id, before[0].selection);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "false\n");

      ASSERT_EQ(stackScript(outage.start), 0) << testing::readFile(dir_.file("db.log"));
      EXPECT_TRUE(eventually([&] {
        return client.postAnswer(before[0].captcha.id, before[0].selection).body == "true\n";
      })) << "the service did not come back";
      EXPECT_EQ(load.unanswered(), 0) << "of " << load.sent() << " requests under load";
    }

    for (const Solved& s : before) expectServedAndJudged(client, s);
    std::optional<ServedCaptcha> after = client.make();
    ASSERT_TRUE(after) << "no new captcha after the outage";
    std::optional<std::vector<std::int64_t>> selection = client.solve(*after);
    ASSERT_TRUE(selection);
    expectServedAndJudged(client, {*after, *selection});
  }
}

// With every database process stopped, each kind of request still gets its
// error reply within the socket limit of 5 s (half a second of slack): a
// retried read or a wait for a pooled connection adds no second wait.
TEST_F(StoreOutage, AFrozenDatabaseGetsEveryReplyWithinTheStoreBound) {
  const CaptchaClient client(folder_->port(), std::chrono::seconds(30));
  std::optional<ServedCaptcha> made = client.make();
  ASSERT_TRUE(made);
  std::optional<std::vector<std::int64_t>> selection = client.solve(*made);
  ASSERT_TRUE(selection);
  const Solved known{*made, *selection};

  constexpr auto kBound = std::chrono::milliseconds(5500);
  constexpr int kThreads = 6;
  // Long enough for the first requests' socket limit to pass and the
  // service to try again: the later requests meet the database marked away.
  constexpr auto kFrozenFor = std::chrono::seconds(8);
  std::mutex mu;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> slowest;  // per thread
  {
    Frozen frozen(dir_.file("db.pid"));
    ASSERT_GT(frozen.size(), 0u);
    const auto until = Clock::now() + kFrozenFor;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::pair<std::chrono::milliseconds, std::string> worst{0, ""};
        for (int i = t; Clock::now() < until; ++i) {
          const auto start = Clock::now();
          const char* what = i % 3 == 0   ? "GET /captcha"
                             : i % 3 == 1 ? "GET /image"
                                          : "POST /answer";
          HttpReply r = i % 3 == 0   ? client.getCaptcha()
                        : i % 3 == 1 ? client.getPicture(known.captcha.pictures[0])
                                     : client.postAnswer(known.captcha.id, known.selection);
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          if (took > worst.first) {
            worst = {took, std::string(what) + " answered " + std::to_string(r.status)};
          }
        }
        std::lock_guard lock(mu);
        slowest.push_back(worst);
      });
    }
    for (std::thread& th : threads) th.join();
  }
  for (const auto& [took, what] : slowest) {
    SCOPED_TRACE(what);
    EXPECT_LE(took, kBound) << "the slowest reply took " << took.count() << " ms";
  }
  const auto worst = std::max_element(slowest.begin(), slowest.end());
  std::printf("slowest reply with the database frozen: %lld ms (%s)\n",
              static_cast<long long>(worst->first.count()), worst->second.c_str());

  // Once the database goes on, so does the service.
  EXPECT_TRUE(eventually([&] {
    return client.postAnswer(known.captcha.id, known.selection).body == "true\n";
  })) << "the service did not come back";
}

}  // namespace
}  // namespace tessaly
