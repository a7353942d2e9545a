// Site keys and secrets: drawing them, hashing and comparing secrets, matching pages, storing.
#include "captcha/site_table.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <utility>

#include "base/log.h"
#include "base/system_random.h"

namespace tessaly {
namespace {

// Turns stored documents into sites that can be looked up by key, and answers whether a secret or
// a page belongs to one. readSites passes each document through siteFromDocument, and SiteTable
// indexes sites by key; siteDocument writes the same fields back. A secret is compared only as its
// SHA-256 text, made by secretHash and judged by hashOpens. normalHost and pageAllowed share
// parsePlace, so entries and page addresses follow the same rules for case and ports.
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `size` random bytes as URL-safe base64 without padding.
Error randomUrlSafe(std::size_t size, std::string& out) {
  std::vector<std::uint8_t> bytes(size);
  if (Error err = fillSystemRandom(bytes.data(), bytes.size())) return err;
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::uint8_t b : bytes) {
    // Bits already written out stay above `held` and are masked off by `& 63` or shifted out of
    // the top, so `bits` needs no clearing.
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kUrlSafe[(bits >> held) & 63];
    }
  }
  // 18 bytes are 144 bits, 24 characters with none left over; 32 bytes are 256 bits, 42 characters
  // and 4 bits, which are shifted left by 2 to make the 43rd.
  if (held > 0) text += kUrlSafe[(bits << (6 - held)) & 63];
  // The bytes spell out the secret, and a plain fill just before they are freed could be optimised
  // away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  out = std::move(text);
  return Error();
}

// ASCII only, whatever the locale; other bytes pass unchanged and are then refused by the callers'
// checks.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// A page's or an entry's parts; scheme and port empty for a bare host name.
struct Place {
  std::string scheme;
  std::string host;
  std::string port;
};

// Empty for other schemes, so two such origins without a port still compare equal.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

// "scheme://host[:port][/...]" or, with `bareAllowed`, "host"; lower-cased,
// the port given or the scheme's default. Nothing for anything else.
std::optional<Place> parsePlace(std::string_view text, bool bareAllowed, bool pathAllowed) {
  Place p;
  std::string_view rest = text;
  if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
    if (sep == 0) return std::nullopt;
    for (char c : text.substr(0, sep)) {
      const char l = lower(c);
      if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' || l == '-' || l == '.')) {
        return std::nullopt;
      }
      p.scheme += l;
    }
    rest = text.substr(sep + 3);
  } else if (!bareAllowed) {
    return std::nullopt;
  }
  // Cut before the colon is looked for, so that one in a path or query is not taken for a port.
  const std::size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) {
    // An entry names a host or an origin, never a page within one.
    if (!pathAllowed && !(end + 1 == rest.size() && rest[end] == '/')) return std::nullopt;
    rest = rest.substr(0, end);
  }
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = rest;
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    // Ports stay text and are compared as text: "0443" does not equal "443".
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    p.port = std::string(port);
  }
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (char c : host) {
    const char l = lower(c);
    if (!hostByte(l)) return std::nullopt;
    p.host += l;
  }
  if (p.scheme.empty()) {
    if (!p.port.empty()) return std::nullopt;  // a port says little without its scheme
    return p;
  }
  if (p.port.empty()) p.port = defaultPort(p.scheme);
  return p;
}

std::string textOf(const Document& doc, std::string_view key) {
  const Value* v = doc.find(key);
  return v != nullptr && v->kind == Value::Kind::kText ? v->text : std::string();
}

// The whole text must be a number: "12x", an overflow or a missing element gives 0, which as
// previousUntil leaves the previous hash already expired.
std::int64_t secondsOf(const Document& doc, std::string_view key) {
  const std::string text = textOf(doc, key);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// Whether `given`, a secret's hash, is the site's current one, or its
// previous one before previousUntil.
bool hashOpens(const Site& site, const std::string& given, std::int64_t now) {
  const auto same = [&given](const std::string& stored) {
    // An empty `given` comes from a failed digest and would otherwise equal the empty previousHash
    // of a site that has none. The sizes are checked first because CRYPTO_memcmp reads the same
    // length from both.
    return stored.size() == given.size() && !given.empty() &&
           CRYPTO_memcmp(stored.data(), given.data(), given.size()) == 0;
  };
  // Both are compared, so that the time taken says nothing of which matched.
  const bool current = same(site.secretHash);
  // The comparison stands before the time check so that `&&` cannot skip it. At previousUntil
  // itself the old secret no longer opens.
  const bool previous = same(site.previousHash) && now < site.previousUntil;
  return current || previous;
}

}  // namespace

