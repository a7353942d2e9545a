// The captcha store: the store interface, the service's three collections and
// storing records through them.
#ifndef TESSALY_STORE_STORE_H_
#define TESSALY_STORE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/document.h"
#include "store/records.h"

namespace tessaly {

// The most equality matches one deleteEach write holds.
inline constexpr std::size_t kMaxDeletesPerWrite = 500;

// The new documents of one collection, for Store::insertEach.
struct Insertion {
  std::string collection;
  std::vector<Document> docs;
};

// Every document of `collection` whose `key` holds exactly `value`, for
// Store::findOneAndDeleteWith.
struct Removal {
  std::string collection;
  std::string key;
  std::string value;
};

// A database of collections of documents, safe for concurrent use. The
// MongoDB store serves the process.
class Store {
 public:
  virtual ~Store() = default;

  // Stores `docs` as new documents of `collection`, in order, as one
  // ordered, acknowledged write: the first refused document ends it, and
  // those before it stay stored.
  virtual Error insert(std::string_view collection, const std::vector<Document>& docs) = 0;

  // The first document of `collection` whose `key` holds exactly the text
  // `value`; Error::NotFound() when none does.
  virtual Error findOne(std::string_view collection, std::string_view key, std::string_view value,
                        Document& out) = 0;

  // Stores `doc` as the document of `collection` whose identifier ("_id")
  // is the text `id`, unless one is stored under it already, and hands the
  // stored one to `out`: of concurrent calls for one identifier exactly one
  // stores, and every one gets the document that did. findOne with the key
  // "_id" finds it again.
  virtual Error insertOnce(std::string_view collection, std::string_view id, const Document& doc,
                           Document& out) = 0;

  // Every document of `collection`, in no particular order, into `out`
  // (replaced): for small collections read whole, such as the sites. This
  // default says the store cannot.
  virtual Error findAll(std::string_view collection, std::vector<Document>& out);

  // Replaces the document of `collection` whose identifier ("_id") is the
  // text `id` by `doc` (keeping the identifier), as one atomic write;
  // Error::NotFound() when none has it. This default says the store cannot.
  virtual Error replaceOne(std::string_view collection, std::string_view id, const Document& doc);

  // Makes sure the look-ups by `key` in `collection` are indexed; idempotent.
  virtual Error ensureIndex(std::string_view collection, std::string_view key) = 0;

  // Whether the database answers a ping within about one second; fails
  // (without waiting much longer) when it does not.
  virtual Error ping() = 0;

  // Removes the first document of `collection` whose `key` holds exactly
  // the text `value` and hands it to `out`, as one atomic step: of
  // concurrent calls for the same document exactly one gets it, the others
  // Error::NotFound() as when none matches.
  virtual Error findOneAndDelete(std::string_view collection, std::string_view key,
                                 std::string_view value, Document& out) = 0;

  // Stores each group's documents into its collection as insert does, the
  // groups at once where the store can (each on a connection of its own),
  // and returns once every group is answered: the error of the first group,
  // in order, that failed. A group after a refused one may be stored too;
  // a group without documents is skipped. This default stores the groups one after another and
  // stops at the first failure.
  virtual Error insertEach(const std::vector<Insertion>& groups);

  // As findOneAndDelete; and once it has found the document, removes the
  // matches of every `alongside` removal at the same time as the document
  // itself, where the store can. When it hands the document out, those
  // removals have been made, the first one's error that failed in
  // `alongsideErr`; when another caller took the document they may or may
  // not have been made. This default makes them one after another once it
  // has the document.
  virtual Error findOneAndDeleteWith(std::string_view collection, std::string_view key,
                                     std::string_view value, const std::vector<Removal>& alongside,
                                     Document& out, Error& alongsideErr);

  // Removes every document of `collection` whose `key` holds exactly `value`.
  virtual Error deleteAll(std::string_view collection, std::string_view key,
                          std::string_view value) = 0;

  // Removes every document of `collection` whose `key` holds exactly one
  // of the texts `values`, and adds how many went to `removed`: one write
  // of one equality match per value for every kMaxDeletesPerWrite values,
  // so that each match is served by the index on `key`.
  virtual Error deleteEach(std::string_view collection, std::string_view key,
                           const std::vector<std::string>& values, std::size_t& removed) = 0;

  // Removes the documents of `collection` made before `seconds` (since the
  // epoch), in writes of about `batch` documents, and adds how many went to
  // `removed`. Each document goes by its identifier together with the text
  // its `key` holds, so that an index on `key` can serve the delete where
  // the one on identifiers cannot. Between two writes it calls `between`,
  // so that a caller can pause or stop: it stops with no error when that
  // returns false. Documents whose identifier carries no time are never
  // removed.
  virtual Error deleteCreatedBefore(std::string_view collection, std::string_view key,
                                    std::int64_t seconds, std::size_t batch, std::size_t& removed,
                                    const std::function<bool()>& between) = 0;
};

// A handle on one collection of a store.
struct Collection {
  Store* store = nullptr;
  std::string name;
};

// The names of the service's three collections of captchas.
inline constexpr std::string_view kCaptchaCollection = "captchas";
inline constexpr std::string_view kCaptchaSolCollection = "captchassolutions";
inline constexpr std::string_view kImgFakePathCollection = "imgfakepath";

// The three collections on one store, which start-up makes and hands down.
struct CaptchaCollections {
  Collection captchas;      // "captchas"
  Collection solutions;     // "captchassolutions"
  Collection pictureNames;  // "imgfakepath"
};
CaptchaCollections captchaCollectionsOn(Store& store);

// Makes sure the keys looked up on every request ("id" of the solutions,
// "fake" of the pictures) are indexed in `store`; idempotent.
Error ensureIndexes(Store& store);

// Stores one record as a new document; acknowledged.
template <typename Record>
Error insertRecord(const Collection& c, const Record& r) {
  return c.store->insert(c.name, {toDocument(r)});
}

// Stores records as new documents in one ordered write, in order.
template <typename Record>
Error insertRecords(const Collection& c, const std::vector<Record>& rs) {
  std::vector<Document> docs;
  docs.reserve(rs.size());
  for (const Record& r : rs) docs.push_back(toDocument(r));
  return c.store->insert(c.name, docs);
}

}  // namespace tessaly

#endif  // TESSALY_STORE_STORE_H_
