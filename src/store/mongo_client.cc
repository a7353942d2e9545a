// The pooled MongoDB client: connecting, inserts, finds and indexes.
#include "store/mongo_client.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>

#include "base/cpu_count.h"
#include "base/log.h"
#include "base/mask.h"
#include "base/percent_decode.h"

namespace tessaly {
namespace {

// Talks to MongoDB through the C driver: documents become BSON commands, and replies become
// documents or an Error. connect has to come first, as it sets up the driver, proves that a server
// answers and builds the pool. An operation other than a ping then borrows a connection under a
// permit of `free_` and gives it back when its scope ends. Inserts, replacements and deletes go
// through write, which sets `wrote_`; findOne reads that flag to choose its server. atOnce spreads
// independent writes over whatever connections are free.
void initDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own diagnostics would go to stderr unseen; keep the
    // warnings and errors in the process log instead.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          // The driver numbers its levels from the most severe upwards, so a larger value is a
          // less important message.
          if (level > MONGOC_LOG_LEVEL_WARNING) return;
          // A client that ends tells the server which sessions it may drop;
          // a server without that command (the bundled one) keeps them
          // until they time out, which is harmless and nothing to report.
          if (std::strstr(message, "\"endSessions\"") != nullptr) return;
          logPrint(std::string("mongodb: ") + domain + ": " + message);
        },
        nullptr);
  });
}

// The password part of "user:password@hosts/...", as written.
std::string passwordIn(std::string_view address) {
  // The user part ends before the path or the options, so an '@' further on is not mistaken for
  // the separator. For "user:p%40q@db1:27017/app" the authority is "user:p%40q@db1:27017" and the
  // result is "p%40q", still percent-encoded. Without an '@' or a colon before it, the result is
  // empty.
  size_t end = address.find_first_of("/?");
  std::string_view authority = address.substr(0, end);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(userinfo.substr(colon + 1));
}

// Tells "no server could be chosen" from other failures, so that callers can give it a short fixed
// text instead of the driver's message.
bool isSelectionFailure(const bson_error_t& err) {
  return err.domain == MONGOC_ERROR_SERVER_SELECTION;
}

// The first write error or write-concern error in an insert's reply.
std::string writeErrorIn(const bson_t& reply) {
  // Looks at "writeErrors" first, so a refused statement is reported ahead of a write-concern
  // error. `it` ends up inside the error document, whose "errmsg" is the result. If that text
  // cannot be found, the field's own name is returned, so an error that is present never looks
  // like the empty string that means success.
  bson_iter_t it, child;
  for (const char* key : {"writeErrors", "writeConcernError"}) {
    if (!bson_iter_init_find(&it, &reply, key)) continue;
    if (BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child) && bson_iter_next(&child) &&
        BSON_ITER_HOLDS_DOCUMENT(&child)) {
      bson_iter_recurse(&child, &it);  // into the first write error
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_recurse(&it, &it);
    } else {
      return std::string(key);
    }
    bson_iter_t msg = it;
    while (bson_iter_next(&msg)) {
      if (std::string_view(bson_iter_key(&msg)) == "errmsg" && BSON_ITER_HOLDS_UTF8(&msg)) {
        return bson_iter_utf8(&msg, nullptr);
      }
    }
    return std::string(key);
  }
  return "";
}

// Appends the elements in their order to a document the caller has opened. Lengths are passed
// explicitly, so neither keys nor texts need a terminating zero.
void appendDocument(bson_t* out, const Document& doc) {
  char indexKey[16];
  for (const auto& [key, value] : doc.elements) {
    int keyLen = static_cast<int>(key.size());
    switch (value.kind) {
      case Value::Kind::kText:
        bson_append_utf8(out, key.data(), keyLen, value.text.data(),
                         static_cast<int>(value.text.size()));
        break;
      case Value::Kind::kList: {
        bson_t array;
        bson_append_array_begin(out, key.data(), keyLen, &array);
        for (size_t i = 0; i < value.list.size(); ++i) {
          const char* k;
          // BSON arrays are documents whose keys are "0", "1", "2" and so on. The driver points
          // `k` either at a constant of its own or at `indexKey`, so `k` is what must be used; ten
          // digits and the zero fit in the buffer.
          bson_uint32_to_string(static_cast<uint32_t>(i), &k, indexKey, sizeof indexKey);
          const std::string& item = value.list[i];
          bson_append_utf8(&array, k, -1, item.data(), static_cast<int>(item.size()));
        }
        bson_append_array_end(out, &array);
        break;
      }
      // kOther, which the readers below give to values they do not take over, is written as null
      // too.
      case Value::Kind::kNull:
      case Value::Kind::kOther: bson_append_null(out, key.data(), keyLen); break;
    }
  }
}

// A text array's items; kOther when any item is not a text.
Value readArray(const bson_iter_t& at) {
  // One item that is not a text makes the whole array kOther, so a caller never sees a list with
  // items silently left out. An empty array is an empty list.
  bson_iter_t child;
  if (!bson_iter_recurse(&at, &child)) return Value::Other();
  std::vector<std::string> items;
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_UTF8(&child)) return Value::Other();
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&child, &len);
    items.emplace_back(s, len);
  }
  return Value::List(std::move(items));
}

