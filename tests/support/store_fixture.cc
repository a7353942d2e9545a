// A store on the test database server.
#include "support/store_fixture.h"

#include "store/store.h"
#include "support/test_env.h"

namespace tessaly::testing {

// Gives each store test a database of its own and looks at it from outside the store. SetUp
// connects the store under test and must run first, since documents() and insertRaw() reach the
// same database by the name it picks. Those two open a raw driver client per call, so what they
// read or plant does not pass through the store's own code. The free functions below turn a BSON
// document into plain values that a test can compare.
void StoreTest::SetUp() {
  // A skip returns from SetUp here, with store_ still null; the test body then does not run.
  TESSALY_REQUIRE_MONGO();
  database_ = uniqueDatabaseName("store");
  // A true Error means failure, and the fatal assertion returns before *store_ is dereferenced
  // below.
  ASSERT_FALSE(
      MongoStore::connect(MongoConfig{testMongoAddress(), database_}, MongoTimeouts{}, store_));
  CaptchaCollections on = captchaCollectionsOn(*store_);
  captchaCollection = on.captchas;
  captchaSolCollection = on.solutions;
  imgFakePathCollection = on.pictureNames;
}

std::vector<UniqueBson> StoreTest::documents(const std::string& collection) {
  std::string address = "mongodb://" + testMongoAddress();
  // Declared before the collection and cursor so that it is destroyed after them; both depend on a
  // live client.
  UniqueClient c(mongoc_client_new(address.c_str()));
  UniqueCollection coll(
      mongoc_client_get_collection(c.get(), database_.c_str(), collection.c_str()));
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  bson_t sort;
  // Builds {"sort": {"_id": 1}} in place: opts must not be appended to until the matching end
  // call.
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);  // server-made ids grow with each insert
  bson_append_document_end(&opts, &sort);
  UniqueCursor cursor(mongoc_collection_find_with_opts(coll.get(), &filter, &opts, nullptr));
  std::vector<UniqueBson> out;
  // The cursor owns the document and may reuse it on the next step, hence the copy.
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.emplace_back(bson_copy(doc));
  bson_destroy(&filter);
  bson_destroy(&opts);
  return out;
}

void StoreTest::insertRaw(const std::string& collection, const std::string& tag,
                          void (*appendId)(bson_t* doc, std::int64_t arg), std::int64_t arg) {
  std::string address = "mongodb://" + testMongoAddress();
  UniqueClient c(mongoc_client_new(address.c_str()));
  UniqueCollection coll(
      mongoc_client_get_collection(c.get(), database_.c_str(), collection.c_str()));
  bson_t doc = BSON_INITIALIZER;
  // Runs first so that "_id" leads the document. The driver makes an id itself only when none is
  // present.
  appendId(&doc, arg);
  BSON_APPEND_UTF8(&doc, "id", tag.c_str());
  bson_error_t err;
  EXPECT_TRUE(mongoc_collection_insert_one(coll.get(), &doc, nullptr, nullptr, &err))
      << err.message;
  bson_destroy(&doc);
}

std::vector<Element> elementsOf(const bson_t& doc) {
  std::vector<Element> out;
  bson_iter_t it;
  bson_iter_init(&it, &doc);
  while (bson_iter_next(&it)) out.push_back({bson_iter_key(&it), bson_iter_type(&it)});
  return out;
}

std::string textOf(const bson_t& doc, const char* key) {
  bson_iter_t it;
  // An absent key and a value of another type read the same, so a comparison fails with a visible
  // marker.
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "<missing>";
  return bson_iter_utf8(&it, nullptr);
}

std::vector<std::string> listOf(const bson_t& doc, const char* key) {
  std::vector<std::string> out;
  bson_iter_t it, child;
  // A BSON array iterates like a document with keys "0", "1" and so on. A missing or scalar value
  // gives an empty list.
  if (!bson_iter_init_find(&it, &doc, key) || !bson_iter_recurse(&it, &child)) return out;
  while (bson_iter_next(&child)) out.push_back(bson_iter_utf8(&child, nullptr));
  return out;
}

}  // namespace tessaly::testing
