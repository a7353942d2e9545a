// The site table: which secrets open a site, which pages may ask under its key, its stored form.
#include "captcha/site_table.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captcha/site_directory.h"
#include "support/memory_store.h"

namespace tessaly {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

Site siteWith(const std::string& current, const std::string& previous, std::int64_t until) {
  Site s;
  s.key = "key-a";
  s.secretHash = secretHash(current);
  if (!previous.empty()) s.previousHash = secretHash(previous);
  s.previousUntil = until;
  return s;
}

TEST(SiteTable, ASiteOpensToItsSecretAndToItsPreviousOneOnlyWithinTheGrace) {
  struct Case {
    const char* what;
    Site site;
    std::string given;
    bool opens;
  };
  const Case cases[] = {
      {"the current secret", siteWith("new-secret", "old-secret", kNow + 60), "new-secret", true},
      {"the previous secret in its grace", siteWith("new-secret", "old-secret", kNow + 60),
       "old-secret", true},
      {"the previous secret at the grace's end", siteWith("new-secret", "old-secret", kNow),
       "old-secret", false},
      {"the previous secret after the grace", siteWith("new-secret", "old-secret", kNow - 1),
       "old-secret", false},
      {"a wrong secret", siteWith("new-secret", "old-secret", kNow + 60), "new-secreT", false},
      {"a prefix of the secret", siteWith("new-secret", "", 0), "new-secre", false},
      {"an empty secret, with no previous one", siteWith("new-secret", "", kNow + 60), "", false},
      {"the hash itself given as the secret", siteWith("new-secret", "", 0),
       secretHash("new-secret"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(secretOpens(c.site, c.given, kNow), c.opens);
  }
}

TEST(SiteTable, FindsASiteByKeyOnlyAndASecretAmongAllSites) {
  Site a = siteWith("secret-a", "", 0);
  Site b = siteWith("secret-b", "secret-b-old", kNow + 10);
  b.key = "key-b";
  const SiteTable table({a, b});
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.find("key-b"), nullptr);
  EXPECT_TRUE(secretOpens(*table.find("key-b"), "secret-b-old", kNow));
  EXPECT_EQ(table.find("key-c"), nullptr) << "an unknown key";
  EXPECT_EQ(table.find("KEY-A"), nullptr) << "keys are compared exactly";
  EXPECT_TRUE(table.anyOpens("secret-a", kNow));
  EXPECT_TRUE(table.anyOpens("secret-b-old", kNow));
  EXPECT_FALSE(table.anyOpens("secret-b-old", kNow + 10));
  EXPECT_FALSE(table.anyOpens("secret-c", kNow));
}

TEST(SiteTable, APageIsTheSitesByHostNameOrByWholeOrigin) {
  Site s;
  s.hosts = {"shop.example", "https://pay.example", "http://dev.example:8080"};
  struct Case {
    const char* page;
    bool allowed;
  };
  const Case cases[] = {
      {"https://shop.example", true},
      {"http://shop.example:8443", true},  // a host name allows every scheme and port
      {"https://SHOP.Example/cart?x=1", true},
      {"https://shop.example.evil.example", false},
      {"https://evilshop.example", false},
      {"https://sub.shop.example", false},
      {"https://pay.example", true},
      {"https://pay.example:443/checkout", true},  // the default port of https
      {"https://pay.example:8443", false},
      {"http://pay.example", false},
      {"http://dev.example:8080/", true},
      {"http://dev.example", false},
      {"https://dev.example:8080", false},
      {"shop.example", false},  // no scheme: not a page's address
      {"https://user@shop.example", false},
      // Pages that name the shop where a browser's host is another's.
      {"https://shop.example@evil.example", false},
      {"https://shop.example:443@evil.example/", false},
      {"https://evil.example\\@shop.example", false},
      {"https://evil.example/?next=https://shop.example", false},
      {"https://evil.example#@shop.example", false},
      {"https://evil.example:443.shop.example", false},
      {"https://shop.example%2eevil.example", false},
      {"https://shop.example#@evil.example", true},  // the host is the shop's, the rest a fragment
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(pageAllowed(s, c.page), c.allowed);
  }
}

TEST(SiteTable, HostEntriesAreKeptLowerCasedWithoutTheirDefaultPortAndOthersRefused) {
  struct Case {
    const char* entry;
    const char* kept;  // nullptr: refused
  };
  const Case cases[] = {
      {"Shop.Example", "shop.example"},
      {"HTTPS://Pay.Example:443", "https://pay.example"},
      {"https://pay.example/", "https://pay.example"},
      {"http://dev.example:8080", "http://dev.example:8080"},
      {"https://pay.example/checkout", nullptr},
      {"shop.example:8080", nullptr},
      {"https://", nullptr},
      {"", nullptr},
      {"shop example", nullptr},
      {"https://user@shop.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::optional<std::string> kept = normalHost(c.entry);
    if (c.kept == nullptr) {
      EXPECT_FALSE(kept.has_value()) << *kept;
    } else {
      EXPECT_EQ(kept.value_or("(refused)"), c.kept);
    }
  }
}

TEST(SiteTable, ASiteComesBackFromItsStoredFormWhichHoldsNoSecret) {
  Site s = siteWith("the-secret", "the-old-secret", kNow + 5);
  s.hosts = {"shop.example"};
  s.created = kNow - 100;
  const Document doc = siteDocument(s);
  for (const auto& [key, value] : doc.elements) {
    SCOPED_TRACE(key);
    EXPECT_EQ(value.text.find("secret"), std::string::npos) << "a secret stored in the clear";
  }
  Site back;
  ASSERT_FALSE(siteFromDocument(doc, back));
  EXPECT_EQ(back.key, s.key);
  EXPECT_EQ(back.hosts, s.hosts);
  EXPECT_EQ(back.created, s.created);
  EXPECT_TRUE(secretOpens(back, "the-old-secret", kNow));
  Document noHash = doc;
  std::erase_if(noHash.elements, [](const auto& e) { return e.first == "secretHash"; });
  EXPECT_TRUE(siteFromDocument(noHash, back)) << "a site without a secret would open to none";
}

TEST(SiteTable, KeysAndSecretsAreUrlSafeLongAndEachNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key, secret;
    ASSERT_FALSE(newSiteKey(key));
    ASSERT_FALSE(newSiteSecret(secret));
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(secret.size(), 43u);
    for (const std::string& t : {key, secret}) {
      EXPECT_EQ(
          t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
          std::string::npos)
          << t;
      EXPECT_TRUE(seen.insert(t).second) << "drawn twice: " << t;
    }
  }
}

Site numbered(int i) {
  Site s = siteWith("secret-" + std::to_string(i), "", 0);
  s.key = "key-" + std::to_string(i);
  s.hosts = {"site" + std::to_string(i) + ".example"};
  return s;
}

// Sites added while the directory reads them again: every reader holds a
// whole reading, readings only grow as sites are added, and a store that
// fails leaves the reading in use.
TEST(SiteDirectory, ConcurrentReadersSeeWholeReadingsAndAFailedReadingKeepsTheLast) {
  MemoryStore store;
  SiteDirectory sites(store, std::chrono::milliseconds(1));
  ASSERT_FALSE(sites.readNow());
  EXPECT_EQ(sites.current()->size(), 0u);
  sites.start();
  constexpr int kSites = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0}, shrunk{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      while (!done.load()) {
        const std::shared_ptr<const SiteTable> table = sites.current();
        if (table->size() < last) ++shrunk;
        last = table->size();
        // A site in a reading is there whole, its secret with it.
        for (int i = 0; i < static_cast<int>(table->size()); ++i) {
          const Site* s = table->find("key-" + std::to_string(i));
          if (s == nullptr || !secretOpens(*s, "secret-" + std::to_string(i), kNow)) ++torn;
        }
      }
    });
  }
  for (int i = 0; i < kSites; ++i) {
    Document stored;
    ASSERT_FALSE(store.insertOnce(kSitesCollection, "key-" + std::to_string(i),
                                  siteDocument(numbered(i)), stored));
    if (i % 50 == 0) sites.requestNow();
  }
  ASSERT_FALSE(sites.readNow());
  EXPECT_EQ(sites.current()->size(), static_cast<std::size_t>(kSites));
  store.failWith(Error::Of("store away"));
  EXPECT_TRUE(sites.readNow());
  EXPECT_EQ(sites.current()->size(), static_cast<std::size_t>(kSites)) << "the last reading stays";
  done = true;
  for (std::thread& t : readers) t.join();
  sites.stop();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(shrunk.load(), 0);
}

}  // namespace
}  // namespace tessaly
