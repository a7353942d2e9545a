// Working folders for the service binary.
#include "support/service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "support/test_env.h"

namespace tessaly::testing {

// Prepares a folder the service can run in and starts it there. The constructor picks a port and
// writes both configuration files; addSettings and useExampleSettings each rewrite
// serverConfig.json whole with that same port, so the last call decides its content. startAndWait
// then spawns the process in the folder and polls with portAccepts, which makes a real loopback
// connection and closes it at once.
bool portAccepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A database name made for this folder keeps its data apart from other folders on the same server.
ServiceFolder::ServiceFolder() : ServiceFolder(testMongoAddress(), uniqueDatabaseName("svc")) {}

ServiceFolder::ServiceFolder(const std::string& mongoAddress, const std::string& database)
    : port_(freePort()), database_(database) {
  // Values go into the JSON as they are, without escaping, so they must not hold quotes or
  // backslashes.
  dir_.write("mongodbConfig.json",
             "{\"ip\":\"" + mongoAddress + "\",\"database\":\"" + database_ + "\"}");
  dir_.write("serverConfig.json",
             "{\"serverPort\":\"" + std::to_string(port_) + "\",\"imgsFolder\":\"images\"}");
}

void ServiceFolder::addSettings(const std::string& members) const {
  // The comma before members is unconditional, so members must not be empty.
  dir_.write("serverConfig.json", "{\"serverPort\":\"" + std::to_string(port_) +
                                      "\",\"imgsFolder\":\"images\"," + members + "}");
}

std::string exampleSettingMembers(std::initializer_list<std::string_view> leftOut) {
  std::string text;
  if (Error err =
          readWholeFile(std::string(TESSALY_SOURCE_DIR) + "/examples/serverConfig.json", text)) {
    ADD_FAILURE() << err.text();
    return "";
  }
  // Matches only pairs whose value is a string, so numbers, objects and arrays are left out. Group
  // 1 is the key and the whole match is the member as it stands in the file.
  static const std::regex member(R"re("(\w+)"\s*:\s*"([^"]*)")re");
  std::string out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), member);
       it != std::sregex_iterator(); ++it) {
    const std::string key = (*it)[1];
    if (key == "serverIP" || key == "serverPort" || key == "imgsFolder" ||
        std::find(leftOut.begin(), leftOut.end(), key) != leftOut.end()) {
      continue;
    }
    // The comma goes before each member but the first, so the result has none at either end, as
    // addSettings needs.
    out += (out.empty() ? "" : ",") + (*it)[0].str();
  }
  EXPECT_GT(out.size(), 100u) << "the example configuration holds few settings";
  return out;
}

void ServiceFolder::useExampleSettings(const std::string& members) const {
  std::string text;
  if (Error err =
          readWholeFile(std::string(TESSALY_SOURCE_DIR) + "/examples/serverConfig.json", text)) {
    ADD_FAILURE() << err.text();
    return;
  }
  // Of repeated keys the last one counts: the port and the members follow.
  const std::size_t end = text.rfind('}');
  // Goes in before the last closing brace, which ends the top-level object. The leading comma
  // relies on the example having at least one member.
  std::string added = ",\"serverPort\":\"" + std::to_string(port_) + "\",\"imgsFolder\":\"images\"";
  if (!members.empty()) added += "," + members;
  text.insert(end, added);
  dir_.write("serverConfig.json", text);
}

std::unique_ptr<ServiceProcess> ServiceFolder::startAndWait(const std::string& pathPrefix,
                                                            std::size_t descriptorLimit) {
  auto p = std::make_unique<ServiceProcess>(dir_.path(), pathPrefix, descriptorLimit);
  // Returning null drops p, whose destructor kills the process, so a failed start leaves nothing
  // running.
  if (!p->waitForOutput("server running")) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!portAccepts(port_)) {
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p;
}

}  // namespace tessaly::testing
