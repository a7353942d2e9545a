// The pooled MongoDB client: connecting, inserts, finds and indexes.
#include "adapters/mongo.h"

#include <mutex>

#include "adapters/percent_decode.h"
#include "app/log.h"

namespace tessaly {
namespace {

// Opens a pool of MongoDB clients and runs single-document inserts, finds and index creation on
// it. connect sets up the driver, checks that a server answers through a short-lived probe client,
// and only then builds the pool that borrow takes from. Each operation borrows a client for its
// own duration and turns driver failures into an Error. Error text from the driver or server
// passes through redact, which uses the passwords connect took from the address. insertOne also
// sets wrote_, which moves later finds to the primary.
void initDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own diagnostics would go to stderr unseen; keep the
    // warnings and errors in the process log instead.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
          // Lower levels are more severe in the driver, so this lets errors, critical messages and
          // warnings through and drops the rest.
          if (level <= MONGOC_LOG_LEVEL_WARNING) {
            logPrint(std::string("mongodb: ") + domain + ": " + message);
          }
        },
        nullptr);
  });
}

// The password part of "user:password@hosts/...", as written.
std::string passwordIn(std::string_view address) {
  // Cutting at the first "/" or "?" keeps an "@" in the database path or options from being taken
  // for the one before the hosts.
  size_t end = address.find_first_of("/?");
  std::string_view authority = address.substr(0, end);
  // The last "@" ends the user info and the first ":" in it starts the password, so
  // "bob:a:b@c@host/db" gives "a:b@c".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(userinfo.substr(colon + 1));
}

void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  // An empty pattern matches at every position, so without this return an address with no password
  // would have the mask inserted endlessly.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a password such as "x", which also occurs in
  // the mask "xxxxx", cannot make the loop match its own output.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

bool isSelectionFailure(const bson_error_t& err) {
  // Only the domain is compared, so every server selection error counts, whatever its code or
  // message.
  return err.domain == MONGOC_ERROR_SERVER_SELECTION;
}

// The first write error or write-concern error in an insert's reply.
std::string writeErrorIn(const bson_t& reply) {
  bson_iter_t it, child;
  for (const char* key : {"writeErrors", "writeConcernError"}) {
    if (!bson_iter_init_find(&it, &reply, key)) continue;
    // For {"writeErrors": [{"index": 0, "errmsg": "dup"}]} the iterator enters the array, steps to
    // element "0" and then enters that document; the result is "dup". A "writeConcernError" is a
    // plain document and is entered directly in the next branch.
    if (BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child) && bson_iter_next(&child) &&
        BSON_ITER_HOLDS_DOCUMENT(&child)) {
      bson_iter_recurse(&child, &it);  // into the first write error
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      bson_iter_recurse(&it, &it);
    } else {
      return std::string(key);
    }
    // After recursing, the iterator stands before the first field, so the loop sees every field.
    // An error without a text "errmsg" is reported by its key, so it still gives a non-empty
    // result.
    bson_iter_t msg = it;
    while (bson_iter_next(&msg)) {
      if (std::string_view(bson_iter_key(&msg)) == "errmsg" && BSON_ITER_HOLDS_UTF8(&msg)) {
        return bson_iter_utf8(&msg, nullptr);
      }
    }
    return std::string(key);
  }
  // An empty string is how callers recognise that the reply holds neither kind of error.
  return "";
}

}  // namespace

