// The two configuration records and their reading from JSON files.
#ifndef TESSALY_APP_CONFIG_H_
#define TESSALY_APP_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

#include "adapters/json_reader.h"
#include "app/settings.h"
#include "base/config_records.h"

namespace tessaly {

// Read the file at `path` into a record, which start-up hands to what needs
// it. A file that cannot be read prints "error:" (database file) or
// "error: " (server file), a blank and the read error on standard output;
// a file that does not decode gives an empty record, silently. Neither
// ever stops the process.
MongoConfig readMongodbConfig(const std::string& path);
ServerConfig readServerConfig(const std::string& path);
// The same, and the raw values of the settings table from that one reading
// into `settings` (all absent when the file cannot be read or decoded),
// and into `unusedFields` one warning line for each of the three record
// fields whose value was not a string ("warning: serverPort is a number,
// not text: it is not used"), which leaves that field empty.
ServerConfig readServerConfig(const std::string& path, RawSettings& settings,
                              std::vector<std::string>& unusedFields);

// Decoding alone, for a text already read; the server file's settings go
// to `settings` and its warnings to `unusedFields` when given.
// `seen`, when given, gets what the text held, for the configuration check.
MongoConfig decodeMongoConfig(std::string_view text, JsonObjectSeen* seen = nullptr);
ServerConfig decodeServerConfig(std::string_view text, RawSettings* settings = nullptr,
                                JsonObjectSeen* seen = nullptr,
                                std::vector<std::string>* unusedFields = nullptr);

}  // namespace tessaly

#endif  // TESSALY_APP_CONFIG_H_
