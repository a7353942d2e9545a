// A store held in memory, for tests of everything above the store.
#ifndef TESSALY_TESTS_SUPPORT_MEMORY_STORE_H_
#define TESSALY_TESTS_SUPPORT_MEMORY_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "store/store.h"

namespace tessaly {

// Keeps documents in insertion order per collection; safe for concurrent
// use. A failure set with failWith makes every later operation fail with
// it, as an unreachable server would. Each stored document gets the time
// of the store's clock as its creation time: the system clock unless a
// test sets another, and a clock that gives no time makes untimed documents.
class MemoryStore : public Store {
 public:
  Error insert(std::string_view collection, const std::vector<Document>& docs) override;
  Error findOne(std::string_view collection, std::string_view key, std::string_view value,
                Document& out) override;
  Error insertOnce(std::string_view collection, std::string_view id, const Document& doc,
                   Document& out) override;
  // Those stored by insert, then those stored under an identifier.
  Error findAll(std::string_view collection, std::vector<Document>& out) override;
  Error replaceOne(std::string_view collection, std::string_view id, const Document& doc) override;
  Error ensureIndex(std::string_view collection, std::string_view key) override;
  Error ping() override;

  Error findOneAndDelete(std::string_view collection, std::string_view key, std::string_view value,
                         Document& out) override;
  Error deleteAll(std::string_view collection, std::string_view key,
                  std::string_view value) override;
  Error deleteEach(std::string_view collection, std::string_view key,
                   const std::vector<std::string>& values, std::size_t& removed) override;
  Error deleteCreatedBefore(std::string_view collection, std::string_view key, std::int64_t seconds,
                            std::size_t batch, std::size_t& removed,
                            const std::function<bool()>& between) override;

  using Clock = std::function<std::optional<std::int64_t>()>;
  // Stamps documents stored from now on with `clock`'s time.
  void stampWith(Clock clock);

  // Every document of `collection`, in the order they were stored.
  std::vector<Document> documents(const std::string& collection) const;
  // Makes every later operation fail with `err`; an empty error ends that.
  void failWith(Error err);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::vector<Document>, std::less<>> collections_ GUARDED_BY(mu_);
  // The documents stored under an identifier of the caller's, by
  // collection and identifier.
  std::map<std::string, Document, std::less<>> byId_ GUARDED_BY(mu_);
  Error failure_ GUARDED_BY(mu_);
  Clock clock_ GUARDED_BY(mu_);
};

}  // namespace tessaly

#endif  // TESSALY_TESTS_SUPPORT_MEMORY_STORE_H_
