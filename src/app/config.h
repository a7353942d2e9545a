// The two configuration records and their reading from JSON files.
#ifndef TESSALY_APP_CONFIG_H_
#define TESSALY_APP_CONFIG_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/config_records.h"

namespace tessaly {

// The process-wide records: filled once by start-up through the two
// functions below, read-only and read without locks afterwards.
extern const MongoConfig& mongoConfig;
extern const ServerConfig& serverConfig;

// Read the file at `path` into the process-wide record. A file that cannot
// be read prints "error:" (database file) or "error: " (server file), a
// blank and the read error on standard output; a file that does not decode
// stores nothing, silently. Neither ever stops the process.
void readMongodbConfig(const std::string& path);
void readServerConfig(const std::string& path);

// Decoding alone, for a text already read.
MongoConfig decodeMongoConfig(std::string_view text);
ServerConfig decodeServerConfig(std::string_view text);

// The picture cache's budget in bytes from c.ImageCacheMiB: decimal digits
// giving MiB ("0": no cache); kDefaultImageCacheMiB when empty. Any other
// text logs one line naming it and gives the default.
inline constexpr std::size_t kDefaultImageCacheMiB = 64;
std::size_t imageCacheBytes(const ServerConfig& c);

// Connections held at once from one client address, from
// c.MaxConnectionsPerIP: decimal digits ("0": no limit). Any other text
// logs one line naming it and gives `fallback`.
std::size_t connectionsPerAddress(const ServerConfig& c, std::size_t fallback);

// Where identifiers come from, by c.UuidSource: "uuidgen" (also when
// empty) or "internal". Any other text logs one line naming it and gives
// kUuidgen.
enum class IdSourceKind { kUuidgen, kInternal };
IdSourceKind idSourceKind(const ServerConfig& c);

}  // namespace tessaly

#endif  // TESSALY_APP_CONFIG_H_