// Copies everything out of the driver's memory, so the result stays valid after the cursor moves
// on or is closed. The "_id" is not among the elements; only its time is kept, and only when it is
// an ObjectId. A text "_id", as insertOnce stores, leaves `created` as it was.
Document readDocument(const bson_t& doc) {
  Document out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return out;
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    if (key == "_id") {
      // An ObjectId the server made holds the second it was made in.
      if (BSON_ITER_HOLDS_OID(&it)) out.created = bson_oid_get_time_t(bson_iter_oid(&it));
      continue;
    }
    Value v;
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      v = Value::Text(std::string(s, len));
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
      v = readArray(it);
    } else if (!BSON_ITER_HOLDS_NULL(&it)) {
      // A null needs no branch: it keeps the default Value. Every type but text, array and null
      // ends up here.
      v = Value::Other();
    }
    out.elements.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

// The smallest ObjectId of second `seconds`: every server-made "_id" below
// it was made earlier.
bson_oid_t oidOfSecond(std::int64_t seconds) {
  // The clamp comes before the narrowing, which would otherwise wrap: a negative time would turn
  // into a late one and make a removal by age match far too much.
  std::uint32_t t = static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 0, UINT32_MAX));
  // An ObjectId begins with its second, highest byte first, and ids compare byte by byte, so id
  // order follows time order. Second 258 gives 0, 0, 1, 2 and then eight zero bytes.
  std::uint8_t bytes[12] = {static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                            static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, bytes);
  return oid;
}

// {"_id": {op: oid}}.
void appendIdRange(bson_t* out, const char* op, const bson_oid_t& oid) {
  // `range` is built inside `out`, which must not be appended to until the matching end call has
  // closed it. The same holds for every nested BSON document and array here.
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(out, "_id", &range);
  bson_append_oid(&range, op, -1, &oid);
  bson_append_document_end(out, &range);
}

// Appends to `parent` the array `key` of `count` documents, the i-th
// filled by element(doc, i): the list a write command carries.
template <typename Element>
void appendDocumentArray(bson_t* parent, const char* key, std::size_t count,
                         const Element& element) {
  // Each document is opened, filled and closed before the next one begins. The callback may only
  // append to the document it is given, since `list` and `parent` are still open around it.
  bson_t list;
  bson_append_array_begin(parent, key, -1, &list);
  char indexKey[16];
  for (std::size_t i = 0; i < count; ++i) {
    const char* k;
    bson_uint32_to_string(static_cast<uint32_t>(i), &k, indexKey, sizeof indexKey);
    bson_t doc;
    bson_append_document_begin(&list, k, -1, &doc);
    element(&doc, i);
    bson_append_document_end(&list, &doc);
  }
  bson_append_array_end(parent, &list);
}

}  // namespace

