// The real binary, under the shipped example configuration, keeping places of its connection
// limit free by closing idle connections before the limit is reached.
#include <poll.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/http_client.h"
#include "support/jpeg_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFolder;

// Waits up to `timeout` for the server to end one of `conns`; its index,
// or -1 when none ends.
int firstClosed(std::vector<std::unique_ptr<HttpConnection>>& conns,
                std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (auto& c : conns) fds.push_back(pollfd{c->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0 && conns[i]->closedByPeer(1s)) return static_cast<int>(i);
  }
  return -1;
}

TEST(SpareConnections, UnderTheExampleSettingsAnIdleConnectionGivesWayBeforeTheLimit) {
  TESSALY_REQUIRE_MONGO();
  constexpr std::size_t kDescriptors = 64;
  constexpr std::size_t kSpare = 4;
  struct Case {
    const char* name;
    std::size_t spare;
    bool oneClosed;
  };
  const Case cases[] = {
      {"without spare places, every connection stays while there is room", 0, false},
      {"with spare places, the one idle longest goes once they run short", kSpare, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFolder folder;
    const std::string jpeg = greyJpegFile(64, 64);
    for (const char* path : {"images/leopard/a.jpg", "images/cat/b.jpg", "images/dog/c.jpg"}) {
      folder.dir().write(path, jpeg);
    }
    folder.addSettings(testing::exampleSettingMembers() + ",\"spareConnections\":\"" +
                       std::to_string(c.spare) + "\"");
    auto service = folder.startAndWait("", kDescriptors);
    ASSERT_TRUE(service) << testing::readFile(folder.dir().file("stdout.txt"));
    // The limit the descriptors leave, which the service says.
    const std::regex held("connections held at once: ([0-9]+)");
    ASSERT_TRUE(service->waitForOutputMatching(held));
    std::smatch m;
    const std::string out = service->stdoutText();
    ASSERT_TRUE(std::regex_search(out, m, held));
    const std::size_t limit = std::stoul(m[1]);
    ASSERT_GT(limit, kSpare + 2);

    // Up to the mark no place is short; the next connection finds fewer
    // than kSpare free.
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (std::size_t i = 0; i < limit - kSpare + 2; ++i) {
      conns.push_back(std::make_unique<HttpConnection>(folder.port()));
      ASSERT_TRUE(conns.back()->connected());
    }
    // Generous: the eviction is asked for as the last connection is accepted.
    const int closed = firstClosed(conns, c.oneClosed ? 10s : 500ms);
    EXPECT_EQ(closed >= 0, c.oneClosed);
    // Every other connection is served.
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (static_cast<int>(i) == closed) continue;
      SCOPED_TRACE(i);
      ASSERT_TRUE(conns[i]->send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"));
      EXPECT_EQ(conns[i]->readReply(false, 10s).status, 404);
    }
  }
}

}  // namespace
}  // namespace tessaly
