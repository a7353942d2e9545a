// Reading the database and server configuration files.
#include "app/config.h"

#include <array>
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

// A value of another kind than a string, as the warning names it; empty
// for a string or no value.
std::string kindText(JsonKind kind) {
  switch (kind) {
    case JsonKind::kBool: return "a boolean";
    case JsonKind::kNumber: return "a number";
    case JsonKind::kArray: return "an array";
    case JsonKind::kObject: return "an object";
    case JsonKind::kNone:
    case JsonKind::kString: return "";
  }
  return "";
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

ServerConfig decodeServerConfig(std::string_view text, RawSettings* settings, JsonObjectSeen* seen,
                                std::vector<std::string>* unusedFields) {
  ServerConfig c;
  const std::vector<SettingRow>& rows = settingRows();
  RawSettings raw(rows.size());
  // The three record fields take strings only; what else they were given
  // is told, not taken.
  std::array<JsonKind, 3> recordKinds{};
  std::vector<JsonField> fields{
      JsonField{.key = "serverIP", .text = &c.ServerIP, .kind = &recordKinds[0]},
      JsonField{.key = "serverPort", .text = &c.ServerPort, .kind = &recordKinds[1]},
      JsonField{.key = "imgsFolder", .text = &c.ImgsFolder, .kind = &recordKinds[2]}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    fields.push_back(JsonField{
        .key = rows[i].key, .text = &raw[i].text, .kind = &raw[i].kind, .literals = true});
  }
  // A file that does not parse stores nothing, in the record as in the settings.
  (void)readJsonObject(text, fields, JsonTrailing::kOnlyWhitespace, seen);
  if (settings) *settings = std::move(raw);
  if (unusedFields) {
    unusedFields->clear();
    for (std::size_t i = 0; i < recordKinds.size(); ++i) {
      if (std::string kind = kindText(recordKinds[i]); !kind.empty()) {
        unusedFields->push_back("warning: " + std::string(fields[i].key) + " is " + kind +
                                ", not text: it is not used");
      }
    }
  }
  return c;
}

MongoConfig readMongodbConfig(const std::string& path) {
  return decodeMongoConfig(readConfigText(path, "error:"));
}

ServerConfig readServerConfig(const std::string& path) {
  return decodeServerConfig(readConfigText(path, "error: "));
}

ServerConfig readServerConfig(const std::string& path, RawSettings& settings,
                              std::vector<std::string>& unusedFields) {
  return decodeServerConfig(readConfigText(path, "error: "), &settings, nullptr, &unusedFields);
}

}  // namespace tessaly