Error MongoClient::connect(std::string_view address, std::string_view database,
                           const MongoTimeouts& timeouts, std::unique_ptr<MongoClient>& out) {
  // Has to run before any other driver call, as the driver must be initialised first.
  initDriverOnce();
  // A pool size of 0 means one derived from the usable cores: a connection for each handler thread
  // plus a few spare ones.
  const std::size_t poolSize = timeouts.poolSize != 0
                                   ? timeouts.poolSize
                                   : handlerThreadsFor(usableCores()) + kSparePooledConnections;
  std::unique_ptr<MongoClient> client(new MongoClient(poolSize));
  client->socketLimit_ = timeouts.socket;
  std::string raw = passwordIn(address);
  // Kept both as written and decoded, since an error text may quote either form: "p%40q" and
  // "p@q". If decoding fails, the written form stands in for both. This is set before the address
  // is parsed, because the parse error below already needs redacting.
  client->passwords_ = {raw, percentDecode(raw).value_or(raw)};

  // The address is expected without its scheme, which is put in front here.
  std::string text = "mongodb://" + std::string(address);
  bson_error_t err;
  UniqueUri uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) {
    return Error::Of(client->redact(err.message));
  }
  const char* db = mongoc_uri_get_database(uri.get());
  // The argument wins over the database named in the address, and "test" is used when neither
  // names one. The driver may give a null pointer, so that is checked before the first character
  // is read.
  client->database_ = !database.empty()                ? std::string(database)
                      : (db != nullptr && *db != '\0') ? std::string(db)
                                                       : std::string("test");

  // Every write is acknowledged, whatever the connection string asks.
  const mongoc_write_concern_t* wc = mongoc_uri_get_write_concern(uri.get());
  int32_t w = mongoc_write_concern_get_w(wc);
  if (w == MONGOC_WRITE_CONCERN_W_UNACKNOWLEDGED || w == MONGOC_WRITE_CONCERN_W_ERRORS_IGNORED) {
    // The URI's own write concern is const, so a copy is changed. The setter copies it again,
    // which is why the copy is destroyed here. Other settings, such as a majority, stay as they
    // were asked for.
    mongoc_write_concern_t* ack = mongoc_write_concern_copy(wc);
    mongoc_write_concern_set_w(ack, 1);
    mongoc_uri_set_write_concern(uri.get(), ack);
    mongoc_write_concern_destroy(ack);
  }

  // The first answer is awaited on a client of its own, which keeps trying
  // for the whole wait instead of giving up after one round of attempts.
  {
    // A copy, so that the long first wait does not end up in the options of the pool built from
    // `uri` below.
    UniqueUri probeUri(mongoc_uri_copy(uri.get()));
    int32_t first = static_cast<int32_t>(timeouts.firstAnswer.count());
    mongoc_uri_set_option_as_int32(probeUri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, first);
    mongoc_uri_set_option_as_int32(probeUri.get(), MONGOC_URI_CONNECTTIMEOUTMS, first);
    // A single client by default gives up after one round of attempts; turning that off makes it
    // try until the selection timeout ends.
    mongoc_uri_set_option_as_bool(probeUri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
    UniqueClient probe(mongoc_client_new_from_uri_with_error(probeUri.get(), &err));
    if (!probe) return Error::Of(client->redact(err.message));
    mongoc_client_set_error_api(probe.get(), MONGOC_ERROR_API_VERSION_2);
    // Selecting a server needs its answer to the handshake, and runs no
    // command, so closing the probe leaves nothing to clean up on the server.
    UniqueReadPrefs prefs(mongoc_read_prefs_new(MONGOC_READ_SECONDARY_PREFERRED));
    // The false says the server is not needed for writes, so together with the read preference a
    // secondary is enough to pass: startup does not depend on a primary being there.
    mongoc_server_description_t* sd =
        mongoc_client_select_server(probe.get(), false, prefs.get(), &err);
    if (sd == nullptr) {
      if (isSelectionFailure(err)) return Error::Of("no reachable servers");
      return Error::Of(client->redact(err.message));
    }
    // The description belongs to the caller, who has to free it.
    mongoc_server_description_destroy(sd);
  }

  // These options replace any timeouts the address carried, so the limits given in `timeouts`
  // hold.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 static_cast<int32_t>(timeouts.serverSelection.count()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS,
                                 static_cast<int32_t>(timeouts.connect.count()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS,
                                 static_cast<int32_t>(timeouts.socket.count()));
  // One try per operation: the driver's retry of a read or write that met
  // the socket limit would wait that long a second time, past the bound a
  // request is promised. A caller that wants another try makes it itself.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_RETRYREADS, false);
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_RETRYWRITES, false);
  // The same number the client was constructed with. borrow counts on there being no more permits
  // than clients the pool may make, since popping from an exhausted pool blocks with no deadline.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, static_cast<int32_t>(poolSize));
  UniqueClientPool pool(mongoc_client_pool_new_with_error(uri.get(), &err));
  if (!pool) return Error::Of(client->redact(err.message));
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  // The URI is kept because pingWithin later copies it for its own pool. `out` is set only here,
  // so a failed connect leaves it alone.
  client->uri_ = std::move(uri);
  client->pool_ = std::move(pool);
  out = std::move(client);
  return Error();
}

// Takes a permit first and a client second. The wait ends at the caller's deadline or after
// kMaxPooledConnectionWait, whichever comes first. On failure the result is null and `err` is set;
// on success `err` is not touched, so callers test the client. The returned handle carries both
// the pool and the semaphore, so that its deleter can give back both.
BorrowedClient MongoClient::borrow(std::chrono::steady_clock::time_point deadline,
                                   std::string_view what, Error& err) {
  const auto waitEnd =
      std::min(deadline, std::chrono::steady_clock::now() + kMaxPooledConnectionWait);
  if (!free_.try_acquire_until(waitEnd)) {
    err = Error::Of(std::string(what) + ": no database connection free within " +
                    std::to_string(kMaxPooledConnectionWait.count()) + " ms");
    return nullptr;
  }
  // A permit stands for a client the pool holds or may still make: this
  // does not wait.
  return BorrowedClient(mongoc_client_pool_pop(pool_.get()), ClientReturner{pool_.get(), &free_});
}

// Reuses the socket limit as the time an operation may spend on getting a connection, and in
// findOneAndDeleteWith on starting further attempts. It does not cut off a running command; the
// driver's socket timeout does that.
std::chrono::steady_clock::time_point MongoClient::operationDeadline() const {
  return std::chrono::steady_clock::now() + socketLimit_;
}

std::string MongoClient::redact(std::string text) const {
  // Each known form of the password is masked in turn, the second pass working on the result of
  // the first.
  for (const std::string& p : passwords_) text = maskText(std::move(text), p);
  return text;
}

// Turns a driver error into an Error that starts with what was being done. Driver messages should
// enter an Error through here or through redact, as they may quote the connection string.
Error MongoClient::failure(std::string_view what, const bson_error_t& err) const {
  if (isSelectionFailure(err)) return Error::Of(std::string(what) + ": no reachable servers");
  return Error::Of(std::string(what) + ": " + redact(err.message));
}

// The driver wants a terminated string, which a string_view does not promise, hence the copy. The
// handle works through the borrowed client, so it must be gone before the client is returned;
// callers get this by declaring the client first.
UniqueCollection MongoClient::collection(const BorrowedClient& client, const std::string& db,
                                         std::string_view coll) const {
  std::string name(coll);
  return UniqueCollection(mongoc_client_get_collection(client.get(), db.c_str(), name.c_str()));
}

