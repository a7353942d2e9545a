// The two configuration records, as the configuration files fill them.
#ifndef TESSALY_BASE_CONFIG_RECORDS_H_
#define TESSALY_BASE_CONFIG_RECORDS_H_

#include <string>
#include <vector>

namespace tessaly {

struct MongoConfig {
  std::string Ip;        // "ip": the text after "mongodb://" in the connection string
  std::string Database;  // "database": empty means the connection's default database
};

struct ServerConfig {
  std::string ServerIP;    // "serverIP": kept, never used
  std::string ServerPort;  // "serverPort": the listener's port text
  std::string ImgsFolder;  // "imgsFolder": the image folder
  std::string AdminPort;   // "adminPort": the admin listener's port text; empty: no admin listener
  std::string AdminIP = "127.0.0.1";  // "adminIP": the admin listener's address; empty: the default
  std::string ImageCacheMiB;  // "imageCacheMiB": the picture cache's budget; empty: the default
  std::string UuidSource;     // "uuidSource": "uuidgen" or "internal"; empty: uuidgen
  // The captcha settings, as written; all off when absent.
  std::string AnswerOnce;       // "answerOnce": "true" or "false"
  std::string CaptchaLifetime;  // "captchaLifetime": a duration such as "10m"
  std::string SiteSecret;       // "siteSecret": the secret of site verification
  std::string PerturbPictures;  // "perturbPictures": "true" or "false"
  // The keys of those four whose value was there but not a string.
  std::vector<std::string> NotText;
  // "maxConnectionsPerIP": connections held at once from one client
  // address, a decimal number; "0" for no limit.
  std::string MaxConnectionsPerIP = "256";
};

}  // namespace tessaly

#endif  // TESSALY_BASE_CONFIG_RECORDS_H_
