// The configuration check, from the same reading of the files as start-up.
#include "app/config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "adapters/json_reader.h"
#include "app/config.h"
#include "app/settings.h"
#include "base/error.h"
#include "base/file_io.h"
#include "base/settings.h"
#include "captcha/balance.h"
#include "captcha/catalogue.h"
#include "captcha/catalogue_audit.h"
#include "captcha/generate.h"
#include "captcha/picture_exposure.h"
#include "captcha/work_key.h"
#include "dataset/dataset.h"
#include "server/listener.h"
#include "store/mongo_store.h"

namespace tessaly {
namespace {

using Level = CheckFinding::Level;

// Reads `path`; a finding says whether it read and parsed as an object.
bool readConfigFile(const std::string& name, std::string& text, std::vector<CheckFinding>& out) {
  // The findings name the bare file while the read goes through the working folder. When the read
  // fails, the caller returns at once and its config stays as it was constructed, so the later
  // checks still run, on those default values.
  if (Error err = readWholeFile("./" + name, text)) {
    out.push_back({Level::kError, name + ": " + err.text() + "; the service goes on without it"});
    return false;
  }
  return true;
}

// Gives the one finding about the file as a whole, before any about its members. A parse error
// supplies the reason; when the reader left no error but saw no object, the reason is that the
// JSON is of another kind.
void reportParse(const std::string& name, const JsonObjectSeen& seen,
                 std::vector<CheckFinding>& out) {
  if (seen.object) {
    out.push_back({Level::kOk, name + ": a JSON object"});
  } else {
    std::string why = seen.error ? seen.error.text() : "json: not an object";
    out.push_back({Level::kError,
                   name + ": not a JSON object (" + why + "); the service takes nothing from it"});
  }
}

// A member of a record field (not a table setting): taken when a string.
void reportRecordMember(const std::string& name, const JsonMember& m,
                        std::vector<CheckFinding>& out) {
  std::string key = name + ": \"" + m.key + "\"";
  // Tested before the value's type, so an unknown key gets this one warning whatever it holds.
  if (m.field.empty()) {
    out.push_back({Level::kWarning, key + " ignored: the service has no such setting"});
  } else if (m.value == "string") {
    // When the key as written differs from the field it filled, the finding names both.
    out.push_back(
        {Level::kOk, key + (m.key == m.field ? "" : " (as \"" + m.field + "\")") + " taken"});
  } else if (m.value == "null") {
    out.push_back({Level::kWarning, key + " ignored: null leaves it empty"});
  } else {
    out.push_back({Level::kError, key + " ignored: a " + m.value +
                                      " where a string is needed, which the service ignores"});
  }
}

// Null means that the key has no row in the settings table, which the caller takes as a record
// field. The pointer leads into `read.reports`, so it must not outlive `read`.
const SettingReport* reportFor(const SettingsRead& read, const std::string& key) {
  for (const SettingReport& r : read.reports) {
    if (r.row->key == key) return &r;
  }
  return nullptr;
}

// Leaves in `config` what checkDatabase connects with later.
void checkMongoFile(MongoConfig& config, std::vector<CheckFinding>& out) {
  const std::string name = "mongodbConfig.json";
  std::string text;
  if (!readConfigFile(name, text, out)) return;
  JsonObjectSeen seen;
  // The one decode fills both the config and `seen`, so the findings describe the same pass over
  // the text that produced the values.
  config = decodeMongoConfig(text, &seen);
  reportParse(name, seen, out);
  for (const JsonMember& m : seen.members) reportRecordMember(name, m, out);
}

// A secret shorter than this could be guessed by whoever may try it
// against POST /verify often enough.
constexpr std::size_t kShortestSiteSecret = 16;

// A file the service writes (the access log, the PID file): start-up ends
// when it cannot, so the check says so before. The rights are this user's:
// run the check as the service's user for its answer. The process log's
// folder "logs" is made by start-up itself, so its absence is no fault;
// another missing folder may yet be made by the unit, so it is a warning.
void checkWritableFile(const char* setting, const std::string& path,
                       std::vector<CheckFinding>& out) {
  if (path.empty()) return;
  const std::string what = std::string(setting) + " \"" + path + "\"";
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::path writable = folder;
  if (!std::filesystem::is_directory(folder, ec)) {
    if (folder.lexically_normal() != "logs") {
      // A unit's RuntimeDirectory= makes /run/NAME only as the service starts.
      out.push_back({Level::kWarning, what + ": no folder \"" + folder.string() +
                                          "\" now; the service does not start unless it "
                                          "exists then"});
      return;
    }
    writable = ".";
  }
  std::string which;
  int err = 0;
  if (::access(writable.c_str(), W_OK | X_OK) != 0) {
    err = errno;
    which = "folder \"" + writable.string() + "\"";
  } else if (std::filesystem::exists(path, ec) && ::access(path.c_str(), W_OK) != 0) {
    err = errno;
    which = "the file";
  }
  if (err != 0) {
    out.push_back({Level::kError, what + ": " + which + " cannot be written by this user (" +
                                      errnoText(err) + "); the service does not start"});
    return;
  }
  out.push_back({Level::kOk, what + ": can be written by this user"});
}

// Single use and the widget hand out captchas whose passes mean something
// only when a site's back end can check them, which needs a site secret
// (or the sites' own secrets, with siteKeys).
void checkSiteSecret(const Settings& settings, std::vector<CheckFinding>& out) {
  const std::string& secret = settings.captcha.siteSecret;
  if (secret.empty()) {
    if ((settings.captcha.answerOnce || settings.widget) && !settings.captcha.siteKeys) {
      out.push_back({Level::kWarning,
                     "siteSecret is not set: with answerOnce or widget on, a site's back end "
                     "cannot check a pass (POST /verify needs it)"});
    }
  } else if (secret.size() < kShortestSiteSecret) {
    out.push_back({Level::kWarning, "siteSecret is shorter than " +
                                        std::to_string(kShortestSiteSecret) +
                                        " characters: it could be guessed"});
  }
}

void checkServerFile(ServerConfig& config, Settings& settings, std::vector<CheckFinding>& out) {
  const std::string name = "serverConfig.json";
  std::string text;
  if (!readConfigFile(name, text, out)) return;
  JsonObjectSeen seen;
  RawSettings raw;
  config = decodeServerConfig(text, &raw, &seen);
  reportParse(name, seen, out);
  const SettingsRead read = readSettings(raw);
  settings = read.settings;
  for (const JsonMember& m : seen.members) {
    const SettingReport* report = m.field.empty() ? nullptr : reportFor(read, m.field);
    if (report == nullptr) {
      reportRecordMember(name, m, out);
      continue;
    }
    std::string key = name + ": \"" + m.key + "\"";
    switch (report->state) {
      case SettingState::kTaken: out.push_back({Level::kOk, key + " taken"}); break;
      case SettingState::kDefault:
        out.push_back(
            {Level::kOk, key + " empty: the default (" + report->row->fallback + ") holds"});
        break;
      case SettingState::kUnreadable:
        out.push_back({Level::kError, key + " unreadable: " + report->line});
        break;
    }
  }
  checkSiteSecret(settings, out);
  checkWritableFile("accessLog", settings.accessLog, out);
  checkWritableFile("pidFile", settings.pidFile, out);
  if (settings.bindServerIP && !isIpAddress(config.ServerIP)) {
    out.push_back({Level::kError, "bindServerIP: serverIP \"" + config.ServerIP +
                                      "\" is not an IPv4 or IPv6 address; the service does not "
                                      "start"});
  }
}

void checkImages(const ServerConfig& config, const Settings& settings,
                 std::vector<CheckFinding>& out) {
  const std::string folder = "image folder \"" + config.ImgsFolder + "\"";
  struct stat st;
  if (::stat(config.ImgsFolder.c_str(), &st) != 0) {
    out.push_back({Level::kError, folder + ": " + errnoText(errno)});
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.push_back({Level::kError, folder + ": not a folder"});
    return;
  }
  out.push_back({Level::kOk, folder + ": a folder"});
  const Dataset d = readDataset(config.ImgsFolder);
  for (const std::string& category : d.categories) {
    auto it = d.entries.find(category);
    // A dot-file beside the categories (the catalogue audit and its page)
    // is no category, and the audit is told on its own line (checkAudit).
    std::error_code ec;
    if (category.starts_with(".") && it == d.entries.end() &&
        !std::filesystem::is_directory(config.ImgsFolder + "/" + category, ec)) {
      continue;
    }
    std::size_t n = it == d.entries.end() ? 0 : it->second.size();
    out.push_back({n > 0 ? Level::kOk : Level::kWarning, "category \"" + category +
                                                             "\": " + std::to_string(n) +
                                                             (n == 1 ? " picture" : " pictures")});
  }
  if (!d.skipped.empty()) {
    // A few by name, so that the kind of fault shows; the count for the rest.
    constexpr std::size_t kListed = 5;
    std::string text = std::to_string(d.skipped.size()) +
                       (d.skipped.size() == 1 ? " entry skipped" : " entries skipped") +
                       " that the service does not count as pictures:";
    for (std::size_t i = 0; i < d.skipped.size() && i < kListed; ++i) {
      text += std::string(i == 0 ? " " : "; ") + "\"" + d.skipped[i].path + "\" (" +
              d.skipped[i].reason + ")";
    }
    if (d.skipped.size() > kListed) {
      text += "; and " + std::to_string(d.skipped.size() - kListed) + " more";
    }
    out.push_back({Level::kWarning, text});
  }
  if (d.drawable.empty()) {
    out.push_back({Level::kError, "no category holds a picture: every captcha is refused (503)"});
  }
  // A question whose category holds nothing is left out while another
  // holds pictures; only when none does is every captcha's answer empty.
  const std::vector<std::string>& questions = settings.captcha.questions;
  std::size_t held = 0;
  for (const std::string& q : questions) held += questionPictures(d, q) > 0 ? 1 : 0;
  for (const std::string& q : questions) {
    const std::size_t n = questionPictures(d, q);
    if (std::string warning = questionCategoryWarning(q, n, held > 0); !warning.empty()) {
      out.push_back({held > 0 ? Level::kWarning : Level::kError, warning});
    } else {
      out.push_back({Level::kOk, "the question's category \"" + q + "\" holds " +
                                     std::to_string(n) + (n == 1 ? " picture" : " pictures")});
    }
  }
  // The lines start-up logs: how far the catalogue lets draws be balanced
  // for each question and what a blind or a counting bot passes with it.
  if (settings.captcha.balancedDraw) {
    const std::shared_ptr<const CatalogueSnapshot> snapshot = makeSnapshot(
        d, true, settings.captcha.exposure, settings.captcha.picturesPerCaptcha, 0, questions);
    // The service's lines, their "warning: " taken for the level.
    for (const std::string& line :
         balanceLines(*snapshot, settings.captcha.exposure, settings.captcha.picturesPerCaptcha)) {
      const bool warns = line.starts_with("warning: ");
      out.push_back({warns ? Level::kWarning : Level::kOk, warns ? line.substr(9) : line});
    }
  } else if (settings.captcha.exposure.cap > 0) {
    out.push_back(
        {Level::kWarning, "pictureExposure needs balancedDraw: pictures show without bound"});
  }
}

// The address part of the connection string, without any user and password.
std::string shownAddress(const std::string& ip) {
  std::size_t at = ip.rfind('@', ip.find('/'));
  return at == std::string::npos ? ip : ip.substr(at + 1);
}

// Where the service would take the proof of work's key from; the store is
// only read, never written: the first instance to start stores the key.
void checkWorkKey(const Settings& settings, MongoStore* store, std::vector<CheckFinding>& out) {
  if (settings.captcha.work.bits == 0) return;
  const std::string what = "proof of work key: ";
  const std::string where = std::string("\"") + kServiceKeysCollection + "\"";
  if (!settings.captcha.work.key.empty()) {
    out.push_back({Level::kOk, what + "configured"});
    return;
  }
  if (store == nullptr) {
    // Start-up goes on with a key of its own then, which no other
    // instance and no restart shares.
    out.push_back({Level::kWarning, what + "to be kept in the store (" + where +
                                        "), which does not answer: an instance started now "
                                        "draws a key for itself alone"});
    return;
  }
  Error err = findSharedWorkKey(*store);
  if (!err) {
    out.push_back({Level::kOk, what + "from the store (" + where + ")"});
  } else if (err.notFound()) {
    out.push_back({Level::kOk, what +
                                   "none in the store yet: the first instance to start draws "
                                   "one and keeps it in " +
                                   where});
  } else {
    out.push_back(
        {Level::kWarning, what + err.text() + ": an instance would draw a key for itself alone"});
  }
}

// The catalogue audit the metrics would export: its figures, or why it
// cannot be read. The image folder's own audit may well be absent.
void checkAudit(const ServerConfig& config, const Settings& settings,
                std::vector<CheckFinding>& out) {
  const std::optional<AuditSource> source =
      auditSourceFor(settings.catalogueAudit, config.ImgsFolder);
  if (!source) return;
  CatalogueAuditFigures figures;
  const Error err = readCatalogueAudit(source->path, figures);
  std::error_code ec;
  if (err && !source->named && !std::filesystem::exists(source->path, ec)) return;
  if (err) {
    out.push_back({Level::kWarning, err.text() + "; the metrics export no estimate"});
    return;
  }
  std::string line = auditLine(source->path, figures);
  if (settings.adminPort.empty()) line += "; exported as a metric only with adminPort";
  out.push_back({Level::kOk, line});
}

void checkDatabase(const MongoConfig& config, const Settings& settings,
                   std::chrono::milliseconds wait, std::vector<CheckFinding>& out) {
  const std::string what = "database at \"" + shownAddress(config.Ip) + "\"";
  MongoTimeouts timeouts{
      .firstAnswer = wait, .serverSelection = wait, .connect = wait, .socket = wait};
  std::unique_ptr<MongoStore> store;
  Error err = MongoStore::connect(config, timeouts, store);
  if (!err) err = store->ping();
  std::string seconds = std::to_string(wait.count() / 1000.0);
  seconds.erase(seconds.find_last_not_of('0') + 1);
  if (seconds.back() == '.') seconds.pop_back();
  if (err) {
    out.push_back(
        {Level::kError, what + ": no answer within " + seconds + " s (" + err.text() + ")"});
  } else {
    out.push_back({Level::kOk, what + ": answers within " + seconds + " s"});
  }
  checkWorkKey(settings, err ? nullptr : store.get(), out);
}

}  // namespace

std::string escapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::string CheckFinding::line() const {
  // There is no default label, so a compiler can warn when a new level lacks its prefix. The
  // return after the switch serves only a value outside the enumerators.
  switch (level) {
    case Level::kOk: return "ok: " + text;
    case Level::kWarning: return "warning: " + text;
    case Level::kError: return "error: " + text;
  }
  return text;
}

std::string questionCategoryWarning(std::string_view question, std::size_t pictures,
                                    bool othersHeld) {
  if (pictures > 0) return "";
  return "the question's category \"" + std::string(question) + "\" holds no picture: " +
         (othersHeld ? "captchas never ask it"
                     : "every captcha's right answer is to select nothing");
}

std::size_t questionPictures(const Dataset& d, const std::string& question) {
  auto found = d.entries.find(question);
  return found == d.entries.end() ? 0 : found->second.size();
}

std::vector<CheckFinding> checkConfiguration(std::chrono::milliseconds databaseWait) {
  std::vector<CheckFinding> out;
  MongoConfig mongo;
  ServerConfig server;
  Settings settings;
  checkMongoFile(mongo, out);
  checkServerFile(server, settings, out);
  checkImages(server, settings, out);
  checkAudit(server, settings, out);
  checkDatabase(mongo, settings, databaseWait, out);
  return out;
}

int runConfigurationCheck() {
  std::vector<CheckFinding> findings = checkConfiguration();
  int errors = 0, warnings = 0;
  for (const CheckFinding& f : findings) {
    const std::string line = escapeControlBytes(f.line()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    errors += f.level == Level::kError;
    warnings += f.level == Level::kWarning;
  }
  std::printf("%s: %d errors, %d warnings\n",
              errors == 0 ? "configuration ok" : "configuration has errors", errors, warnings);
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}

}  // namespace tessaly