Error MongoClient::insert(std::string_view coll, const std::vector<Document>& docs) {
  const std::string& db = database_;
  Error busy;
  BorrowedClient client = borrow(operationDeadline(), "insert into " + std::string(coll), busy);
  if (!client) return busy;
  return insertOn(client, db, coll, docs);
}

// Sends all documents in one command on a connection the caller holds, which lets insertEach run
// several of these side by side. Nothing here splits a long list. As no "_id" is added, the server
// makes an ObjectId for a document without one; readDocument takes its time from that id and
// deleteCreatedBefore selects by it.
Error MongoClient::insertOn(const BorrowedClient& client, const std::string& db,
                            std::string_view coll, const std::vector<Document>& docs) {
  std::string name(coll);
  UniqueCollection c = collection(client, db, coll);
  // A plain insert command: the driver's insert helpers would add an "_id" of their own.
  StackBson cmd;
  BSON_APPEND_UTF8(cmd.get(), "insert", name.c_str());
  appendDocumentArray(cmd.get(), "documents", docs.size(),
                      [&docs](bson_t* doc, std::size_t i) { appendDocument(doc, docs[i]); });
  // Ordered, the server stops at the first document it refuses; those before it stay stored.
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);
  StackBson reply;
  return write(c, cmd, "insert into " + name, reply);
}

Error MongoClient::insertEach(const std::vector<Insertion>& groups) {
  const std::string& db = database_;
  std::vector<Task> tasks;
  for (const Insertion& g : groups) {
    if (g.docs.empty()) continue;
    // The task refers to `db` and the group without copying them. That holds because atOnce
    // returns only after all tasks have finished.
    tasks.push_back([this, &db, &g](const BorrowedClient& client) {
      return insertOn(client, db, g.collection, g.docs);
    });
  }
  // Besides saving a connection, this return is needed by atOnce, which runs task 0 without
  // checking that there is one.
  if (tasks.empty()) return Error();
  Error busy;
  BorrowedClient client = borrow(operationDeadline(), "insert into " + groups[0].collection, busy);
  if (!client) return busy;
  // Reports the first failure in the order of the groups. The groups are independent: those that
  // succeeded stay stored even when an error is returned.
  for (Error& err : atOnce(client, tasks)) {
    if (err) return std::move(err);
  }
  return Error();
}

// Runs the tasks in parallel as far as connections allow and returns their errors in task order.
// Task 0 is bound to `first`; each later one gets a connection of its own or joins the queue on
// `first`. With four tasks and two free permits, tasks 1 and 2 go to the helpers while the caller
// runs 0 and then 3. There must be at least one task.
std::vector<Error> MongoClient::atOnce(const BorrowedClient& first,
                                       const std::vector<Task>& tasks) {
  // Sized up front, so every thread writes to a slot of its own and the vector never moves; this
  // needs no lock.
  std::vector<Error> errors(tasks.size());
  // The further connections, taken only where one is free now: a call that
  // waited for a second connection while holding its first could hold up
  // every other call that does the same when the pool runs short.
  std::vector<std::pair<std::size_t, BorrowedClient>> lent;
  std::vector<std::size_t> onFirst{0};
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    if (free_.try_acquire()) {
      // The permit just taken guarantees a client, so this pop does not wait, as in borrow.
      lent.emplace_back(i, BorrowedClient(mongoc_client_pool_pop(pool_.get()),
                                          ClientReturner{pool_.get(), &free_}));
    } else {
      onFirst.push_back(i);
    }
  }
  std::latch done(static_cast<std::ptrdiff_t>(lent.size()));
  for (auto& [i, client] : lent) {
    // The posted handler owns the connection through this pointer and can thus give it back at a
    // chosen point, not whenever the handler itself is destroyed.
    auto own = std::make_shared<BorrowedClient>(std::move(client));
    boost::asio::post(helpers_, [&tasks, &errors, &done, i = i, own] {
      errors[i] = tasks[i](*own);
      own->reset();  // back to the pool before the caller goes on
      // Must come last: it may release the caller, whose locals `tasks`, `errors` and `done` the
      // handler refers to.
      done.count_down();
    });
  }
  // Done after posting, so that the caller's share overlaps with the helpers' work.
  for (std::size_t i : onFirst) errors[i] = tasks[i](first);
  // Nothing may return before this, as the handlers still use this frame. It also makes their
  // writes to `errors` visible here.
  done.wait();
  return errors;
}

// Stores the document under the caller's identifier unless one is there already, and gives back
// whichever is stored. If two callers insert "a", the second is refused as a duplicate, reads the
// first one's document into `out` and still reports success.
Error MongoClient::insertOnce(std::string_view coll, std::string_view id, const Document& doc,
                              Document& out) {
  const std::string& db = database_;
  std::string name(coll);
  Error inserted;
  {
    // The block returns the connection before findOne borrows its own. Holding one while waiting
    // for another could stall callers when the pool is short.
    Error busy;
    BorrowedClient client = borrow(operationDeadline(), "insert into " + name, busy);
    if (!client) return busy;
    UniqueCollection c = collection(client, db, coll);
    StackBson cmd;
    BSON_APPEND_UTF8(cmd.get(), "insert", name.c_str());
    appendDocumentArray(cmd.get(), "documents", 1, [&](bson_t* d, std::size_t) {
      // An explicit "_id" makes the server refuse a second document with the same identifier, as
      // "_id" is unique in a collection.
      bson_append_utf8(d, "_id", 3, id.data(), static_cast<int>(id.size()));
      appendDocument(d, doc);
    });
    StackBson reply;
    inserted = write(c, cmd, "insert into " + name, reply);
  }
  // A refusal for the identifier taken is the race lost: what won is read
  // back, as is what this insert stored (the read goes to the primary once
  // anything was written). Only when nothing is there did the insert fail.
  Error found = findOne(coll, "_id", id, out);
  if (!found) return Error();
  // The insert's error comes first, being the cause; the find's error counts only when the insert
  // had reported success.
  return inserted ? inserted : found;
}

