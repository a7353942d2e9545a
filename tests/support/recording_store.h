// A store in memory that records the writes made to it, for tests of what the engine writes.
#ifndef TESSALY_TESTS_SUPPORT_RECORDING_STORE_H_
#define TESSALY_TESTS_SUPPORT_RECORDING_STORE_H_

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/store.h"
#include "support/memory_store.h"

namespace tessaly::testing {

// A MemoryStore that records each write: "insert COLLECTION xN" (N
// documents), "insert once COLLECTION", "take COLLECTION" (find and delete), "delete COLLECTION",
// "delete each COLLECTION", "delete old COLLECTION", and the most deletes
// under way at once. The insert numbered
// `failInsertAt` (from 0) fails without storing.
class RecordingStore : public Store {
 public:
  Error insert(std::string_view collection, const std::vector<Document>& docs) override {
    {
      MutexLock lock(mu_);
      const int n = inserts_++;
      writes_.push_back("insert " + std::string(collection) + " x" + std::to_string(docs.size()));
      if (n == failInsertAt) return Error::Of("insert refused");
    }
    return memory.insert(collection, docs);
  }
  Error findOne(std::string_view collection, std::string_view key, std::string_view value,
                Document& out) override {
    return memory.findOne(collection, key, value, out);
  }
  Error insertOnce(std::string_view collection, std::string_view id, const Document& doc,
                   Document& out) override {
    note("insert once", collection);
    return memory.insertOnce(collection, id, doc, out);
  }
  Error ensureIndex(std::string_view collection, std::string_view key) override {
    return memory.ensureIndex(collection, key);
  }
  Error ping() override { return memory.ping(); }
  Error findOneAndDelete(std::string_view collection, std::string_view key, std::string_view value,
                         Document& out) override {
    note("take", collection);
    return memory.findOneAndDelete(collection, key, value, out);
  }
  Error deleteAll(std::string_view collection, std::string_view key,
                  std::string_view value) override {
    note("delete", collection);
    return memory.deleteAll(collection, key, value);
  }
  Error deleteEach(std::string_view collection, std::string_view key,
                   const std::vector<std::string>& values, std::size_t& removed) override {
    note("delete each", collection);
    {
      MutexLock lock(mu_);
      mostDeletesAtOnce_ = std::max(mostDeletesAtOnce_, ++deletesUnderWay_);
    }
    if (eachDeleteTakes.count() > 0) std::this_thread::sleep_for(eachDeleteTakes);
    Error err = memory.deleteEach(collection, key, values, removed);
    MutexLock lock(mu_);
    --deletesUnderWay_;
    return err;
  }
  Error deleteCreatedBefore(std::string_view collection, std::string_view key, std::int64_t seconds,
                            std::size_t batch, std::size_t& removed,
                            const std::function<bool()>& between) override {
    note("delete old", collection);
    return memory.deleteCreatedBefore(collection, key, seconds, batch, removed, between);
  }

  // The writes so far, in order; and the same, forgetting them.
  std::vector<std::string> writes() const {
    MutexLock lock(mu_);
    return writes_;
  }
  std::vector<std::string> takeWrites() {
    MutexLock lock(mu_);
    return std::move(writes_);
  }

  // The most deleteEach calls under way at one time so far.
  int mostDeletesAtOnce() const {
    MutexLock lock(mu_);
    return mostDeletesAtOnce_;
  }

  MemoryStore memory;
  int failInsertAt = -1;
  // How long each deleteEach takes beyond its work, so that calls overlap.
  std::chrono::milliseconds eachDeleteTakes{0};

 private:
  void note(const char* what, std::string_view collection) {
    MutexLock lock(mu_);
    writes_.push_back(what + (" " + std::string(collection)));
  }

  mutable Mutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  int inserts_ GUARDED_BY(mu_) = 0;
  int deletesUnderWay_ GUARDED_BY(mu_) = 0;
  int mostDeletesAtOnce_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_RECORDING_STORE_H_
