// A store that times every insert, find and delete of another store into the metrics.
#ifndef TESSALY_STORE_METERED_STORE_H_
#define TESSALY_STORE_METERED_STORE_H_

#include <cstddef>

#include "metrics/metrics.h"
#include "store/store.h"

namespace tessaly {

// Passes every call on to `inner` unchanged and records the duration of
// each insert, findOne and delete (findOneAndDelete, deleteAll, deleteEach,
// deleteCreatedBefore), and whether it failed (a find or findOneAndDelete
// that matches nothing has not failed); an insertEach as one insert, a
// findOneAndDeleteWith as one delete. It also counts the round trips each
// makes on the MongoDB store, and how many of them its caller waited for in
// turn: a find-and-delete is a find and, when it found the document, a
// delete, with its removals alongside at once; the groups of an insertEach
// go at once; a deleteEach is a delete per kMaxDeletesPerWrite values; a
// removal by age a find and a delete a batch (the cursor's reads counted
// as one). Index creation and pings are passed on untimed and uncounted.
// Both outlive the wrapper.
class MeteredStore : public Store {
 public:
  MeteredStore(Store& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}

  Error insert(std::string_view collection, const std::vector<Document>& docs) override;
  Error insertEach(const std::vector<Insertion>& groups) override;
  Error findOne(std::string_view collection, std::string_view key, std::string_view value,
                Document& out) override;
  Error insertOnce(std::string_view collection, std::string_view id, const Document& doc,
                   Document& out) override;
  Error findAll(std::string_view collection, std::vector<Document>& out) override;
  Error replaceOne(std::string_view collection, std::string_view id, const Document& doc) override;
  Error ensureIndex(std::string_view collection, std::string_view key) override;
  Error ping() override;
  Error findOneAndDelete(std::string_view collection, std::string_view key, std::string_view value,
                         Document& out) override;
  Error findOneAndDeleteWith(std::string_view collection, std::string_view key,
                             std::string_view value, const std::vector<Removal>& alongside,
                             Document& out, Error& alongsideErr) override;
  Error deleteAll(std::string_view collection, std::string_view key,
                  std::string_view value) override;
  Error deleteEach(std::string_view collection, std::string_view key,
                   const std::vector<std::string>& values, std::size_t& removed) override;
  Error deleteCreatedBefore(std::string_view collection, std::string_view key, std::int64_t seconds,
                            std::size_t batch, std::size_t& removed,
                            const std::function<bool()>& between) override;

 private:
  // `inserts`, `finds` and `deletes` round trips, of which `waits` in turn.
  void countTrips(std::size_t inserts, std::size_t finds, std::size_t deletes, std::size_t waits);

  Store& inner_;
  Metrics& metrics_;
};

}  // namespace tessaly

#endif  // TESSALY_STORE_METERED_STORE_H_