Error MongoClient::write(const UniqueCollection& c, StackBson& cmd, const std::string& what,
                         StackBson& reply) {
  bson_error_t err;
  bool ok =
      mongoc_collection_write_command_with_opts(c.get(), cmd.get(), nullptr, reply.get(), &err);
  // Set even when the command failed: after a timeout, for example, the server may still have
  // carried it out. Relaxed order is enough for a flag that guards no other data.
  wrote_.store(true, std::memory_order_relaxed);
  if (!ok) return failure(what, err);
  // The server can accept the command as a whole and still refuse single statements, listing them
  // in the reply. Without this check such a refusal would pass for success.
  if (std::string msg = writeErrorIn(*reply.get()); !msg.empty()) {
    return Error::Of(what + ": " + redact(msg));
  }
  return Error();
}

Error MongoClient::findOne(std::string_view coll, std::string_view key, std::string_view value,
                           Document& out) {
  const std::string& db = database_;
  Error busy;
  BorrowedClient client = borrow(operationDeadline(), "find in " + std::string(coll), busy);
  if (!client) return busy;
  UniqueCollection c = collection(client, db, coll);
  StackBson filter;
  bson_append_utf8(filter.get(), key.data(), static_cast<int>(key.size()), value.data(),
                   static_cast<int>(value.size()));
  StackBson opts;
  // One document in a single batch: the server closes its cursor at once and nothing remains to be
  // cleaned up there.
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  // Until this client has written something, a secondary may answer. After that reads go to the
  // primary, since a secondary may lag behind and miss a document just stored.
  UniqueReadPrefs prefs(mongoc_read_prefs_new(wrote_.load(std::memory_order_relaxed)
                                                  ? MONGOC_READ_PRIMARY
                                                  : MONGOC_READ_SECONDARY_PREFERRED));
  UniqueCursor cursor(
      mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), prefs.get()));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    // `doc` points into the cursor's memory, so it is converted while the cursor is still open.
    // `out` changes only on a match.
    out = readDocument(*doc);
    return Error();
  }
  bson_error_t err;
  // The end of the results and a failed read both make mongoc_cursor_next return false; only this
  // check keeps a failure from being reported as not found.
  if (mongoc_cursor_error(cursor.get(), &err)) return failure("find in " + std::string(coll), err);
  return Error::NotFound();
}

Error MongoClient::findAll(std::string_view coll, std::vector<Document>& out) {
  const std::string& db = database_;
  const std::string what = "find all in " + std::string(coll);
  Error busy;
  BorrowedClient client = borrow(operationDeadline(), what, busy);
  if (!client) return busy;
  UniqueCollection c = collection(client, db, coll);
  StackBson filter;
  // From the primary: what a command just wrote is what the next reading sees.
  UniqueReadPrefs prefs(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  UniqueCursor cursor(
      mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, prefs.get()));
  // Collected aside and moved to `out` only after the cursor ended without error, so a reading
  // that breaks off halfway never hands over part of the collection.
  std::vector<Document> docs;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) docs.push_back(readDocument(*doc));
  bson_error_t err;
  if (mongoc_cursor_error(cursor.get(), &err)) return failure(what, err);
  out = std::move(docs);
  return Error();
}

// Replaces the whole document with this "_id", not single fields, and keeps the "_id" itself. No
// upsert is asked for, so a missing document is not created.
Error MongoClient::replaceOne(std::string_view coll, std::string_view id, const Document& doc) {
  const std::string& db = database_;
  const std::string name(coll);
  Error busy;
  BorrowedClient client = borrow(operationDeadline(), "replace in " + name, busy);
  if (!client) return busy;
  UniqueCollection c = collection(client, db, coll);
  StackBson cmd;
  BSON_APPEND_UTF8(cmd.get(), "update", name.c_str());
  appendDocumentArray(cmd.get(), "updates", 1, [&](bson_t* one, std::size_t) {
    bson_t q;
    BSON_APPEND_DOCUMENT_BEGIN(one, "q", &q);
    bson_append_utf8(&q, "_id", 3, id.data(), static_cast<int>(id.size()));
    bson_append_document_end(one, &q);
    bson_t u;
    BSON_APPEND_DOCUMENT_BEGIN(one, "u", &u);
    appendDocument(&u, doc);
    bson_append_document_end(one, &u);
  });
  StackBson reply;
  if (Error err = write(c, cmd, "replace in " + name, reply)) return err;
  bson_iter_t it;
  // "n" counts the matched documents, not the changed ones, so replacing a document with an equal
  // one still succeeds. A count of 0 means the identifier does not exist.
  if (bson_iter_init_find(&it, reply.get(), "n") && BSON_ITER_HOLDS_NUMBER(&it) &&
      bson_iter_as_int64(&it) > 0) {
    return Error();
  }
  return Error::NotFound();
}

