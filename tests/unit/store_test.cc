// The captcha store against the real test database server.
#include "store/store.h"

#include <gtest/gtest.h>

#include "store/mongo_store.h"
#include "support/capture.h"
#include "support/find_record.h"
#include "support/store_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using testing::Element;
using testing::elementsOf;
using testing::listOf;
using testing::textOf;

// Writes records through the typed helpers and reads them back both as raw BSON and through
// findRecord, then checks how a connection chooses its database and reports failure. The Store
// tests use the connection that the fixture holds in store_, and this class adds nothing to it but
// a suite name. The StoreConnect tests open their own connections, one against the test server and
// one against addresses that must fail.
class Store : public testing::StoreTest {};

TEST_F(Store, RecordsAreStoredWithTheirKeysInOrderAndTheirTypes) {
  ASSERT_FALSE(insertRecord(captchaCollection, Captcha{"c1", {"a.png", "b.png"}, "leopard", ""}));
  ASSERT_FALSE(insertRecord(captchaSolCollection, CaptchaSol{"c1", {}, {}, "", ""}));
  ASSERT_FALSE(insertRecord(imgFakePathCollection, ImgFakePath{"c1", "cat/x.jpg", "f.png"}));

  // Read by literal name rather than through captchaCollection, so that a changed collection name
  // fails here instead of leaving stored records behind unnoticed.
  auto captchas = documents("captchas");
  ASSERT_EQ(captchas.size(), 1u);
  // The comparison is of whole ordered lists, so a key that is added, missing, moved or of another
  // type fails it.
  EXPECT_EQ(elementsOf(*captchas[0]), (std::vector<Element>{{"_id", BSON_TYPE_OID},
                                                            {"id", BSON_TYPE_UTF8},
                                                            {"imgs", BSON_TYPE_ARRAY},
                                                            {"question", BSON_TYPE_UTF8},
                                                            {"date", BSON_TYPE_UTF8}}));
  EXPECT_EQ(listOf(*captchas[0], "imgs"), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(textOf(*captchas[0], "date"), "");

  // Empty lists are empty arrays and empty texts empty strings, never left out.
  auto sols = documents("captchassolutions");
  ASSERT_EQ(sols.size(), 1u);
  EXPECT_EQ(elementsOf(*sols[0]), (std::vector<Element>{{"_id", BSON_TYPE_OID},
                                                        {"id", BSON_TYPE_UTF8},
                                                        {"imgs", BSON_TYPE_ARRAY},
                                                        {"imgssolution", BSON_TYPE_ARRAY},
                                                        {"question", BSON_TYPE_UTF8},
                                                        {"date", BSON_TYPE_UTF8}}));
  EXPECT_TRUE(listOf(*sols[0], "imgssolution").empty());

  auto fakes = documents("imgfakepath");
  ASSERT_EQ(fakes.size(), 1u);
  EXPECT_EQ(elementsOf(*fakes[0]), (std::vector<Element>{{"_id", BSON_TYPE_OID},
                                                         {"captchaid", BSON_TYPE_UTF8},
                                                         {"real", BSON_TYPE_UTF8},
                                                         {"fake", BSON_TYPE_UTF8}}));
}

TEST_F(Store, FindByKeyReadsTheRecordBackOrSaysNotFound) {
  ASSERT_FALSE(
      insertRecord(captchaSolCollection,
                   CaptchaSol{"id-1", {"a.jpg", "b.jpg"}, {"leopard", "cat"}, "leopard", ""}));
  ASSERT_FALSE(insertRecord(imgFakePathCollection, ImgFakePath{"id-1", "cat/b.jpg", "n1.png"}));

  CaptchaSol sol;
  ASSERT_FALSE(findRecord(captchaSolCollection, "id", "id-1", sol));
  EXPECT_EQ(sol.Imgs, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(sol.ImgsSolution, (std::vector<std::string>{"leopard", "cat"}));
  EXPECT_EQ(sol.Question, "leopard");

  ImgFakePath fake;
  // Looks up by a key other than the identifier, so the key name passed in must really be the one
  // matched.
  ASSERT_FALSE(findRecord(imgFakePathCollection, "fake", "n1.png", fake));
  EXPECT_EQ(fake.Real, "cat/b.jpg");
  EXPECT_EQ(fake.CaptchaId, "id-1");

  // Matching is exact: no prefix, no other case, no other key.
  for (const char* value : {"never-handed-out.png", "N1.png", "n1", ""}) {
    SCOPED_TRACE(value);
    // Made anew for each value, so the last check shows that a failed look-up leaves the record's
    // field empty.
    ImgFakePath none;
    Error err = findRecord(imgFakePathCollection, "fake", value, none);
    EXPECT_TRUE(err.notFound());
    EXPECT_EQ(err.text(), "not found");
    EXPECT_EQ(none.Real, "");
  }
  // Runs on collections that already hold records, so the indexes must be buildable over existing
  // data too.
  EXPECT_FALSE(ensureIndexes(*store_));
  EXPECT_FALSE(ensureIndexes(*store_)) << "a second run must be harmless";
}

TEST(StoreConnect, TheDatabaseComesFromDatabaseOrElseFromTheAddress) {
  TESSALY_REQUIRE_MONGO();
  const std::string addr = testing::testMongoAddress();
  struct Case {
    std::string ip, database, want;
  };
  // The separate database setting wins over a name after the slash, and "test" is the fallback. A
  // bare trailing slash counts as no name.
  const Case cases[] = {
      {addr, "", "test"},
      {addr + "/fromaddress", "", "fromaddress"},
      {addr + "/fromaddress", "chosen", "chosen"},
      {addr + "/", "", "test"},
  };
  // A failed ASSERT returns only from this lambda. That keeps a null store from being dereferenced
  // and still lets the remaining rows run.
  auto check = [](const Case& c) {
    std::unique_ptr<MongoStore> store;
    ASSERT_FALSE(MongoStore::connect(MongoConfig{c.ip, c.database}, MongoTimeouts{}, store));
    EXPECT_EQ(store->database(), c.want);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.database);
    check(c);
  }
}

TEST(StoreConnect, FailuresNameTheCauseAndNeverThePassword) {
  const std::string port = std::to_string(testing::freePort());
  struct Case {
    std::string ip, want;
  };
  // "%40" is an encoded "@", so the password reads "s3cr@t" once decoded; the checks search for
  // "s3cr", which occurs in both forms. The rows cover a server that does not answer, an unknown
  // option, a malformed address and an empty one.
  const Case cases[] = {
      {"127.0.0.1:" + port, "no reachable servers"},
      {"admin:s3cr%40t@127.0.0.1:" + port, "no reachable servers"},
      {"admin:s3cr%40t@127.0.0.1:" + port + "/db?notAnOption=1&authSource=x",
       "no reachable servers"},
      {"admin:s3cr%40t@@host:99999", ""},
      {"", ""},
  };
  // Created before the first connection, so that it collects what all rows log; it is searched
  // once at the end.
  testing::LogCapture log;
  auto check = [](const Case& c) {
    std::unique_ptr<MongoStore> store;
    // Shortens the wait for a first answer, so that the unreachable addresses fail quickly.
    MongoTimeouts quick{.firstAnswer = std::chrono::milliseconds(300)};
    Error err = MongoStore::connect(MongoConfig{c.ip, ""}, quick, store);
    ASSERT_TRUE(err);
    // An empty `want` leaves the wording open: the error must still have a text, and one without
    // the password.
    if (!c.want.empty()) {
      EXPECT_EQ(err.text(), c.want);
    }
    EXPECT_FALSE(err.text().empty());
    EXPECT_EQ(err.text().find("s3cr"), std::string::npos) << err.text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    check(c);
  }
  EXPECT_EQ(log.text().find("s3cr"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tessaly
