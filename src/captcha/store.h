// The captcha store: the database client, the three collections and their records.
#ifndef TESSALY_CAPTCHA_STORE_H_
#define TESSALY_CAPTCHA_STORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "adapters/mongo.h"
#include "app/config.h"
#include "app/error.h"
#include "captcha/records.h"

namespace tessaly {

// A collection of the one database client.
struct Collection {
  MongoClient* client = nullptr;
  std::string database;
  std::string name;
  std::string fullName() const { return database + "." + name; }
};

extern Collection captchaCollection;     // "captchas"
extern Collection captchaSolCollection;  // "captchassolutions"
extern Collection imgFakePathCollection; // "imgfakepath"

// Connects to "mongodb://" + config.Ip. On failure writes "panic: " and the
// error's text to standard error and exits with status 2.
MongoClient* getSession(const MongoConfig& config);

// Connects as getSession does, returning the failure instead of exiting.
Error connectStore(const MongoConfig& config, const MongoTimeouts& timeouts,
                   std::unique_ptr<MongoClient>& out);

// The database of the collections: config.Database, or the client's default.
std::string chooseDatabase(const MongoConfig& config, const MongoClient& client);

// Binds captchaCollection, captchaSolCollection and imgFakePathCollection, in that order.
void bindCollections(MongoClient* client, const std::string& database);

// Makes sure the keys looked up by ("id", "fake") are indexed; idempotent.
Error ensureIndexes();

// Documents in the stored form: the record's fields in order, lower-case keys.
UniqueBson toDocument(const Captcha& r);
UniqueBson toDocument(const CaptchaSol& r);
UniqueBson toDocument(const ImgFakePath& r);
// Fill a record from a document by the same keys; other elements are skipped.
// An element of the wrong type leaves its field empty and is reported.
Error fromDocument(const bson_t& doc, CaptchaSol& r);
Error fromDocument(const bson_t& doc, ImgFakePath& r);
Error fromDocument(const bson_t& doc, Captcha& r);

// Stores one record as a new document; acknowledged.
template <typename Record>
Error insertRecord(const Collection& c, const Record& r) {
  return c.client->insertOne(c.database, c.name, *toDocument(r));
}

// Fills `r` from the first document whose `key` equals `value`; "not found"
// (and `r` untouched) when nothing matches.
template <typename Record>
Error findRecord(const Collection& c, std::string_view key, std::string_view value, Record& r) {
  UniqueBson doc;
  if (Error err = c.client->findOne(c.database, c.name, key, value, doc)) return err;
  return fromDocument(*doc, r);
}

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_STORE_H_
