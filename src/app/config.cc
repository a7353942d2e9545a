// Reading the database and server configuration files.
#include "app/config.h"

#include <array>
#include <optional>

#include "adapters/json_reader.h"
#include "base/file_io.h"
#include "base/log.h"

namespace tessaly {

namespace {

MongoConfig mongoConfigRecord;
ServerConfig serverConfigRecord;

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

const MongoConfig& mongoConfig = mongoConfigRecord;
const ServerConfig& serverConfig = serverConfigRecord;

MongoConfig decodeMongoConfig(std::string_view text) {
  MongoConfig c;
  const std::array fields{JsonField{.key = "ip", .text = &c.Ip},
                          JsonField{.key = "database", .text = &c.Database}};
  // What the decoding reports is not shown anywhere: a bad file leaves the fields empty.
  (void)readJsonObject(text, fields, JsonTrailing::kOnlyWhitespace);
  return c;
}

ServerConfig decodeServerConfig(std::string_view text) {
  ServerConfig c;
  static constexpr const char* kCaptchaKeys[] = {"answerOnce", "captchaLifetime", "siteSecret",
                                                 "perturbPictures"};
  std::array<bool, 4> refused{};
  const std::array fields{
      JsonField{.key = "serverIP", .text = &c.ServerIP},
      JsonField{.key = "serverPort", .text = &c.ServerPort},
      JsonField{.key = "imgsFolder", .text = &c.ImgsFolder},
      JsonField{.key = "adminPort", .text = &c.AdminPort},
      JsonField{.key = "adminIP", .text = &c.AdminIP},
      JsonField{.key = "imageCacheMiB", .text = &c.ImageCacheMiB},
      JsonField{.key = "uuidSource", .text = &c.UuidSource},
      JsonField{.key = kCaptchaKeys[0], .text = &c.AnswerOnce, .refused = &refused[0]},
      JsonField{.key = kCaptchaKeys[1], .text = &c.CaptchaLifetime, .refused = &refused[1]},
      JsonField{.key = kCaptchaKeys[2], .text = &c.SiteSecret, .refused = &refused[2]},
      JsonField{.key = kCaptchaKeys[3], .text = &c.PerturbPictures, .refused = &refused[3]},
      JsonField{.key = "maxConnectionsPerIP", .text = &c.MaxConnectionsPerIP}};
  (void)readJsonObject(text, fields, JsonTrailing::kOnlyWhitespace);
  if (c.AdminIP.empty()) c.AdminIP = ServerConfig{}.AdminIP;
  // The captcha settings are new: a value of another type than a string
  // (a JSON true, say) is remembered so that start-up can say it was not
  // taken; a file that does not parse stays ignored as a whole.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (refused[i]) c.NotText.emplace_back(kCaptchaKeys[i]);
  }
  return c;
}

namespace {

// `text` as a decimal number of at most `maxDigits` digits (few enough
// that it cannot overflow), or nothing.
std::optional<std::size_t> decimalSetting(const std::string& text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::size_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(ch - '0');
  }
  return value;
}

}  // namespace

std::size_t imageCacheBytes(const ServerConfig& c) {
  constexpr std::size_t kDefault = kDefaultImageCacheMiB << 20;
  const std::string& text = c.ImageCacheMiB;
  if (text.empty()) return kDefault;
  // Up to 9999999 MiB, whose bytes still fit.
  if (std::optional<std::size_t> mib = decimalSetting(text, 7)) return *mib << 20;
  logPrint("imageCacheMiB \"" + text + "\" is not a whole number of MiB: using " +
           std::to_string(kDefaultImageCacheMiB));
  return kDefault;
}

std::size_t connectionsPerAddress(const ServerConfig& c, std::size_t fallback) {
  if (std::optional<std::size_t> n = decimalSetting(c.MaxConnectionsPerIP, 18)) return *n;
  logPrint("maxConnectionsPerIP \"" + c.MaxConnectionsPerIP +
           "\" is not a whole number (0 for no limit): using " + std::to_string(fallback));
  return fallback;
}

IdSourceKind idSourceKind(const ServerConfig& c) {
  if (c.UuidSource.empty() || c.UuidSource == "uuidgen") return IdSourceKind::kUuidgen;
  if (c.UuidSource == "internal") return IdSourceKind::kInternal;
  logPrint("uuidSource \"" + c.UuidSource +
           "\" is neither \"uuidgen\" nor \"internal\": using uuidgen");
  return IdSourceKind::kUuidgen;
}

void readMongodbConfig(const std::string& path) {
  mongoConfigRecord = decodeMongoConfig(readConfigText(path, "error:"));
}

void readServerConfig(const std::string& path) {
  serverConfigRecord = decodeServerConfig(readConfigText(path, "error: "));
}

}  // namespace tessaly
