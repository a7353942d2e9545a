// Our layer over the MongoDB C driver: one pooled client, acknowledged
// inserts and find-one by key. Only the store's own sources include it.
#ifndef TESSALY_STORE_MONGO_CLIENT_H_
#define TESSALY_STORE_MONGO_CLIENT_H_

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "base/error.h"
#include "base/mutex.h"
#include "store/document.h"
#include "store/mongo_store.h"

namespace tessaly {

// Owns a heap document (bson_new, bson_copy). A class rather than a
// unique_ptr: bson_t's alignment attribute is lost as a template argument.
class UniqueBson {
 public:
  UniqueBson() = default;
  explicit UniqueBson(bson_t* doc) : doc_(doc) {}
  UniqueBson(UniqueBson&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  UniqueBson& operator=(UniqueBson&& other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
  }
  ~UniqueBson() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }
  const bson_t& operator*() const { return *doc_; }
  const bson_t* get() const { return doc_; }

 private:
  bson_t* doc_ = nullptr;
};

// A document built or received on the stack, destroyed on every way out.
class StackBson {
 public:
  StackBson() { bson_init(&b_); }
  ~StackBson() { bson_destroy(&b_); }
  StackBson(const StackBson&) = delete;
  StackBson& operator=(const StackBson&) = delete;
  bson_t* get() { return &b_; }

 private:
  bson_t b_;
};

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const noexcept { mongoc_uri_destroy(u); }
};
using UniqueUri = std::unique_ptr<mongoc_uri_t, UriDeleter>;

struct ClientPoolDeleter {
  void operator()(mongoc_client_pool_t* p) const noexcept { mongoc_client_pool_destroy(p); }
};
using UniqueClientPool = std::unique_ptr<mongoc_client_pool_t, ClientPoolDeleter>;

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const noexcept { mongoc_client_destroy(c); }
};
using UniqueClient = std::unique_ptr<mongoc_client_t, ClientDeleter>;

// A client borrowed from the pool for one operation; the deleter gives it
// back, and with it the permit `free` (when given) that allowed taking it.
struct ClientReturner {
  mongoc_client_pool_t* pool = nullptr;
  std::counting_semaphore<>* free = nullptr;
  void operator()(mongoc_client_t* c) const noexcept {
    mongoc_client_pool_push(pool, c);
    if (free != nullptr) free->release();
  }
};
using BorrowedClient = std::unique_ptr<mongoc_client_t, ClientReturner>;

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
using UniqueCollection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
using UniqueCursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* r) const noexcept { mongoc_read_prefs_destroy(r); }
};
using UniqueReadPrefs = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

// The MongoDB store: the one database client of the process and the
// database its collections are in, safe for concurrent use. Each operation
// borrows a pooled connection and gives it back.
class MongoClient final : public MongoStore {
 public:
  // Connects to "mongodb://" + `address`, waiting for a first answer, and
  // chooses the database: `database`, or else the one the connection
  // string names, or else "test". Fails with "no reachable servers" when
  // none answers in time, or with the driver's message (never holding the
  // password) when the text is not a connection string it accepts.
  static Error connect(std::string_view address, std::string_view database,
                       const MongoTimeouts& timeouts, std::unique_ptr<MongoClient>& out);

  const std::string& database() const override { return database_; }

  // Stores `docs` in order as new documents in one ordered insert command,
  // acknowledged by the server. The client adds nothing to them; the
  // server gives each its "_id".
  Error insert(std::string_view coll, const std::vector<Document>& docs) override;

  // Stores each group as insert does, every group's insert command sent at
  // once on a connection of its own (or after the others, on the first
  // group's, when no other connection is free right away); the first
  // failing group's error, in order. Groups without documents are skipped.
  Error insertEach(const std::vector<Insertion>& groups) override;

  // The first document whose `key` equals `value` exactly; a not-found
  // error when there is none.
  Error findOne(std::string_view coll, std::string_view key, std::string_view value,
                Document& out) override;

  // Inserts `doc` with the text `id` as its "_id" unless a document holds
  // that "_id" already, then reads back from the primary whichever is
  // stored: the server's unique "_id" index settles a race.
  Error insertOnce(std::string_view coll, std::string_view id, const Document& doc,
                   Document& out) override;

  // Every document, read by one cursor from the primary.
  Error findAll(std::string_view coll, std::vector<Document>& out) override;

  // One update command replacing the document whose "_id" is the text `id`.
  Error replaceOne(std::string_view coll, std::string_view id, const Document& doc) override;

  // Makes sure an ascending index on `key` exists.
  Error ensureIndex(std::string_view coll, std::string_view key) override;

  // pingWithin one second.
  Error ping() override;
  // Runs "ping" on a pool of its own (made on the first ping, with `bound`
  // as every timeout), so that neither the main pool's longer timeouts nor
  // its waiting operations delay the answer. Fails with
  // "no reachable servers", the driver's message, or "no answer within" the
  // bound when it took longer than `bound`.
  Error pingWithin(std::chrono::milliseconds bound);