std::string secretHash(std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(secret.data(), secret.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Error newSiteKey(std::string& out) { return randomUrlSafe(18, out); }
Error newSiteSecret(std::string& out) { return randomUrlSafe(32, out); }

bool secretOpens(const Site& site, std::string_view secret, std::int64_t now) {
  if (secret.empty()) return false;
  return hashOpens(site, secretHash(secret), now);
}

std::optional<std::string> normalHost(std::string_view entry) {
  std::optional<Place> p = parsePlace(entry, /*bareAllowed=*/true, /*pathAllowed=*/false);
  if (!p) return std::nullopt;
  if (p->scheme.empty()) return p->host;
  std::string out = p->scheme + "://" + p->host;
  if (p->port != defaultPort(p->scheme)) out += ":" + p->port;
  return out;
}

bool pageAllowed(const Site& site, std::string_view url) {
  std::optional<Place> page = parsePlace(url, /*bareAllowed=*/false, /*pathAllowed=*/true);
  if (!page) return false;
  for (const std::string& entry : site.hosts) {
    std::optional<Place> allowed = parsePlace(entry, /*bareAllowed=*/true, /*pathAllowed=*/false);
    if (!allowed || allowed->host != page->host) continue;
    if (allowed->scheme.empty()) return true;
    if (allowed->scheme == page->scheme && allowed->port == page->port) return true;
  }
  return false;
}

Document siteDocument(const Site& site) {
  Document doc;
  doc.elements.emplace_back("sitekey", Value::Text(site.key));
  doc.elements.emplace_back("secretHash", Value::Text(site.secretHash));
  doc.elements.emplace_back("previousHash", Value::Text(site.previousHash));
  // Written as decimal text because secondsOf reads only text elements.
  doc.elements.emplace_back("previousUntil", Value::Text(std::to_string(site.previousUntil)));
  doc.elements.emplace_back("hosts", Value::List(site.hosts));
  doc.elements.emplace_back("created", Value::Text(std::to_string(site.created)));
  return doc;
}

Error siteFromDocument(const Document& doc, Site& out) {
  // Filled aside, so `out` is untouched when the document is refused.
  Site site;
  site.key = textOf(doc, "sitekey");
  site.secretHash = textOf(doc, "secretHash");
  if (site.key.empty() || site.secretHash.size() != 64) {
    return Error::Of("stored site: no key or secret hash");
  }
  site.previousHash = textOf(doc, "previousHash");
  site.previousUntil = secondsOf(doc, "previousUntil");
  if (const Value* hosts = doc.find("hosts");
      hosts != nullptr && hosts->kind == Value::Kind::kList) {
    site.hosts = hosts->list;
  }
  site.created = secondsOf(doc, "created");
  out = std::move(site);
  return Error();
}

SiteTable::SiteTable(std::vector<Site> sites) {
  for (Site& s : sites) {
    // Copied first, since the site holding the key is moved in the same call. Of two sites with
    // one key, the later wins.
    std::string key = s.key;
    byKey_.insert_or_assign(std::move(key), std::move(s));
  }
}

// The pointer is into the table, so a caller must keep the table alive while using it.
const Site* SiteTable::find(std::string_view key) const {
  const auto it = byKey_.find(std::string(key));
  return it == byKey_.end() ? nullptr : &it->second;
}

bool SiteTable::anyOpens(std::string_view secret, std::int64_t now) const {
  if (secret.empty()) return false;
  // Hashed once: a secret sent to /siteverify costs one hash, however many sites there are.
  const std::string given = secretHash(secret);
  bool any = false;
  // hashOpens stands left of `||` so that it runs for every site, even after a match.
  for (const auto& [key, site] : byKey_) any = hashOpens(site, given, now) || any;
  return any;
}

Error readSites(Store& store, std::vector<Site>& out) {
  std::vector<Document> docs;
  // A failed read returns before `out` is touched, so it can't pass for an empty collection.
  if (Error err = store.findAll(kSitesCollection, docs)) return err;
  std::vector<Site> sites;
  for (const Document& doc : docs) {
    Site site;
    if (Error bad = siteFromDocument(doc, site)) {
      logPrint("sites: " + bad.text() + ": skipped");
      continue;
    }
    sites.push_back(std::move(site));
  }
  out = std::move(sites);
  return Error();
}

}  // namespace tessaly
