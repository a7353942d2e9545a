// Crowds of hostile clients from many loopback addresses (127.0.0.2 and up)
// against the real binary, each while a normal client probes it: heads sent
// a byte at a time, idle connections under a tight descriptor limit,
// pictures asked for and never read.
// TESSALY_CROWD_FULL=1 runs each crowd at its full size and prints its
// figures; the suite runs them smaller.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captcha_client.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::allowDescriptors;
using testing::ServiceFolder;
using testing::ServiceProcess;

const std::string kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

bool fullSize() {
  const char* v = std::getenv("TESSALY_CROWD_FULL");
  return v != nullptr && std::string(v) == "1";
}

// Connections from `addresses` loopback addresses, 127.0.0.2 and up in
// turn, each sent `start`, kept up from a thread of its own until the crowd
// is destroyed: one the server closes is opened again at once. With `every`
// above zero, each connection is sent one more byte at that interval. A
// crowd that `reads` takes and drops what the server sends; one that does
// not never reads a byte.
class Crowd {
 public:
  Crowd(std::uint16_t port, int connections, int addresses, std::string start,
        std::chrono::milliseconds every, bool reads)
      : port_(port), start_(std::move(start)), reads_(reads) {
    for (int i = 0; i < connections; ++i) {
      from_.push_back("127.0.0." + std::to_string(2 + i % addresses));
      conns_.push_back(open(i));
    }
    thread_ = std::thread([this, every] {
      const auto pause = every > 0ms ? every : 100ms;
      std::unique_lock lock(mu_);
      while (!stop_) {
        for (std::size_t i = 0; i < conns_.size(); ++i) {
          if (closed(*conns_[i]) || (every > 0ms && !conns_[i]->send("x"))) {
            conns_[i] = open(i);
            ++reopened_;
          }
        }
        stopped_.wait_for(lock, pause, [this] { return stop_; });
      }
    });
  }
  ~Crowd() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  // How many of its connections the server has closed so far.
  int reopened() const { return reopened_.load(); }

