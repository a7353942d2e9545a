// Taking documents out of the real test database server: atomically, by key and by age.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/mongo_store.h"
#include "store/store.h"
#include "support/store_fixture.h"

namespace tessaly {
namespace {

using testing::textOf;

// Fills collections of the fixture's store, removes documents through findOneAndDelete, deleteAll,
// deleteCreatedBefore or deleteEach, and reads the collection back to see what is left. Documents
// from tagged() leave their _id to the insert, while insertRaw takes one of the id writers to
// plant an _id of a chosen age or type. Age is judged by the seconds inside an ObjectId, so
// cutoffs and expected creation times both start from nowSeconds(). Each kind of removal is also
// tried on a collection that was never made.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Serves as input and as expected value. It sets no creation time, so comparing it with a document
// read back also requires that equality leaves the creation time out.
Document tagged(const std::string& tag) {
  Document d;
  d.elements.emplace_back("id", Value::Text(tag));
  d.elements.emplace_back("extra", Value::List({"a", "b"}));
  return d;
}

// An ObjectId made `arg` seconds ago, as a server of that time would.
void oidFromSecondsAgo(bson_t* doc, std::int64_t arg) {
  bson_oid_t oid;
  // Fills all twelve bytes first, so that the last eight stay distinct between calls; only the
  // time in front is replaced below.
  bson_oid_init(&oid, nullptr);
  std::uint32_t t = static_cast<std::uint32_t>(nowSeconds() - arg);
  std::uint8_t bytes[12];
  std::memcpy(bytes, oid.bytes, 12);
  // An ObjectId begins with its seconds as four bytes, highest first: t = 0x01020304 gives 01 02
  // 03 04. Each assignment keeps the low eight bits of the shifted value.
  bytes[0] = t >> 24;
  bytes[1] = t >> 16;
  bytes[2] = t >> 8;
  bytes[3] = t;
  bson_oid_init_from_data(&oid, bytes);
  BSON_APPEND_OID(doc, "_id", &oid);
}

// An identifier with no time in it, as another tool might write.
void textId(bson_t* doc, std::int64_t arg) {
  BSON_APPEND_UTF8(doc, "_id", ("text-" + std::to_string(arg)).c_str());
}
// A number as small as 2 lies below every cutoff in seconds, so a removal that compared it as a
// time would wrongly take it.
void numberId(bson_t* doc, std::int64_t arg) { BSON_APPEND_INT64(doc, "_id", arg); }

class StoreRemoval : public testing::StoreTest {
 protected:
  // A set hides duplicates, so a tag disappears only when its last document is gone; tests that
  // care how many remain count the documents as well.
  std::set<std::string> tagsIn(const std::string& collection) {
    std::set<std::string> out;
    for (const UniqueBson& d : documents(collection)) out.insert(textOf(*d, "id"));
    return out;
  }
};

TEST_F(StoreRemoval, FindOneAndDeleteHandsOverTheDocumentWithItsCreationTimeOnce) {
  const std::int64_t before = nowSeconds();
  ASSERT_FALSE(store_->insert("things", {tagged("a"), tagged("b"), tagged("a")}));
  Document got;
  ASSERT_FALSE(store_->findOneAndDelete("things", "id", "a", got));
  EXPECT_EQ(got, tagged("a"));
  ASSERT_TRUE(got.created.has_value());
  // One second of slack on either side, since the time is in whole seconds and need not come from
  // this clock.
  EXPECT_GE(*got.created, before - 1);
  EXPECT_LE(*got.created, nowSeconds() + 1);
  EXPECT_EQ(documents("things").size(), 2u) << "only one of the two matches goes";
  EXPECT_FALSE(store_->findOneAndDelete("things", "id", "a", got));
  // Both "a" documents are gone by now, so the third call must say not found, just as a missing
  // collection does.
  Error none = store_->findOneAndDelete("things", "id", "a", got);
  EXPECT_TRUE(none.notFound()) << none.text();
  EXPECT_TRUE(store_->findOneAndDelete("never-made", "id", "a", got).notFound());
  EXPECT_EQ(tagsIn("things"), (std::set<std::string>{"b"}));
}

TEST_F(StoreRemoval, OfManySimultaneousFindOneAndDeletesExactlyOneGetsTheDocument) {
  constexpr int kCalls = 32;
  ASSERT_FALSE(store_->insert("things", {tagged("contested")}));
  std::atomic<int> got{0}, failed{0};
  // Holds every thread until all 32 have arrived, so that the calls overlap instead of running one
  // after another.
  std::barrier start(kCalls);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCalls; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      Document d;
      Error err = store_->findOneAndDelete("things", "id", "contested", d);
      // Three outcomes: one caller wins, the other 31 must get not found, and any other error
      // counts as a failure.
      if (!err)
        ++got;
      else if (!err.notFound())
        ++failed;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(StoreRemoval, DeleteAllRemovesEveryMatchAndNothingElse) {
  // "x" is there twice to show that all matches go, and "X" to show that case counts.
  ASSERT_FALSE(store_->insert("things", {tagged("x"), tagged("y"), tagged("x"), tagged("X")}));
  ASSERT_FALSE(store_->deleteAll("things", "id", "x"));
  EXPECT_EQ(tagsIn("things"), (std::set<std::string>{"y", "X"}));
  // Nothing to delete is a success here, unlike in findOneAndDelete.
  EXPECT_FALSE(store_->deleteAll("things", "id", "nothing"));
  EXPECT_FALSE(store_->deleteAll("never-made", "id", "x"));
}

TEST_F(StoreRemoval, DeletingByAgeTakesOnlyOldServerMadeIdentifiersInBatches) {
  for (int i = 0; i < 7; ++i)
    insertRaw("things", "old-" + std::to_string(i), oidFromSecondsAgo, 3600 + i);
  insertRaw("things", "text-id", textId, 1);
  insertRaw("things", "number-id", numberId, 2);
  insertRaw("things", "recent", oidFromSecondsAgo, 60);
  ASSERT_FALSE(store_->insert("things", {tagged("fresh")}));

  // In batches of two, the first row stops after its first write, the
  // second takes the rest, asked to go on after each full batch, and the
  // third finds nothing left.
  struct Case {
    bool goOn;
    std::size_t wantRemoved, wantAsked, wantLeft;
  };
  // The rows work on the same 11 documents in turn. The first leaves 9; the second removes 2, 2
  // and 1, asking after the two full batches and ending on the short one; the third must leave the
  // other 4 alone.
  const Case cases[] = {{false, 2, 1, 9}, {true, 5, 2, 4}, {true, 0, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantRemoved);
    std::size_t removed = 0, asked = 0;
    ASSERT_FALSE(store_->deleteCreatedBefore("things", "id", nowSeconds() - 600, 2, removed, [&] {
      ++asked;
      return c.goOn;
    }));
    EXPECT_EQ(removed, c.wantRemoved);
    EXPECT_EQ(asked, c.wantAsked);
    EXPECT_EQ(documents("things").size(), c.wantLeft);
  }
  EXPECT_EQ(tagsIn("things"), (std::set<std::string>{"text-id", "number-id", "recent", "fresh"}));

  // Read back, an identifier without time gives no creation time.
  Document d;
  ASSERT_FALSE(store_->findOne("things", "id", "text-id", d));
  EXPECT_FALSE(d.created.has_value());
  ASSERT_FALSE(store_->findOne("things", "id", "recent", d));
  ASSERT_TRUE(d.created.has_value());
  // The expected value moves on with the clock while the test runs, hence the tolerance of two
  // seconds.
  EXPECT_NEAR(static_cast<double>(*d.created), static_cast<double>(nowSeconds() - 60), 2.0);
  std::size_t removed = 0;
  EXPECT_FALSE(store_->deleteCreatedBefore("never-made", "id", nowSeconds(), 10, removed,
                                           [] { return true; }));
  EXPECT_EQ(removed, 0u);
}

TEST_F(StoreRemoval, DeleteEachRemovesExactlyTheDocumentsHoldingOneOfTheValues) {
  // More values than one write holds, so that the removal takes several.
  std::vector<std::string> many;
  // With a limit of 500 this gives m0 to m504, so the stored "m0" falls in the first write and
  // "m504" in the last.
  for (std::size_t i = 0; i < kMaxDeletesPerWrite + 5; ++i) many.push_back("m" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::size_t wantRemoved;
    std::set<std::string> wantLeft;
  };
  const Case cases[] = {
      {"nothing asked", {}, 0, {"x", "y", "X", "m0", "m504"}},
      {"a value, every match, exact case", {"x"}, 2, {"y", "X", "m0", "m504"}},
      {"values that match nothing", {"none", "x"}, 0, {"y", "X", "m0", "m504"}},
      {"more values than one write holds", many, 2, {"y", "X"}},
  };
  // Inserted once for all rows, so each row starts from what the one before left. The count is of
  // documents, not values: "x" removes 2, and the long list also removes 2.
  ASSERT_FALSE(store_->insert("things", {tagged("x"), tagged("y"), tagged("x"), tagged("X"),
                                         tagged("m0"), tagged("m504")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t removed = 0;
    EXPECT_FALSE(store_->deleteEach("things", "id", c.values, removed));
    EXPECT_EQ(removed, c.wantRemoved);
    EXPECT_EQ(tagsIn("things"), c.wantLeft);
  }
  std::size_t removed = 0;
  EXPECT_FALSE(store_->deleteEach("never-made", "id", {"x"}, removed));
  EXPECT_EQ(removed, 0u);
}

}  // namespace
}  // namespace tessaly
