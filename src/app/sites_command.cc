// The sites command: parsing its command line and making its one change to the store.
#include "app/sites_command.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include "app/config.h"
#include "base/error.h"
#include "captcha/options.h"
#include "captcha/site_table.h"
#include "store/mongo_store.h"

namespace tessaly {
namespace {

// Parses a command line, connects to the database it points at and makes one add, list, rotate or
// remove on the sites collection. The whole line is checked before a config file is read or a
// connection opened, so a malformed one touches nothing. The handlers share no state but the store
// and the parsed line, and their return value becomes the exit code. A new secret is printed only
// after the store has taken its hash, and its plain text is wiped afterwards.
constexpr const char* kUsage =
    "usage: tessaly-sites [--config DIR] add --host HOST [--host HOST ...]\n"
    "       tessaly-sites [--config DIR] list\n"
    "       tessaly-sites [--config DIR] rotate SITEKEY [--grace 24h]\n"
    "       tessaly-sites [--config DIR] remove SITEKEY\n";

// The grace a rotated secret keeps working for unless told otherwise.
constexpr std::int64_t kDefaultGraceSeconds = 24 * 3600;

// Returns the exit code, so that a caller can print and leave in one statement; 2 tells a bad
// command line from a command that failed, which gives 1.
int usage(std::string_view why) {
  std::cerr << "tessaly-sites: " << why << "\n" << kUsage;
  return 2;
}

int failed(std::string_view why) {
  std::cerr << "tessaly-sites: " << why << "\n";
  return 1;
}

// Wall-clock time rather than a steady clock, because the values are stored and compared by later
// runs.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Epoch seconds as "2027-01-04T02:42:30Z".
std::string isoTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r gives null when the year does not fit its field; the listing then shows a dash
  // instead of failing.
  if (gmtime_r(&t, &parts) == nullptr) return "-";
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text.data(), n);
}

// Filled by parse: key is set only for rotate and remove, and hosts stays empty for all but add.
struct CommandLine {
  std::string config = ".";
  std::string command;
  std::string key;
  std::vector<std::string> hosts;
  std::int64_t graceSeconds = kDefaultGraceSeconds;
};

// A grace as --grace gives it: a duration written as lifetimes are
// ("24h", "90m", "1h30m"), or one of zero parts ("0", "0h") for none.
std::optional<std::int64_t> parseGrace(const std::string& text) {
  if (text == "0") return 0;
  if (std::optional<std::int64_t> g = parseLifetime(text)) return g;
  // parseLifetime takes no zero; the same text with its zeros as ones tells its shape.
  std::string ones = text;
  // "0h" becomes "1h", which parses, so the grace is 0; "0x" becomes "1x", which does not, so the
  // text is refused.
  for (char& c : ones) c = c == '0' ? '1' : c;
  if (text.find_first_of("123456789") == std::string::npos && parseLifetime(ones)) return 0;
  return std::nullopt;
}

// Reads the command line; the error names what is wrong with it.
Error parse(const std::vector<std::string>& args, CommandLine& out) {
  // Words are gathered apart from options, so options may stand before or after the command:
  // "--grace 0 rotate KEY" equals "rotate KEY --grace 0".
  std::vector<std::string> words;
  bool graced = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool valued = a == "--config" || a == "--host" || a == "--grace";
    if (!valued) {
      if (a.starts_with("--")) return Error::Of("unknown option " + a);
      words.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) return Error::Of(a + " needs a value");
    // Steps over the value so that the loop does not read it again as a word. A repeated --host
    // adds a host, while a repeated --config or --grace replaces the earlier value.
    const std::string& v = args[++i];
    if (a == "--config") out.config = v;
    if (a == "--host") out.hosts.push_back(v);
    if (a == "--grace") {
      std::optional<std::int64_t> grace = parseGrace(v);
      if (!grace) return Error::Of("--grace \"" + v + "\" is not a duration such as 24h or 90m");
      out.graceSeconds = *grace;
      graced = true;
    }
  }
  if (words.empty()) return Error::Of("no command");
  out.command = words[0];
  const bool keyed = out.command == "rotate" || out.command == "remove";
  if (out.command != "add" && out.command != "list" && !keyed) {
    return Error::Of("unknown command " + out.command);
  }
  if (keyed) {
    if (words.size() != 2) return Error::Of(out.command + " takes one site key");
    out.key = words[1];
  } else if (words.size() != 1) {
    return Error::Of(out.command + " takes no further words");
  }
  if (out.command != "add" && !out.hosts.empty()) return Error::Of("--host is for add");
  // graced is needed because graceSeconds alone cannot tell an explicit "--grace 24h" from the
  // default of 86400.
  if (out.command != "rotate" && graced) return Error::Of("--grace is for rotate");
  if (out.command == "add" && out.hosts.empty()) return Error::Of("add needs at least one --host");
  for (std::string& h : out.hosts) {
    std::optional<std::string> host = normalHost(h);
    if (!host) {
      return Error::Of("\"" + h + "\" is neither a host name (shop.example) nor an origin " +
                       "(https://shop.example:8443)");
    }
    // The normalised form replaces the typed one, so add stores hosts without checking them again.
    h = *host;
  }
  return Error();
}