Error MongoClient::connect(std::string_view address, const MongoTimeouts& timeouts,
                           std::unique_ptr<MongoClient>& out) {
  initDriverOnce();
  std::unique_ptr<MongoClient> client(new MongoClient());
  std::string raw = passwordIn(address);
  // Messages may quote the password as written or decoded, so both forms are kept: "p%40ss" and
  // "p@ss". If decoding fails, the raw form stands in for both. This has to precede parsing,
  // because a parse error is already redacted.
  client->passwords_ = {raw, percentDecode(raw).value_or(raw)};

  std::string text = "mongodb://" + std::string(address);
  bson_error_t err;
  UniqueUri uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) {
    return Error::Of(client->redact(err.message));
  }
  const char* db = mongoc_uri_get_database(uri.get());
  // An address that names no database falls back to "test".
  client->defaultDatabase_ = (db != nullptr && *db != '\0') ? db : "test";

  // Every write is acknowledged, whatever the connection string asks.
  const mongoc_write_concern_t* wc = mongoc_uri_get_write_concern(uri.get());
  int32_t w = mongoc_write_concern_get_w(wc);
  if (w == MONGOC_WRITE_CONCERN_W_UNACKNOWLEDGED || w == MONGOC_WRITE_CONCERN_W_ERRORS_IGNORED) {
    // The URI owns its write concern and exposes it as const, so a copy is changed and set back.
    // Copying keeps the other write concern settings, and since the URI takes its own copy, this
    // one is destroyed here.
    mongoc_write_concern_t* ack = mongoc_write_concern_copy(wc);
    mongoc_write_concern_set_w(ack, 1);
    mongoc_uri_set_write_concern(uri.get(), ack);
    mongoc_write_concern_destroy(ack);
  }

  // The first answer is awaited on a client of its own, which keeps trying
  // for the whole wait instead of giving up after one round of attempts.
  {
    // The probe gets a copy of the URI so that its long timeouts do not carry over to the pool.
    UniqueUri probeUri(mongoc_uri_copy(uri.get()));
    int32_t first = static_cast<int32_t>(timeouts.firstAnswer.count());
    mongoc_uri_set_option_as_int32(probeUri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, first);
    mongoc_uri_set_option_as_int32(probeUri.get(), MONGOC_URI_CONNECTTIMEOUTMS, first);
    mongoc_uri_set_option_as_bool(probeUri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
    UniqueClient probe(mongoc_client_new_from_uri_with_error(probeUri.get(), &err));
    if (!probe) return Error::Of(client->redact(err.message));
    mongoc_client_set_error_api(probe.get(), MONGOC_ERROR_API_VERSION_2);
    // Selecting a server needs its answer to the handshake, and runs no
    // command, so closing the probe leaves nothing to clean up on the server.
    UniqueReadPrefs prefs(mongoc_read_prefs_new(MONGOC_READ_SECONDARY_PREFERRED));
    // The description returned belongs to the caller. It is wanted only as proof that a server
    // answered, and a secondary is enough when no primary is available.
    mongoc_server_description_t* sd =
        mongoc_client_select_server(probe.get(), false, prefs.get(), &err);
    if (sd == nullptr) {
      if (isSelectionFailure(err)) return Error::Of("no reachable servers");
      return Error::Of(client->redact(err.message));
    }
    mongoc_server_description_destroy(sd);
  }

  // These replace any such timeouts given in the connection string, and must be set before the
  // pool is created from the URI.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 static_cast<int32_t>(timeouts.serverSelection.count()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS,
                                 static_cast<int32_t>(timeouts.connect.count()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS,
                                 static_cast<int32_t>(timeouts.socket.count()));
  UniqueClientPool pool(mongoc_client_pool_new_with_error(uri.get(), &err));
  if (!pool) return Error::Of(client->redact(err.message));
  // The error API version has to be set before the first client is popped from the pool.
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  client->uri_ = std::move(uri);
  client->pool_ = std::move(pool);
  // The caller's pointer is assigned only here, so after any earlier return it still holds what it
  // held before.
  out = std::move(client);
  return Error();
}

BorrowedClient MongoClient::borrow() {
  // The pop waits while every client of the pool is in use, so code holding one borrowed client
  // should not wait for another. The deleter keeps a raw pool pointer, so a borrowed client must
  // be released before this MongoClient is destroyed.
  return BorrowedClient(mongoc_client_pool_pop(pool_.get()), ClientReturner{pool_.get()});
}

std::string MongoClient::redact(std::string text) const {
  for (const std::string& p : passwords_) replaceAll(text, p, "xxxxx");
  return text;
}

Error MongoClient::failure(std::string_view what, const bson_error_t& err) const {
  // Selection failures get a short fixed text in place of the driver's message, the same wording
  // connect uses.
  if (isSelectionFailure(err)) return Error::Of(std::string(what) + ": no reachable servers");
  return Error::Of(std::string(what) + ": " + redact(err.message));
}

