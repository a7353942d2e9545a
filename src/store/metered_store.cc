// Timing the store's operations and counting their round trips.
#include "store/metered_store.h"

namespace tessaly {

// Wraps another store: a timed method starts a stopwatch, calls the same method of `inner_`,
// reports the duration and whether it failed, and returns the inner error untouched. Where round
// trips are counted, they are not observed but worked out from the arguments and the outcome, so
// the sums have to follow the way MongoClient splits its work. Trips made at once count in full as
// operations but as a single wait.
void MeteredStore::countTrips(std::size_t inserts, std::size_t finds, std::size_t deletes,
                              std::size_t waits) {
  for (auto [op, n] : {std::pair{StoreOp::kInsert, inserts}, std::pair{StoreOp::kFind, finds},
                       std::pair{StoreOp::kDelete, deletes}}) {
    if (n > 0) metrics_.countStoreRoundTrips(op, static_cast<unsigned>(n));
  }
  if (waits > 0) metrics_.countStoreWaits(static_cast<unsigned>(waits));
}

Error MeteredStore::insert(std::string_view collection, const std::vector<Document>& docs) {
  Stopwatch watch;
  Error err = inner_.insert(collection, docs);
  metrics_.observeStoreOp(StoreOp::kInsert, watch.seconds(), static_cast<bool>(err));
  countTrips(1, 0, 0, 1);
  return err;
}

Error MeteredStore::insertEach(const std::vector<Insertion>& groups) {
  Stopwatch watch;
  Error err = inner_.insertEach(groups);
  metrics_.observeStoreOp(StoreOp::kInsert, watch.seconds(), static_cast<bool>(err));
  std::size_t sent = 0;
  // Mirrors MongoClient::insertEach, which sends no command for an empty group. Three groups with
  // one of them empty give two inserts and one wait; if all are empty, nothing is counted.
  for (const Insertion& g : groups) sent += g.docs.empty() ? 0 : 1;
  countTrips(sent, 0, 0, sent > 0 ? 1 : 0);
  return err;
}

Error MeteredStore::findOne(std::string_view collection, std::string_view key,
                            std::string_view value, Document& out) {
  Stopwatch watch;
  Error err = inner_.findOne(collection, key, value, out);
  bool failed = err && !err.notFound();
  metrics_.observeStoreOp(StoreOp::kFind, watch.seconds(), failed);
  countTrips(0, 1, 0, 1);
  return err;
}

Error MeteredStore::insertOnce(std::string_view collection, std::string_view id,
                               const Document& doc, Document& out) {
  Stopwatch watch;
  // The time covers both the insert and the read back of the stored document that
  // MongoClient::insertOnce does after it.
  Error err = inner_.insertOnce(collection, id, doc, out);
  metrics_.observeStoreOp(StoreOp::kInsert, watch.seconds(), static_cast<bool>(err));
  return err;
}

Error MeteredStore::findAll(std::string_view collection, std::vector<Document>& out) {
  return inner_.findAll(collection, out);
}

Error MeteredStore::replaceOne(std::string_view collection, std::string_view id,
                               const Document& doc) {
  return inner_.replaceOne(collection, id, doc);
}

Error MeteredStore::ensureIndex(std::string_view collection, std::string_view key) {
  return inner_.ensureIndex(collection, key);
}

Error MeteredStore::ping() { return inner_.ping(); }

Error MeteredStore::findOneAndDelete(std::string_view collection, std::string_view key,
                                     std::string_view value, Document& out) {
  Stopwatch watch;
  Error err = inner_.findOneAndDelete(collection, key, value, out);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), err && !err.notFound());
  const bool found = !err;
  // A miss ends after the look-up. A hit adds the delete, which cannot start before the look-up
  // has answered, hence the second wait.
  countTrips(0, 1, found ? 1 : 0, found ? 2 : 1);
  return err;
}

Error MeteredStore::findOneAndDeleteWith(std::string_view collection, std::string_view key,
                                         std::string_view value,
                                         const std::vector<Removal>& alongside, Document& out,
                                         Error& alongsideErr) {
  Stopwatch watch;
  Error err = inner_.findOneAndDeleteWith(collection, key, value, alongside, out, alongsideErr);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), err && !err.notFound());
  const bool found = !err;
  // With three removals alongside, a hit counts one find, four deletes and two waits, as the four
  // deletes share the second wait.
  countTrips(0, 1, found ? 1 + alongside.size() : 0, found ? 2 : 1);
  return err;
}

Error MeteredStore::deleteAll(std::string_view collection, std::string_view key,
                              std::string_view value) {
  Stopwatch watch;
  Error err = inner_.deleteAll(collection, key, value);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), static_cast<bool>(err));
  countTrips(0, 0, 1, 1);
  return err;
}

Error MeteredStore::deleteEach(std::string_view collection, std::string_view key,
                               const std::vector<std::string>& values, std::size_t& removed) {
  Stopwatch watch;
  Error err = inner_.deleteEach(collection, key, values, removed);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), static_cast<bool>(err));
  // Division rounded up: were the limit 1000, 2500 values would give (2500 + 999) / 1000 = 3
  // writes, and no values give 0. The writes follow one another, so each is also a wait.
  const std::size_t writes = (values.size() + kMaxDeletesPerWrite - 1) / kMaxDeletesPerWrite;
  countTrips(0, 0, writes, writes);
  return err;
}

Error MeteredStore::deleteCreatedBefore(std::string_view collection, std::string_view key,
                                        std::int64_t seconds, std::size_t batch,
                                        std::size_t& removed,
                                        const std::function<bool()>& between) {
  Stopwatch watch;
  // `removed` is a running total that the inner store adds to; this call's share is the
  // difference.
  const std::size_t before = removed;
  Error err = inner_.deleteCreatedBefore(collection, key, seconds, batch, removed, between);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), static_cast<bool>(err));
  // Keeps the division below defined when the batch is 0.
  const std::size_t per = batch > 0 ? batch : 1;
  // With 10 removed before, 260 after and a batch of 100, (250 + 99) / 100 = 3 deletes, which with
  // the find make four waits.
  const std::size_t writes = (removed - before + per - 1) / per;
  countTrips(0, 1, writes, 1 + writes);
  return err;
}

}  // namespace tessaly