 private:
  std::unique_ptr<HttpConnection> open(std::size_t i) const {
    auto c = std::make_unique<HttpConnection>(port_, from_[i].c_str());
    if (!reads_ && c->connected()) {
      // As an attacker would: the kernel then takes little of a reply for
      // this client, and the rest waits in the service.
      int small = 4096;
      ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (!start_.empty()) c->send(start_);
    return c;
  }
  // Whether the server ended `c`; bytes it sent are read and dropped when
  // the crowd reads.
  bool closed(HttpConnection& c) const {
    if (!c.connected()) return true;
    if (!reads_) {
      pollfd p{c.fd(), POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    char bytes[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  std::uint16_t port_;
  std::string start_;
  bool reads_;
  std::atomic<int> reopened_{0};
  std::vector<std::string> from_;
  std::vector<std::unique_ptr<HttpConnection>> conns_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

struct ProbeResult {
  int answered = 0;  // within the limit
  std::chrono::milliseconds slowest{0};
  std::string times;  // each probe's, in milliseconds
};

// `count` exchanges of `request` from 127.0.1.1, `gap` apart, each waiting
// for its reply up to `wait`; one counts as answered within `limit`.
ProbeResult probe(std::uint16_t port, int count, std::chrono::milliseconds gap,
                  std::chrono::milliseconds limit, std::chrono::milliseconds wait) {
  ProbeResult r;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    auto start = Clock::now();
    HttpConnection client(port, "127.0.1.1");
    HttpReply reply;
    if (client.send(kGet)) reply = client.readReply(false, wait);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    r.slowest = std::max(r.slowest, took);
    r.times += (r.times.empty() ? "" : " ") + std::to_string(took.count());
    if (reply.status == 200 && took <= limit) ++r.answered;
  }
  return r;
}

// The resident and peak resident size of process `pid`, in MiB, as
// "RSS N MiB (peak M MiB)".
std::string memoryText(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line, rss = "?", peak = "?";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    fields >> key >> kib;
    if (key == "VmRSS:") rss = std::to_string(kib / 1024);
    if (key == "VmHWM:") peak = std::to_string(kib / 1024);
  }
  return "RSS " + rss + " MiB (peak " + peak + " MiB)";
}

// A picture that encodes to a few bytes a pixel as the service's JPEG:
// random colours, which compress badly.
std::string noisyJpeg(int width, int height) {
  JpegFixture f;
  f.width = width;
  f.height = height;
  f.samples.resize(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t x = 2463534242u;
  for (std::uint8_t& sample : f.samples) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sample = static_cast<std::uint8_t>(x);
  }
  std::string out;
  EXPECT_FALSE(writeJpegFixture(f, out));
  return out;
}

struct CrowdCase {
  const char* name;
  int connections, addresses;
  std::string start;                // what each crowd connection sends first
  std::chrono::milliseconds every;  // then one byte at this interval; 0: nothing more
  std::size_t descriptorLimit;      // the service's RLIMIT_NOFILE; 0: the usual one
  int probes;
  std::string settings;  // serverConfig.json members
  // The crowd asks for a picture (its name follows `start`) and never reads.
  bool picture = false;
};

// Runs one crowd against a fresh service and probes it while it stands.
void checkCrowd(const CrowdCase& c) {
  ServiceFolder folder;
  folder.dir().mkdir("images");
  std::string start = c.start;
  if (c.picture) {
    // Both categories hold the same noisy picture: every name is of it. In
    // full, it is sent as some 3.6 MB.
    const std::string jpeg = fullSize() ? noisyJpeg(3000, 2300) : noisyJpeg(1600, 1200);
    folder.dir().write("images/leopard/noise.jpg", jpeg);
    folder.dir().write("images/cat/noise.jpg", jpeg);
  }
  if (!c.settings.empty()) folder.addSettings(c.settings);
  auto service = folder.startAndWait("", c.descriptorLimit);
  ASSERT_TRUE(service) << "the service did not come up: "
                       << testing::readFile(folder.dir().file("stdout.txt"))
                       << testing::readFile(folder.dir().file("stderr.txt"));
  if (c.picture) {
    auto captcha = testing::CaptchaClient(folder.port()).make();
    ASSERT_TRUE(captcha);
    start += captcha->pictures.front() + " HTTP/1.1\r\nHost: t\r\n\r\n";
    if (fullSize()) {
      std::cout
          << "figures: " << c.name << ": the picture's reply is "
          << testing::CaptchaClient(folder.port()).getPicture(captcha->pictures.front()).body.size()
          << " bytes\n";
    }
  }
  Crowd crowd(folder.port(), c.connections, c.addresses, start, c.every, !c.picture);
  ProbeResult r = probe(folder.port(), c.probes, 500ms, 1s, 10s);
  EXPECT_EQ(r.answered, c.probes) << "slowest probe " << r.slowest.count() << " ms";
  if (fullSize()) {
    std::cout << "figures: " << c.name << ": " << r.answered << " of " << c.probes
              << " probes answered within 1 s (" << r.times << " ms), service "
              << memoryText(service->pid()) << ", " << crowd.reopened()
              << " crowd connections closed by the service\n";
  }
}

TEST(Crowds, ANormalClientIsServedPromptlyWhileACrowdHoldsConnections) {
  TESSALY_REQUIRE_MONGO();
  const bool full = fullSize();
  const std::string slowHead = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  const std::string picture = "GET /image/";
  const std::string internalIds = "\"uuidSource\":\"internal\"";
  const CrowdCase cases[] = {
      // The global limit, which the descriptor limit sizes, is what the
      // heads crowd; in full, the usual limits of 4,096 connections.
      full ? CrowdCase{"4,500 heads sent a byte every 5 s from 49 addresses", 4500, 49, slowHead,
                       5s, 0, 6}
           : CrowdCase{"300 heads sent a byte every second from 10 addresses, 256 descriptors", 300,
                       10, slowHead, 1s, 256, 4},
      CrowdCase{"200 idle connections from 10 addresses, 64 descriptors", 200, 10, "", 0ms, 64,
                full ? 6 : 4},
      // Replies nobody reads: a cached picture is one buffer for all of
      // them; perturbed pictures are one each, and the oldest stalled go
      // past the unread-reply budget.
      CrowdCase{full ? "4,200 clients from 17 addresses never reading a cached picture"
                     : "100 clients from 5 addresses never reading a cached picture",
                full ? 4200 : 100, full ? 17 : 5, picture, 0ms, 0, full ? 20 : 4, internalIds,
                true},
      CrowdCase{full ? "4,200 clients from 17 addresses never reading perturbed pictures"
                     : "40 clients from 4 addresses never reading perturbed pictures",
                full ? 4200 : 40, full ? 17 : 4, picture, 0ms, 0, full ? 20 : 4,
                internalIds + ",\"perturbPictures\":\"true\"" +
                    (full ? "" : ",\"unreadReplyMiB\":\"16\""),
                true},
  };
  if (!allowDescriptors(2 * 4500 + 256)) GTEST_SKIP() << "too few descriptors allowed";
  for (const CrowdCase& c : cases) {
    SCOPED_TRACE(c.name);
    checkCrowd(c);
  }
}

}  // namespace
}  // namespace tessaly