Error MongoClient::insertOne(const std::string& db, const std::string& coll, const bson_t& doc) {
  BorrowedClient client = borrow();
  UniqueCollection c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  // A plain insert command: the driver's insert helpers would add an "_id" of their own.
  bson_t cmd = BSON_INITIALIZER;
  bson_t docs;
  BSON_APPEND_UTF8(&cmd, "insert", coll.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cmd, "documents", &docs);
  // Array elements in BSON are keyed by their index as text, so the only document goes under "0".
  BSON_APPEND_DOCUMENT(&docs, "0", &doc);
  bson_append_array_end(&cmd, &docs);
  BSON_APPEND_BOOL(&cmd, "ordered", true);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_collection_write_command_with_opts(c.get(), &cmd, nullptr, &reply, &err);
  bson_destroy(&cmd);
  // Set even when the command failed, since a write whose reply was lost may still have reached
  // the server. From then on findOne reads from the primary, where a lagging secondary cannot hide
  // the new document.
  wrote_.store(true, std::memory_order_relaxed);
  Error result;
  if (!ok) {
    result = failure("insert into " + coll, err);
  } else if (std::string msg = writeErrorIn(reply); !msg.empty()) {
    result = Error::Of("insert into " + coll + ": " + redact(msg));
  }
  // The driver initialises the reply on success and failure alike, so it is destroyed on both
  // paths.
  bson_destroy(&reply);
  return result;
}

Error MongoClient::findOne(const std::string& db, const std::string& coll, std::string_view key,
                           std::string_view value, UniqueBson& out) {
  BorrowedClient client = borrow();
  UniqueCollection c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  bson_t filter = BSON_INITIALIZER;
  // Lengths are passed explicitly because a string_view need not end in a null byte.
  bson_append_utf8(&filter, key.data(), static_cast<int>(key.size()), value.data(),
                   static_cast<int>(value.size()));
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", 1);
  // With a single batch the server closes the cursor itself, leaving none open after the one
  // document is read.
  BSON_APPEND_BOOL(&opts, "singleBatch", true);
  UniqueReadPrefs prefs(mongoc_read_prefs_new(wrote_.load(std::memory_order_relaxed)
                                                  ? MONGOC_READ_PRIMARY
                                                  : MONGOC_READ_SECONDARY_PREFERRED));
  UniqueCursor cursor(mongoc_collection_find_with_opts(c.get(), &filter, &opts, prefs.get()));
  bson_destroy(&filter);
  bson_destroy(&opts);
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    // The document belongs to the cursor and goes away with it, so the caller receives a copy of
    // its own.
    out.reset(bson_copy(doc));
    return Error();
  }
  bson_error_t err;
  // A false return from the cursor means either no match or a failure, and only this check tells
  // them apart. In both cases `out` is left untouched.
  if (mongoc_cursor_error(cursor.get(), &err)) return failure("find in " + coll, err);
  return Error::Of("not found");
}

Error MongoClient::ensureIndex(const std::string& db, const std::string& coll, std::string_view key) {
  BorrowedClient client = borrow();
  UniqueCollection c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  // The name follows the server's convention of field and direction: an ascending index on "email"
  // is "email_1". Repeating the same request then finds the index already there and succeeds.
  std::string name = std::string(key) + "_1";
  bson_t cmd = BSON_INITIALIZER;
  bson_t indexes, index, keys;
  BSON_APPEND_UTF8(&cmd, "createIndexes", coll.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &keys);
  bson_append_int32(&keys, key.data(), static_cast<int>(key.size()), 1);
  // Nested documents must be closed innermost first, before their parent takes another field. The
  // finished command has the form {createIndexes: coll, indexes: [{key: {email: 1}, name:
  // "email_1"}]}.
  bson_append_document_end(&index, &keys);
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(&cmd, &indexes);
  bson_error_t err;
  bool ok = mongoc_collection_write_command_with_opts(c.get(), &cmd, nullptr, nullptr, &err);
  bson_destroy(&cmd);
  if (!ok) return failure("create index on " + coll + "." + std::string(key), err);
  return Error();
}

}  // namespace tessaly
