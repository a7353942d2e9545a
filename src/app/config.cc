// Reading the database and server configuration files.
#include "app/config.h"

#include <array>
#include <deque>
#include <vector>

#include "adapters/json_reader.h"
#include "base/file_io.h"
#include "base/log.h"

namespace tessaly {

namespace {

// Reads `path`, or prints `label`, a blank and the read error; the text is
// then empty and decodes to nothing.
std::string readConfigText(const std::string& path, std::string_view label) {
  std::string text;
  if (Error err = readWholeFile(path, text)) {
    stdoutLine(std::string(label) + " " + err.text());
    text.clear();
  }
  return text;
}

}  // namespace

MongoConfig decodeMongoConfig(std::string_view text, JsonObjectSeen* seen) {
  MongoConfig c;
  const std::array fields{JsonField{.key = "ip", .text = &c.Ip},
                          JsonField{.key = "database", .text = &c.Database}};
  // What the decoding reports is not shown anywhere: a bad file leaves the fields empty.
  (void)readJsonObject(text, fields, JsonTrailing::kOnlyWhitespace, seen);
  return c;
}

ServerConfig decodeServerConfig(std::string_view text, RawSettings* settings,
                                JsonObjectSeen* seen) {
  ServerConfig c;
  const std::vector<SettingRow>& rows = settingRows();
  RawSettings raw(rows.size());
  // std::vector<bool> has no addressable elements.
  std::deque<bool> refused(rows.size(), false);
  std::vector<JsonField> fields{JsonField{.key = "serverIP", .text = &c.ServerIP},
                                JsonField{.key = "serverPort", .text = &c.ServerPort},
                                JsonField{.key = "imgsFolder", .text = &c.ImgsFolder}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    fields.push_back(JsonField{.key = rows[i].key, .text = &raw[i].text, .refused = &refused[i]});
  }
  // A file that does not parse stores nothing, in the record as in the settings.
  (void)readJsonObject(text, fields, JsonTrailing::kOnlyWhitespace, seen);
  if (settings) {
    for (std::size_t i = 0; i < rows.size(); ++i) raw[i].notText = refused[i];
    *settings = std::move(raw);
  }
  return c;
}

MongoConfig readMongodbConfig(const std::string& path) {
  return decodeMongoConfig(readConfigText(path, "error:"));
}

ServerConfig readServerConfig(const std::string& path) {
  return decodeServerConfig(readConfigText(path, "error: "));
}

ServerConfig readServerConfig(const std::string& path, RawSettings& settings) {
  return decodeServerConfig(readConfigText(path, "error: "), &settings);
}

}  // namespace tessaly
