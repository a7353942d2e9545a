// A working folder with configuration files and images for the service binary.
#ifndef TESSALY_TESTS_SUPPORT_SERVICE_FIXTURE_H_
#define TESSALY_TESTS_SUPPORT_SERVICE_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "support/service_process.h"
#include "support/temp_dir.h"

namespace tessaly::testing {

// The members of examples/serverConfig.json, the configuration users copy,
// as JSON object members for ServiceFolder::addSettings: all but the
// address, the port and the image folder, which each test folder sets, and
// the keys in `leftOut`. A key given again after them overrides its value.
std::string exampleSettingMembers(std::initializer_list<std::string_view> leftOut = {});

// Writes mongodbConfig.json for the test database (a database of its own)
// and serverConfig.json for a free port and the folder "images".
class ServiceFolder {
 public:
  ServiceFolder();
  // The same for database `database` on the server at `mongoAddress`
  // (host:port), which other folders may share.
  ServiceFolder(const std::string& mongoAddress, const std::string& database);
  const TempDir& dir() const { return dir_; }
  std::uint16_t port() const { return port_; }
  // Rewrites serverConfig.json with `members` (JSON object members, such as
  // "\"answerOnce\":\"true\"") after the port and the image folder.
  void addSettings(const std::string& members) const;
  // Rewrites serverConfig.json as examples/serverConfig.json, the file
  // users copy, with this folder's port and `members` after it (a key given
  // again there overrides the example's).
  void useExampleSettings(const std::string& members = "") const;
  const std::string& database() const { return database_; }
  // Starts the binary here and waits for "server running" and the port to
  // accept; the process stays up until the folder's owner drops it.
  // `descriptorLimit`: as ServiceProcess takes it.
  std::unique_ptr<ServiceProcess> startAndWait(const std::string& pathPrefix = "",
                                               std::size_t descriptorLimit = 0);

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::string database_;
};

// True when something accepts connections on 127.0.0.1:port.
bool portAccepts(std::uint16_t port);

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_SERVICE_FIXTURE_H_