// Builds an ascending index on one field, named "key_1" for a field "key". Asking again for an
// index that exists with the same name and keys succeeds without doing anything, so this can run
// at every start.
Error MongoClient::ensureIndex(std::string_view coll, std::string_view key) {
  const std::string& db = database_;
  std::string collName(coll);
  Error busy;
  BorrowedClient client =
      borrow(operationDeadline(), "create index on " + collName + "." + std::string(key), busy);
  if (!client) return busy;
  UniqueCollection c = collection(client, db, coll);
  std::string name = std::string(key) + "_1";
  StackBson cmd;
  bson_t indexes, index, keys;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", collName.c_str());
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &keys);
  bson_append_int32(&keys, key.data(), static_cast<int>(key.size()), 1);
  // The nested parts are closed from the inside out: the keys first, and the index only after its
  // name has been added.
  bson_append_document_end(&index, &keys);
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  bson_error_t err;
  // Sent directly and not through write, so `wrote_` stays as it is and creating indexes does not
  // move findOne's reads to the primary.
  bool ok = mongoc_collection_write_command_with_opts(c.get(), cmd.get(), nullptr, nullptr, &err);
  if (!ok) return failure("create index on " + collName + "." + std::string(key), err);
  return Error();
}

Error MongoClient::ping() { return pingWithin(std::chrono::seconds(1)); }

// Asks for a sign of life over a pool of its own, so the answer does not depend on how busy the
// main pool is. That pool is made on the first call, and its timeouts stay those of that call's
// bound.
Error MongoClient::pingWithin(std::chrono::milliseconds bound) {
  auto start = std::chrono::steady_clock::now();
  bson_error_t err;
  mongoc_client_pool_t* pool;
  {
    // Held only while the pool is looked up or made, not during the ping, so a slow server does
    // not keep other callers at the lock.
    MutexLock lock(probeMu_);
    if (!probePool_) {
      UniqueUri uri(mongoc_uri_copy(uri_.get()));
      int32_t ms = static_cast<int32_t>(bound.count());
      mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
      mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, ms);
      mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, ms);
      UniqueClientPool made(mongoc_client_pool_new_with_error(uri.get(), &err));
      if (!made) return failure("ping", err);
      mongoc_client_pool_set_error_api(made.get(), MONGOC_ERROR_API_VERSION_2);
      probePool_ = std::move(made);
    }
    pool = probePool_.get();
  }
  // The null stands for the semaphore: no permit was taken from `free_`, so none may be given
  // back.
  BorrowedClient client(mongoc_client_pool_pop(pool), ClientReturner{pool, nullptr});
  StackBson cmd;
  BSON_APPEND_INT32(cmd.get(), "ping", 1);
  StackBson reply;
  bool ok =
      mongoc_client_command_simple(client.get(), "admin", cmd.get(), nullptr, reply.get(), &err);
  if (!ok) return failure("ping", err);
  // Selection, connecting and the socket each have the full bound, so together they could take
  // longer. The elapsed time, which includes making the pool, decides.
  if (std::chrono::steady_clock::now() - start > bound) {
    return Error::Of("ping: no answer within " + std::to_string(bound.count()) + " ms");
  }
  return Error();
}

}  // namespace tessaly