int add(Store& store, const CommandLine& cl) {
  Site site;
  site.hosts = cl.hosts;  // each one read and normalised with the command line
  std::string secret;
  if (Error err = newSiteKey(site.key)) return failed(err.text());
  if (Error err = newSiteSecret(secret)) return failed(err.text());
  site.secretHash = secretHash(secret);
  site.created = nowSeconds();
  Document stored;
  Error err = store.insertOnce(kSitesCollection, site.key, siteDocument(site), stored);
  Site back;
  // Success needs more than a store without error: the document handed back must read as a site
  // and carry this secret's hash, or the secret printed would not match what is stored.
  if (err || siteFromDocument(stored, back) || back.secretHash != site.secretHash) {
    wipeSecret(secret);
    return failed("the site could not be stored" + (err ? ": " + err.text() : std::string()));
  }
  std::cout << "sitekey: " << site.key << "\nsecret: " << secret
            << "\n(the secret is shown this once; the service keeps only its hash)\n";
  wipeSecret(secret);
  return 0;
}

int list(Store& store) {
  std::vector<Site> sites;
  if (Error err = readSites(store, sites)) return failed(err.text());
  // Taken once, so that all rows are judged against the same moment.
  const std::int64_t now = nowSeconds();
  for (const Site& s : sites) {
    std::string hosts;
    for (const std::string& h : s.hosts) hosts += (hosts.empty() ? "" : ",") + h;
    std::cout << s.key << "  created " << isoTime(s.created) << "  hosts "
              << (hosts.empty() ? "-" : hosts);
    // A previous secret whose time has come is left out, even if its hash is still in the
    // document.
    if (!s.previousHash.empty() && now < s.previousUntil) {
      std::cout << "  previous secret until " << isoTime(s.previousUntil);
    }
    std::cout << "\n";
  }
  return 0;
}

int rotate(Store& store, const CommandLine& cl) {
  const std::int64_t grace = cl.graceSeconds;
  Document doc;
  if (Error err = store.findOne(kSitesCollection, "_id", cl.key, doc)) {
    return failed(err.notFound() ? "unknown site key " + cl.key : err.text());
  }
  Site site;
  if (Error err = siteFromDocument(doc, site)) return failed(err.text());
  std::string secret;
  if (Error err = newSiteSecret(secret)) return failed(err.text());
  // Must run before secretHash is overwritten, or the new hash would be kept as the previous one.
  // Only one earlier hash is held: rotating twice within a grace drops the oldest secret at once.
  site.previousHash = grace > 0 ? site.secretHash : std::string();
  // With a grace of 90m at second 1000, this is 1000 + 5400 = 6400; with none, both previous
  // fields are cleared.
  site.previousUntil = grace > 0 ? nowSeconds() + grace : 0;
  site.secretHash = secretHash(secret);
  // The whole document is replaced, with hosts and creation time carried over from the read above.
  // The site may have been removed since that read, hence the second not-found answer.
  if (Error err = store.replaceOne(kSitesCollection, site.key, siteDocument(site))) {
    wipeSecret(secret);
    return failed(err.notFound() ? "unknown site key " + cl.key : err.text());
  }
  std::cout << "secret: " << secret << "\n";
  if (grace > 0) {
    std::cout << "the previous secret works until " << isoTime(site.previousUntil) << "\n";
  } else {
    std::cout << "the previous secret works no more\n";
  }
  wipeSecret(secret);
  return 0;
}

int remove(Store& store, const CommandLine& cl) {
  std::size_t removed = 0;
  if (Error err = store.deleteEach(kSitesCollection, "_id", {cl.key}, removed)) {
    return failed(err.text());
  }
  // Deleting nothing is no store error, so the count is what reveals an unknown key.
  if (removed == 0) return failed("unknown site key " + cl.key);
  std::cout << "removed " << cl.key << "\n";
  return 0;
}

}  // namespace

int runSitesCommand(const std::vector<std::string>& args) {
  CommandLine cl;
  if (Error bad = parse(args, cl)) return usage(bad.text());
  const MongoConfig config = readMongodbConfig(cl.config + "/mongodbConfig.json");
  if (config.Ip.empty()) return failed(cl.config + "/mongodbConfig.json names no database");
  std::unique_ptr<MongoStore> store;
  // A command waits a few seconds for the database, not the service's ten.
  const MongoTimeouts timeouts{.firstAnswer = std::chrono::seconds(5), .poolSize = 2};
  if (Error err = MongoStore::connect(config, timeouts, store)) {
    return failed("database: " + err.text());
  }
  if (cl.command == "add") return add(*store, cl);
  if (cl.command == "list") return list(*store);
  if (cl.command == "rotate") return rotate(*store, cl);
  // Only remove is left here, since parse refuses any command but the four.
  return remove(*store, cl);
}

}  // namespace tessaly
