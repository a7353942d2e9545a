// The two configuration records, as the configuration files fill them.
#ifndef TESSALY_BASE_CONFIG_RECORDS_H_
#define TESSALY_BASE_CONFIG_RECORDS_H_

#include <string>

namespace tessaly {

struct MongoConfig {
  std::string Ip;        // "ip": the text after "mongodb://" in the connection string
  std::string Database;  // "database": empty means the connection's default database
};

// The server file's three fields; every other key of that file is a
// setting of the settings table (base/settings.h).
struct ServerConfig {
  std::string ServerIP;    // "serverIP": kept, never used
  std::string ServerPort;  // "serverPort": the listener's port text
  std::string ImgsFolder;  // "imgsFolder": the image folder
};

}  // namespace tessaly

#endif  // TESSALY_BASE_CONFIG_RECORDS_H_