namespace tessaly {

Error MongoClient::findOneAndDelete(std::string_view coll, std::string_view key,
                                    std::string_view value, Document& out) {
  Error alongsideErr;
  // With no removals alongside there is nothing to report through `alongsideErr`, so it is
  // dropped.
  return findOneAndDeleteWith(coll, key, value, {}, out, alongsideErr);
}

Error MongoClient::findOneAndDeleteWith(std::string_view coll, std::string_view key,
                                        std::string_view value,
                                        const std::vector<Removal>& alongside, Document& out,
                                        Error& alongsideErr) {
  const std::string& db = database_;
  // A look-up, then a delete of exactly that "_id" whose count says who got
  // it: atomic on every server, where some servers' findAndModify reports
  // one removed document to each of several racing callers.
  std::string name(coll);
  // Every look-up and delete of the loop within the one deadline.
  const auto deadline = operationDeadline();
  // Each round looks for a match, tries to delete it and ends the call if that worked. The count
  // caps the rounds when others keep winning, and the deadline usually caps the time. The first
  // round skips the deadline check, so at least one attempt is made.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (attempt > 0 && std::chrono::steady_clock::now() >= deadline) {
      return Error::Of("find and delete in " + name + ": no document taken within " +
                       std::to_string(socketLimit_.count()) + " ms");
    }
    Error busy;
    // Borrowed anew in each round, so the connection goes back to the pool between attempts.
    BorrowedClient client = borrow(deadline, "find and delete in " + name, busy);
    if (!client) return busy;
    UniqueCollection c = collection(client, db, coll);
    StackBson filter, opts;
    bson_append_utf8(filter.get(), key.data(), static_cast<int>(key.size()), value.data(),
                     static_cast<int>(value.size()));
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    // Always the primary: a lagging secondary could keep offering documents that are already
    // deleted.
    UniqueReadPrefs prefs(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
    UniqueCursor cursor(
        mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), prefs.get()));
    const bson_t* found = nullptr;
    if (!mongoc_cursor_next(cursor.get(), &found)) {
      bson_error_t err;
      if (mongoc_cursor_error(cursor.get(), &err))
        return failure("find and delete in " + name, err);
      return Error::NotFound();
    }
    bson_iter_t id;
    if (!bson_iter_init_find(&id, found, "_id"))
      return Error::Of("find and delete in " + name + ": no _id");
    StackBson query;
    // Copies the "_id" with whatever type it has, so ObjectIds and texts both match exactly.
    bson_append_iter(query.get(), "_id", 3, &id);
    // Read before the cursor is closed, because `found` points into its memory; `query` already
    // holds its own copy of the "_id". Closing the cursor then leaves the connection free for the
    // delete.
    Document doc = readDocument(*found);
    cursor.reset();
    std::size_t removed = 0;
    // Task 0 deletes the document itself; the checks after atOnce rely on that place. `removed`
    // starts at 0 in each round, so it tells the outcome of this round alone.
    std::vector<Task> tasks{[&](const BorrowedClient& on) {
      return deleteMatching(on, db, coll, *query.get(), removed);
    }};
    // These run at the same time as the main delete and so do not depend on its outcome. They are
    // sent again in a further round, where what is already gone matches nothing.
    for (const Removal& r : alongside) {
      tasks.push_back([this, &db, &r](const BorrowedClient& on) {
        StackBson match;
        bson_append_utf8(match.get(), r.key.data(), static_cast<int>(r.key.size()), r.value.data(),
                         static_cast<int>(r.value.size()));
        std::size_t ignored = 0;
        return deleteMatching(on, db, r.collection, *match.get(), ignored);
      });
    }
    std::vector<Error> errors = atOnce(client, tasks);
    // Only the first failure alongside is kept, and it does not fail the call. `alongsideErr` is
    // not cleared here, so callers pass it in empty.
    for (std::size_t i = 1; i < errors.size(); ++i) {
      if (errors[i] && !alongsideErr) alongsideErr = std::move(errors[i]);
    }
    if (errors[0]) return std::move(errors[0]);
    // Of two callers that found the same "_id", one delete reports 1 and the other 0. The one with
    // 1 owns the document; the other goes round again.
    if (removed > 0) {
      out = std::move(doc);
      return Error();
    }
    // Another caller took this one; look for the next match.
  }
  return Error::Of("find and delete in " + name + ": the document kept being taken by others");
}

// Sends one delete command with `count` statements, whose match documents are filled in by
// filter(q, i). Callers keep `count` between 1 and kMaxDeletesPerWrite. The number removed is
// added to `removed` and not assigned, so a caller can total several commands.
template <typename Filter>
Error MongoClient::deleteStatements(const BorrowedClient& client, const std::string& db,
                                    std::string_view coll, std::size_t count, const Filter& filter,
                                    bool ordered, std::size_t& removed) {
  UniqueCollection c = collection(client, db, coll);
  std::string name(coll);
  StackBson cmd;
  BSON_APPEND_UTF8(cmd.get(), "delete", name.c_str());
  appendDocumentArray(cmd.get(), "deletes", count, [&filter](bson_t* one, std::size_t i) {
    bson_t q;
    BSON_APPEND_DOCUMENT_BEGIN(one, "q", &q);
    filter(&q, i);
    bson_append_document_end(one, &q);
    // A limit of 0 means no limit: the statement deletes every document it matches.
    BSON_APPEND_INT32(one, "limit", 0);
  });
  BSON_APPEND_BOOL(cmd.get(), "ordered", ordered);
  StackBson reply;
  if (Error err = write(c, cmd, "delete from " + name, reply)) return err;
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "n") && BSON_ITER_HOLDS_NUMBER(&it)) {
    // Cut off at 0 before the conversion, since a negative number would become a huge unsigned
    // one.
    removed += static_cast<std::size_t>(std::max<std::int64_t>(0, bson_iter_as_int64(&it)));
  }
  return Error();
}

Error MongoClient::deleteMatching(const BorrowedClient& client, const std::string& db,
                                  std::string_view coll, const bson_t& query,
                                  std::size_t& removed) {
  // Copies the fields of a ready-made query into the single statement's match.
  return deleteStatements(
      client, db, coll, 1, [&](bson_t* q, std::size_t) { bson_concat(q, &query); }, true, removed);
}

Error MongoClient::deleteAll(std::string_view coll, std::string_view key, std::string_view value) {
  const std::string& db = database_;
  Error busy;
  BorrowedClient client = borrow(operationDeadline(), "delete from " + std::string(coll), busy);
  if (!client) return busy;
  StackBson query;
  bson_append_utf8(query.get(), key.data(), static_cast<int>(key.size()), value.data(),
                   static_cast<int>(value.size()));
  // Needed for the call only. Matching nothing is a success here, unlike in findOneAndDelete.
  std::size_t removed = 0;
  return deleteMatching(client, db, coll, *query.get(), removed);
}

