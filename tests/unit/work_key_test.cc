// The proof-of-work key kept in the store: one key for every instance, whoever stores it first.
#include "captcha/work_key.h"

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captcha/proof_of_work.h"
#include "store/mongo_store.h"
#include "support/memory_store.h"
#include "support/store_fixture.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

// Supplies database_, store_ and documents(), so the connections opened in the test and the
// fixture's own store_ look at the same data.
class WorkKeyStore : public testing::StoreTest {};

TEST_F(WorkKeyStore, ConcurrentStartsOnOneStoreAllEndWithTheKeyOfTheOneThatStoredIt) {
  constexpr int kInstances = 8;
  // Each as an instance of its own, on a connection of its own.
  std::vector<std::unique_ptr<MongoStore>> stores(kInstances);
  for (auto& s : stores) {
    ASSERT_FALSE(MongoStore::connect(MongoConfig{testing::testMongoAddress(), database_}, {}, s));
  }
  std::vector<std::string> keys(kInstances);
  // Preset to a value that neither outcome expected below uses, so a call that never sets its
  // source is not counted as having drawn the key.
  std::vector<WorkKeySource> sources(kInstances, WorkKeySource::kConfigured);
  std::vector<Error> errors(kInstances);
  // Holds every thread until all eight have arrived, so the calls overlap instead of running one
  // after another. The count must equal the number of threads started, or the wait never ends.
  std::barrier start(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    // i is captured by value because the loop goes on changing it. The vectors are shared by
    // reference without a lock, since they are already at full size and each thread touches only
    // its own element.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = sharedWorkKey(*stores[i], keys[i], sources[i]);
    });
  }
  // Results may be read only after the joins. They also let the ASSERT below leave the test early
  // without destroying a thread that is still joinable.
  for (std::thread& t : threads) t.join();
  int drew = 0;
  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(errors[i]) << errors[i].text();
    EXPECT_EQ(keys[i], keys[0]);
    // The comparison adds 1 or 0: seven instances that read the key and one that stored it give 1.
    drew += sources[i] == WorkKeySource::kDrawnAndStored;
  }
  EXPECT_EQ(drew, 1) << "exactly one start stored its key";
  // Each byte is written as two lowercase hex digits, so the text is twice as long as the drawn
  // key.
  EXPECT_EQ(keys[0].size(), 2 * kDrawnWorkKeyBytes);
  EXPECT_EQ(keys[0].find_first_not_of("0123456789abcdef"), std::string::npos);

  // One document, under its own identifier.
  auto docs = documents(kServiceKeysCollection);
  // Stops the test here on a wrong count, since docs[0] is read next.
  ASSERT_EQ(docs.size(), 1u);
  // Compares names, types and order, so an additional field fails too.
  EXPECT_EQ(testing::elementsOf(*docs[0]),
            (std::vector<testing::Element>{
                {"_id", BSON_TYPE_UTF8}, {"name", BSON_TYPE_UTF8}, {"key", BSON_TYPE_UTF8}}));
  EXPECT_EQ(testing::textOf(*docs[0], "_id"), kWorkKeyId);
  EXPECT_EQ(testing::textOf(*docs[0], "name"), kWorkKeyId);
  EXPECT_EQ(testing::textOf(*docs[0], "key"), keys[0]);

  // A restart reads it again.
  std::string again;
  WorkKeySource source = WorkKeySource::kConfigured;
  ASSERT_FALSE(sharedWorkKey(*store_, again, source));
  EXPECT_EQ(again, keys[0]);
  EXPECT_EQ(source, WorkKeySource::kFromStore);
  EXPECT_FALSE(findSharedWorkKey(*store_));
}

TEST(WorkKey, AStoreThatCannotKeepAKeyOrKeepsNoneUsableIsAnErrorAndLeavesTheKeyAlone) {
  struct Case {
    const char* what;
    Document stored;  // kept under the identifier before the start; none when empty
    bool storeFails;
  };
  const Case cases[] = {
      {"the store fails", {}, true},
      {"a document without a key", Document{.elements = {{"name", Value::Text(kWorkKeyId)}}},
       false},
      {"a key too short",
       Document{.elements = {{"name", Value::Text(kWorkKeyId)}, {"key", Value::Text("short")}}},
       false},
      {"a key that is no text",
       Document{.elements = {{"name", Value::Text(kWorkKeyId)}, {"key", Value::Other()}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore store;
    Document ignored;
    if (!c.stored.elements.empty()) {
      ASSERT_FALSE(store.insertOnce(kServiceKeysCollection, kWorkKeyId, c.stored, ignored));
    }
    if (c.storeFails) store.failWith(Error::Of("no reachable servers"));
    // A marker that must survive the call: the key may be written only on success.
    std::string key = "unchanged";
    WorkKeySource source = WorkKeySource::kConfigured;
    Error err = sharedWorkKey(store, key, source);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with("proof of work key: ")) << err.text();
    EXPECT_EQ(key, "unchanged");
    EXPECT_TRUE(findSharedWorkKey(store));
    // notFound() is kept for a store that answers and holds no document; an unusable key or a
    // failing store must not look like that.
    EXPECT_FALSE(findSharedWorkKey(store).notFound()) << "something is there, or no answer";
  }
  MemoryStore empty;
  EXPECT_TRUE(findSharedWorkKey(empty).notFound());
}

TEST(WorkKey, InstancesWithTheKeptKeyMakeTheSameSalts) {
  MemoryStore store;
  std::string first, second;
  WorkKeySource source1 = WorkKeySource::kConfigured, source2 = WorkKeySource::kConfigured;
  // Order matters: the first call meets an empty store and draws the key, the second reads it
  // back.
  ASSERT_FALSE(sharedWorkKey(store, first, source1));
  ASSERT_FALSE(sharedWorkKey(store, second, source2));
  EXPECT_EQ(source1, WorkKeySource::kDrawnAndStored);
  EXPECT_EQ(source2, WorkKeySource::kFromStore);
  ProofOfWork a({.bits = 8, .key = first}), b({.bits = 8, .key = second});
  EXPECT_EQ(a.saltFor("captcha-1", 8), b.saltFor("captcha-1", 8));
}

}  // namespace
}  // namespace tessaly
