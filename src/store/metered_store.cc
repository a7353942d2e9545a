// Timing the store's operations.
#include "store/metered_store.h"

namespace tessaly {

Error MeteredStore::insert(std::string_view collection, const std::vector<Document>& docs) {
  Stopwatch watch;
  Error err = inner_.insert(collection, docs);
  metrics_.observeStoreOp(StoreOp::kInsert, watch.seconds(), static_cast<bool>(err));
  return err;
}

Error MeteredStore::findOne(std::string_view collection, std::string_view key,
                            std::string_view value, Document& out) {
  Stopwatch watch;
  Error err = inner_.findOne(collection, key, value, out);
  bool failed = err && !err.notFound();
  metrics_.observeStoreOp(StoreOp::kFind, watch.seconds(), failed);
  return err;
}

Error MeteredStore::insertOnce(std::string_view collection, std::string_view id,
                               const Document& doc, Document& out) {
  Stopwatch watch;
  Error err = inner_.insertOnce(collection, id, doc, out);
  metrics_.observeStoreOp(StoreOp::kInsert, watch.seconds(), static_cast<bool>(err));
  return err;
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
  return err;
}

Error MeteredStore::deleteAll(std::string_view collection, std::string_view key,
                              std::string_view value) {
  Stopwatch watch;
  Error err = inner_.deleteAll(collection, key, value);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), static_cast<bool>(err));
  return err;
}

Error MeteredStore::deleteEach(std::string_view collection, std::string_view key,
                               const std::vector<std::string>& values, std::size_t& removed) {
  Stopwatch watch;
  Error err = inner_.deleteEach(collection, key, values, removed);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), static_cast<bool>(err));
  return err;
}

Error MeteredStore::deleteCreatedBefore(std::string_view collection, std::string_view key,
                                        std::int64_t seconds, std::size_t batch,
                                        std::size_t& removed,
                                        const std::function<bool()>& between) {
  Stopwatch watch;
  Error err = inner_.deleteCreatedBefore(collection, key, seconds, batch, removed, between);
  metrics_.observeStoreOp(StoreOp::kDelete, watch.seconds(), static_cast<bool>(err));
  return err;
}

}  // namespace tessaly
