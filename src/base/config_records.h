// The two configuration records, as the configuration files fill them.
#ifndef TESSALY_BASE_CONFIG_RECORDS_H_
#define TESSALY_BASE_CONFIG_RECORDS_H_

#include <string>

namespace tessaly {

struct MongoConfig {
  std::string Ip;        // "ip": the text after "mongodb://" in the connection string
  std::string Database;  // "database": empty means the connection's default database
};

struct ServerConfig {
  std::string ServerIP;    // "serverIP": kept, never used
  std::string ServerPort;  // "serverPort": the listener's port text
  std::string ImgsFolder;  // "imgsFolder": the image folder
  // "maxConnectionsPerIP": connections held at once from one client
  // address, a decimal number; "0" for no limit.
  std::string MaxConnectionsPerIP = "256";
};

}  // namespace tessaly

#endif  // TESSALY_BASE_CONFIG_RECORDS_H_
