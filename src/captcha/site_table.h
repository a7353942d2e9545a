// The sites that use the service: their public keys, hashed secrets and allowed pages.
#ifndef TESSALY_CAPTCHA_SITE_TABLE_H_
#define TESSALY_CAPTCHA_SITE_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "store/document.h"
#include "store/store.h"

namespace tessaly {

// The store collection of the sites, one document a site under its key.
inline constexpr std::string_view kSitesCollection = "sites";

// One site: the public key its pages name, the SHA-256 (hexadecimal) of
// its secret, and the pages allowed to ask for captchas under its key. A
// rotated secret's hash stays as `previousHash` until `previousUntil`
// (epoch seconds). No secret is ever kept, only its hash.
struct Site {
  std::string key;
  std::string secretHash;
  std::string previousHash;
  std::int64_t previousUntil = 0;
  // Host names ("shop.example": any scheme and port) or origins
  // ("https://shop.example:8443": that scheme, host and port), lower-cased.
  std::vector<std::string> hosts;
  std::int64_t created = 0;
};

// SHA-256 of `secret`, 64 lower-case hexadecimal digits.
std::string secretHash(std::string_view secret);

// A new site key: 24 URL-safe characters (18 random bytes), public.
Error newSiteKey(std::string& out);
// A new secret: 43 URL-safe characters (32 random bytes).
Error newSiteSecret(std::string& out);

// Whether `secret` is the site's current secret, or its previous one before
// previousUntil (at `now`, epoch seconds); the hashes are compared in
// constant time.
bool secretOpens(const Site& site, std::string_view secret, std::int64_t now);

// `entry` as a site keeps it: a host name or an origin, lower-cased, an
// origin's default port dropped; nothing when it is neither (a path, a
// byte no host name holds, an empty host).
std::optional<std::string> normalHost(std::string_view entry);

// Whether the page `url` (an Origin's or a Referer's value) is one of the
// site's: its host equals an entry's host name, or its scheme, host and
// port equal an entry's origin (ports by scheme when not given).
bool pageAllowed(const Site& site, std::string_view url);

// The stored form of a site and back; a document that lacks its key or
// secret hash is refused.
Document siteDocument(const Site& site);
Error siteFromDocument(const Document& doc, Site& out);

// A reading of the sites collection, for look-ups by key and by secret.
class SiteTable {
 public:
  SiteTable() = default;
  explicit SiteTable(std::vector<Site> sites);

  // The site under `key`, or nullptr.
  const Site* find(std::string_view key) const;
  std::size_t size() const { return byKey_.size(); }
  // Whether `secret` opens any of the sites (secretOpens).
  bool anyOpens(std::string_view secret, std::int64_t now) const;

 private:
  std::unordered_map<std::string, Site> byKey_;
};

// Every site in `store`; a document that is no site is skipped and logged.
Error readSites(Store& store, std::vector<Site>& out);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_SITE_TABLE_H_