Error MongoClient::deleteEach(std::string_view coll, std::string_view key,
                              const std::vector<std::string>& values, std::size_t& removed) {
  const std::string& db = database_;
  // Each statement is an equality match, which every server serves from the
  // index on `key`; unordered, a statement that fails does not hold up the rest.
  Error busy;
  BorrowedClient client = borrow(operationDeadline(), "delete from " + std::string(coll), busy);
  if (!client) return busy;
  // Splits the values into commands on the one connection. Were the limit 1000, 2500 values would
  // go as 1000, 1000 and 500. `ordered` is false within a command, but a command that reports an
  // error ends the loop; what earlier ones removed stays counted.
  for (std::size_t start = 0; start < values.size(); start += kMaxDeletesPerWrite) {
    std::size_t n = std::min(kMaxDeletesPerWrite, values.size() - start);
    auto filter = [&](bson_t* q, std::size_t i) {
      const std::string& v = values[start + i];
      bson_append_utf8(q, key.data(), static_cast<int>(key.size()), v.data(),
                       static_cast<int>(v.size()));
    };
    if (Error err = deleteStatements(client, db, coll, n, filter, false, removed)) return err;
  }
  return Error();
}

Error MongoClient::deleteCreatedBefore(std::string_view coll, std::string_view key,
                                       std::int64_t seconds, std::size_t batch,
                                       std::size_t& removed, const std::function<bool()>& between) {
  const std::string& db = database_;
  // At least 1, so that a batch can fill and be sent, and at most what one delete command may
  // carry.
  batch = std::clamp<std::size_t>(batch, 1, kMaxDeletesPerWrite);
  std::string name(coll);
  // One cursor over the old documents for the whole removal: a server that
  // cannot serve the range from an index (the bundled one filters every
  // document itself) then reads the collection once, not once per batch.
  // Each batch goes on a second connection while the cursor waits, one
  // statement per document: its "_id" makes the match exact, its key lets
  // the bundled server use the key's index, as it cannot the one on "_id".
  const auto deadline = operationDeadline();
  Error busy;
  BorrowedClient reader = borrow(deadline, "find in " + name, busy);
  if (!reader) return busy;
  // Both borrows share one deadline, so waiting for the second does not start a fresh period. If
  // it fails, the reader goes back to the pool on return.
  BorrowedClient writer = borrow(deadline, "delete from " + name, busy);
  if (!writer) return busy;
  UniqueCollection c = collection(reader, db, coll);
  StackBson filter, opts;
  // "$lt" with an ObjectId compares only with other ObjectIds, so documents stored under a text
  // "_id" by insertOnce are not removed by age.
  appendIdRange(filter.get(), "$lt", oidOfSecond(seconds));
  bson_t projection;
  // Only the two fields the delete statements use are fetched, not whole documents.
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  bson_append_int32(&projection, key.data(), static_cast<int>(key.size()), 1);
  bson_append_document_end(opts.get(), &projection);
  // The server sends about as many documents at a time as one delete command takes.
  BSON_APPEND_INT64(opts.get(), "batchSize", static_cast<std::int64_t>(batch));
  UniqueReadPrefs prefs(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  UniqueCursor cursor(
      mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), prefs.get()));
  // Owns copies of the id and the key's text, as the cursor's current document is gone once it
  // moves on. Without a text under the key, `key` stays empty and the match is by "_id" alone.
  struct Old {
    bson_oid_t id;
    std::optional<std::string> key;
  };
  std::vector<Old> olds;
  olds.reserve(batch);
  // Deletes what has been collected and empties the list for the next batch. `match` reads `olds`
  // during the call, so the clearing has to come after it.
  auto removeOlds = [&]() -> Error {
    auto match = [&](bson_t* q, std::size_t i) {
      BSON_APPEND_OID(q, "_id", &olds[i].id);
      if (const std::optional<std::string>& k = olds[i].key) {
        bson_append_utf8(q, key.data(), static_cast<int>(key.size()), k->data(),
                         static_cast<int>(k->size()));
      }
    };
    Error err = deleteStatements(writer, db, coll, olds.size(), match, false, removed);
    olds.clear();
    return err;
  };
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) continue;
    Old& old = olds.emplace_back(Old{*bson_iter_oid(&it), std::nullopt});
    // Starts again from the front: the search for "_id" has moved the iterator, and the key may
    // stand before it.
    if (bson_iter_init(&it, doc) &&
        bson_iter_find_w_len(&it, key.data(), static_cast<int>(key.size())) &&
        BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&it, &len);
      old.key.emplace(text, len);
    }
    // Sends only full batches from the loop. For 250 documents and a batch of 100 there are two
    // deletes here, each followed by a call of `between`, and the last 50 go after the loop.
    if (olds.size() < batch) continue;
    if (Error err = removeOlds()) return err;
    // A false from `between` ends the removal early and counts as success; `removed` tells how far
    // it got.
    if (!between()) return Error();
  }
  bson_error_t err;
  // Checked before the last partial batch, so after a failed read the documents still collected
  // are left in place. Batches already deleted stay deleted and counted.
  if (mongoc_cursor_error(cursor.get(), &err)) return failure("find in " + name, err);
  // When the last batch was exactly full, nothing is left, and a delete command without statements
  // would be refused.
  if (olds.empty()) return Error();
  return removeOlds();
}

}  // namespace tessaly