  // Removes and returns the first document whose `key` equals `value`, of
  // concurrent callers to exactly one; a not-found error when there is none.
  Error findOneAndDelete(std::string_view coll, std::string_view key, std::string_view value,
                         Document& out) override;

  // As findOneAndDelete; the delete commands of `alongside`, one per
  // removal, are sent at once with the document's own delete, each on a
  // connection of its own as insertEach sends its groups, and the first of
  // their errors goes to `alongsideErr`.
  Error findOneAndDeleteWith(std::string_view coll, std::string_view key, std::string_view value,
                             const std::vector<Removal>& alongside, Document& out,
                             Error& alongsideErr) override;

  // Removes every document whose `key` equals `value`.
  Error deleteAll(std::string_view coll, std::string_view key, std::string_view value) override;

  // Removes every document whose `key` equals one of `values`: one
  // unordered delete command of one statement per value for every
  // kMaxDeletesPerWrite values.
  Error deleteEach(std::string_view coll, std::string_view key,
                   const std::vector<std::string>& values, std::size_t& removed) override;

  // Removes the documents whose ObjectId "_id" was made before `seconds`:
  // one cursor reads their identifiers and `key`s, and every `batch` of
  // them goes in one delete of one statement per document, matching its
  // "_id" and its `key` text (where it has one), on another connection,
  // after which `between` says whether to go on. Other kinds of "_id"
  // never match.
  Error deleteCreatedBefore(std::string_view coll, std::string_view key, std::int64_t seconds,
                            std::size_t batch, std::size_t& removed,
                            const std::function<bool()>& between) override;

 private:
  explicit MongoClient(std::size_t poolSize)
      : free_(poolSize), helpers_(static_cast<std::size_t>(poolSize)) {}
  // A write made on a lent connection.
  using Task = std::function<Error(const BorrowedClient&)>;
  // Runs tasks[0] on `first` on this thread and every other task at the
  // same time on a helper thread with a pooled connection of its own, when
  // one is free without waiting; those without one run on `first` after
  // tasks[0]. Returns once all have ended, their errors in task order.
  std::vector<Error> atOnce(const BorrowedClient& first, const std::vector<Task>& tasks);
  // Stores `docs` in `coll` on `client` in one ordered insert command.
  Error insertOn(const BorrowedClient& client, const std::string& db, std::string_view coll,
                 const std::vector<Document>& docs);
  // A pooled client once one is free, waiting at most until `deadline` and
  // for kMaxPooledConnectionWait; null when none became free by then
  // (`what` then names the operation in `err`). As many permits guard the
  // pool as it may hold clients, so the driver's own wait for a client,
  // which has no limit, never happens.
  BorrowedClient borrow(std::chrono::steady_clock::time_point deadline, std::string_view what,
                        Error& err);
  // When an operation starting now must have its client: a socket limit on.
  std::chrono::steady_clock::time_point operationDeadline() const;
  UniqueCollection collection(const BorrowedClient& client, const std::string& db,
                              std::string_view coll) const;
  // Driver texts with any password of the connection string masked.
  std::string redact(std::string text) const;
  Error failure(std::string_view what, const bson_error_t& err) const;
  // Runs the write command `cmd` on `c`, its reply in `reply`; `what` names
  // it in the error, which also covers the reply's write errors.
  Error write(const UniqueCollection& c, StackBson& cmd, const std::string& what, StackBson& reply);
  // Runs one delete command of `coll` with the filter `query`, all matches.
  Error deleteMatching(const BorrowedClient& client, const std::string& db, std::string_view coll,
                       const bson_t& query, std::size_t& removed);
  // Runs one delete command of `coll` of `count` statements, each removing
  // every match of the filter that `filter(q, i)` appends to `q`, in order
  // or not; adds the reply's count to `removed`. A template (defined in
  // the source) because bson_t's alignment is lost in a std::function type.
  template <typename Filter>
  Error deleteStatements(const BorrowedClient& client, const std::string& db, std::string_view coll,
                         std::size_t count, const Filter& filter, bool ordered,
                         std::size_t& removed);

  std::counting_semaphore<> free_;
  std::chrono::milliseconds socketLimit_{0};
  UniqueUri uri_;
  UniqueClientPool pool_;
  std::string database_;
  std::array<std::string, 2> passwords_;  // as written and percent-decoded
  Mutex probeMu_;
  UniqueClientPool probePool_ GUARDED_BY(probeMu_);  // made by the first ping
  // Reads may go to a secondary until the first write; then to the primary.
  std::atomic<bool> wrote_{false};
  // The threads that make a call's further writes at once; declared last,
  // so that they stop before the pool they borrow from goes.
  boost::asio::thread_pool helpers_;
};

}  // namespace tessaly

#endif  // TESSALY_STORE_MONGO_CLIENT_H_
