// The store floors and fixtures, straight on the MongoDB C driver:
//   tessaly-bench-store HOST:PORT DB insert RUNS       one acknowledged insert
//   tessaly-bench-store HOST:PORT DB find RUNS IDS     one find-one by "id"
//   tessaly-bench-store HOST:PORT DB find-fake RUNS NAMES   one by "fake"
//   tessaly-bench-store HOST:PORT DB fill CAPTCHAS [LOADERS]   bulk-stored captchas
//   tessaly-bench-store HOST:PORT DB map NAMES         public name -> file
// insert prints "median_ms=M", find and find-fake "median_ms=M p99_ms=P"; fill prints "stored=N
// seconds=S ..."; map prints one "NAME REAL" line per name of the file NAMES.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mongoc/mongoc.h>

#include "base/error.h"
#include "stats.h"

namespace {

using tessaly::Error;
using tessaly::bench::Clock;

// Measures single inserts and finds against a MongoDB server, bulk-loads made-up captchas, or
// looks up stored picture names. The chosen mode runs on a client that connect has already proved
// with a ping; loading opens a further client per thread instead. Documents are built as owned
// BSON and handed to the driver as borrowed pointers, and failures travel back as Error values
// until main prints them. Mapping names and timing finds need documents stored beforehand, since a
// value without a match ends the run. This first constant counts captchas per batch, not
// documents: a full batch is 1000 captchas, so 6000 picture documents and 1000 each of captchas
// and solutions.
constexpr std::size_t kFillBatch = 1000;
// captchaSolDoc writes out one category per picture by hand, so a change here needs the same
// change in that list.
constexpr int kPicturesPerCaptcha = 6;

// Handles made from a client, such as databases, collections and cursors, must be destroyed before
// it. Functions below get this by declaring the client first, as locals are destroyed in reverse
// order.
struct ClientDeleter {
  void operator()(mongoc_client_t* client) const { mongoc_client_destroy(client); }
};
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;

struct DatabaseDeleter {
  void operator()(mongoc_database_t* db) const { mongoc_database_destroy(db); }
};
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;

struct CollectionDeleter {
  void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// Frees documents made on the heap by bson_new or BCON_NEW. The child bson_t values in appendList
// and ensureIndex are closed by their matching end call instead and never go through this deleter.
struct BsonDeleter {
  void operator()(bson_t* doc) const { bson_destroy(doc); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

// Must be called only after a driver call has reported failure, because the driver leaves `err`
// without a meaningful message otherwise.
Error driverError(const std::string& what, const bson_error_t& err) {
  return Error::Of(what + ": " + err.message);
}

// Identifiers shaped like `uuidgen`'s, from a seeded generator.
class IdMaker {
 public:
  IdMaker() : rng_(std::random_device{}()) {}
  std::string next() {
    // Two 64-bit draws supply the digits. The fixed 4 and the 0x8000 bit put version 4 and the
    // variant where a random UUID has them; the 0x3fff mask keeps the fourth group between 8000
    // and bfff.
    const auto a = rng_(), b = rng_();
    // The text takes 8+4+4+4+12 digits and four hyphens, 36 characters, and its terminator makes
    // 37, so it fits without truncation.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                  0x8000 | (static_cast<unsigned>(b >> 48) & 0x3fff),
                  static_cast<unsigned long long>(b) & 0xffffffffffffULL);
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

// Each picture gets the same "real" path, while "fake" is the public name that find-fake and map
// search by. The caller owns the returned document.
BsonPtr imgFakePathDoc(const std::string& captchaId, const std::string& fake) {
  BsonPtr doc(bson_new());
  BSON_APPEND_UTF8(doc.get(), "captchaid", captchaId.c_str());
  BSON_APPEND_UTF8(doc.get(), "real", "leopard/rgb-640x480.png");
  BSON_APPEND_UTF8(doc.get(), "fake", fake.c_str());
  return doc;
}

// BSON stores an array as a document whose keys are "0", "1", "2" and so on, so each key is made
// from the position. An empty `items` gives an empty array.
void appendList(bson_t* doc, const char* key, const std::vector<std::string>& items) {
  bson_t array;
  bson_append_array_begin(doc, key, -1, &array);
  char index[16];
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char* k = nullptr;
    // The driver points `k` either at a constant string of its own or into `index`, so `k` must be
    // used before the next round reuses that buffer.
    bson_uint32_to_string(static_cast<uint32_t>(i), &k, index, sizeof index);
    bson_append_utf8(&array, k, -1, items[i].c_str(), -1);
  }
  // Until this call `doc` is still open for the array, and nothing else may be appended to it.
  bson_append_array_end(doc, &array);
}

// Shares its "id" with the captchaDoc of the same captcha. Here "imgs" holds real file names, all
// alike, whereas captchaDoc stores the public ones; "imgssolution" pairs with "imgs" by position.
BsonPtr captchaSolDoc(const std::string& id) {
  const std::vector<std::string> files(kPicturesPerCaptcha, "rgb-640x480.png");
  const std::vector<std::string> categories = {"leopard", "other", "leopard",
                                               "other",   "other", "leopard"};
  BsonPtr doc(bson_new());
  BSON_APPEND_UTF8(doc.get(), "id", id.c_str());
  appendList(doc.get(), "imgs", files);
  appendList(doc.get(), "imgssolution", categories);
  BSON_APPEND_UTF8(doc.get(), "question", "leopard");
  BSON_APPEND_UTF8(doc.get(), "date", "");
  return doc;
}

// Appends to `lines` and skips empty ones. A file with nothing but empty lines is an error, which
// lets timeFinds take a remainder by the number of values without dividing by zero.
Error readLines(const char* path, std::vector<std::string>& lines) {
  std::ifstream in(path);
  if (!in) return Error::Of(std::string("open ") + path + ": cannot read");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return Error::Of(std::string(path) + " holds no line");
  return Error();
}

// The same ascending single-key index that the service makes at start-up.
Error ensureIndex(mongoc_collection_t* collection, const char* key) {
  // The command has the form {createIndexes: collection, indexes: [{key: {id: 1}, name: "id_1"}]}.
  // The server accepts a repeat of an index that already exists with the same definition, so each
  // run may send it.
  BsonPtr cmd(bson_new());
  bson_t indexes, index, keys;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", mongoc_collection_get_name(collection));
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &keys);
  BSON_APPEND_INT32(&keys, key, 1);
  // Children are closed from the innermost outwards, since a parent cannot take more fields while
  // a child is open. That is why "name" is appended after "keys" ends and before "index" does.
  bson_append_document_end(&index, &keys);
  BSON_APPEND_UTF8(&index, "name", (std::string(key) + "_1").c_str());
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(cmd.get(), &indexes);
  bson_error_t err;
  if (!mongoc_collection_write_command_with_opts(collection, cmd.get(), nullptr, nullptr, &err)) {
    return driverError(std::string("create index on ") + key, err);
  }
  return Error();
}

// Finds the first document whose `key` equals `value`; `found` tells whether there was one.
Error findOne(mongoc_collection_t* collection, const char* key, const std::string& value,
              bool& found, std::string* real) {
  BsonPtr filter(bson_new());
  BSON_APPEND_UTF8(filter.get(), key, value.c_str());
  BsonPtr opts(bson_new());
  // One document in a single batch lets the server close its cursor with the first reply, so a
  // timed find costs one round trip and no later clean-up request.
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  CursorPtr cursor(mongoc_collection_find_with_opts(collection, filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  found = mongoc_cursor_next(cursor.get(), &doc);
  bson_error_t err;
  // mongoc_cursor_next returns false both for no match and for a failure. Only the cursor's error
  // tells them apart; a plain miss returns no error with `found` false.
  if (!found && mongoc_cursor_error(cursor.get(), &err)) return driverError("find", err);
  bson_iter_t it;
  // `doc` belongs to the cursor, so the text is copied out while the cursor is alive. A document
  // without a string "real" leaves `*real` as the caller had it.
  if (found && real != nullptr && bson_iter_init_find(&it, doc, "real") &&
      BSON_ITER_HOLDS_UTF8(&it)) {
    *real = bson_iter_utf8(&it, nullptr);
  }
  return Error();
}

// The inserted documents stay in the collection afterwards, so each run makes it slightly larger.
Error timeInserts(mongoc_database_t* db, long runs) {
  CollectionPtr collection(mongoc_database_get_collection(db, "imgfakepath"));
  IdMaker ids;
  std::vector<double> samples;
  // The bound is inclusive: 100 runs make 101 inserts, of which the last 100 are sampled.
  for (long i = 0; i <= runs; ++i) {
    // Built before the clock starts, so generating identifiers and BSON is not part of the sample.
    BsonPtr doc = imgFakePathDoc(ids.next(), ids.next() + ".png");
    bson_error_t err;
    const auto start = Clock::now();
    const bool ok =
        mongoc_collection_insert_one(collection.get(), doc.get(), nullptr, nullptr, &err);
    const double ms = tessaly::bench::millisSince(start);
    if (!ok) return driverError("insert into imgfakepath", err);
    if (i > 0) samples.push_back(ms);  // the first one opens the connection
  }
  std::printf("median_ms=%.4f\n", tessaly::bench::median(samples));
  return Error();
}

// Times finds by `key` in `collection` of each value listed in `file`, in turn.
Error timeFinds(mongoc_database_t* db, const char* collectionName, const char* key, long runs,
                const char* file) {
  std::vector<std::string> values;
  if (Error err = readLines(file, values)) return err;
  CollectionPtr collection(mongoc_database_get_collection(db, collectionName));
  // Without the index a find would scan the collection, and the figures would grow with the
  // store's size. Creating it comes before the loop, outside the samples.
  if (Error err = ensureIndex(collection.get(), key)) return err;
  std::vector<double> samples;
  for (long i = 0; i <= runs; ++i) {
    // Values repeat in file order: with 3 values and 5 runs, i goes from 0 to 5 and picks 0, 1, 2,
    // 0, 1, 2, the first of them unsampled.
    const std::string& value = values[static_cast<std::size_t>(i) % values.size()];
    bool found = false;
    const auto start = Clock::now();
    Error err = findOne(collection.get(), key, value, found, nullptr);
    const double ms = tessaly::bench::millisSince(start);
    if (err) return err;
    // A miss ends the run, so the samples hold only finds that returned a document.
    if (!found) return Error::Of(std::string("find by ") + key + ": nothing stored for " + value);
    if (i > 0) samples.push_back(ms);
  }
  const double p99 = tessaly::bench::quantile(samples, 0.99);
  std::printf("median_ms=%.4f p99_ms=%.4f\n", tessaly::bench::median(samples), p99);
  return Error();
}

// Sends the documents in one call and empties `docs` only on success, leaving it ready for the
// next batch. `view` borrows the pointers, so `docs` must stay untouched until the insert returns.
Error insertBatch(mongoc_collection_t* collection, std::vector<BsonPtr>& docs) {
  std::vector<const bson_t*> view;
  view.reserve(docs.size());
  for (const BsonPtr& d : docs) view.push_back(d.get());
  bson_error_t err;
  if (!mongoc_collection_insert_many(collection, view.data(), view.size(), nullptr, nullptr,
                                     &err)) {
    return driverError(std::string("insert many into ") + mongoc_collection_get_name(collection),
                       err);
  }
  docs.clear();
  return Error();
}

BsonPtr captchaDoc(const std::string& id, const std::vector<std::string>& names) {
  BsonPtr doc(bson_new());
  BSON_APPEND_UTF8(doc.get(), "id", id.c_str());
  appendList(doc.get(), "imgs", names);
  BSON_APPEND_UTF8(doc.get(), "question", "leopard");
  BSON_APPEND_UTF8(doc.get(), "date", "");
  return doc;
}

// mongoc_client_new only parses the address and gives null when it cannot; the ping is what makes
// the driver contact the server, so an unreachable one is reported here rather than in a
// measurement.
Error connect(const std::string& address, ClientPtr& client) {
  const std::string uri = "mongodb://" + address;
  client.reset(mongoc_client_new(uri.c_str()));
  if (!client) return Error::Of("cannot read the connection string " + uri);
  BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t err;
  if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr, &err)) {
    return driverError("connect to " + address, err);
  }
  return Error();
}

// Stores `count` whole captchas as the service stores them: six picture
// mappings, the captcha and its solution each; in batches.
Error fillPart(const std::string& address, const std::string& dbName, long count) {
  // Each call has a client of its own because a mongoc_client_t may not be used by several threads
  // at once, and fill runs this function on many.
  ClientPtr client;
  if (Error err = connect(address, client)) return err;
  DatabasePtr db(mongoc_client_get_database(client.get(), dbName.c_str()));
  CollectionPtr captchas(mongoc_database_get_collection(db.get(), "captchas"));
  CollectionPtr solutions(mongoc_database_get_collection(db.get(), "captchassolutions"));
  CollectionPtr pictures(mongoc_database_get_collection(db.get(), "imgfakepath"));
  IdMaker ids;
  std::vector<BsonPtr> captchaDocs, solutionDocs, pictureDocs;
  for (long i = 0; i < count; ++i) {
    const std::string id = ids.next();
    std::vector<std::string> names;
    for (int k = 0; k < kPicturesPerCaptcha; ++k) {
      names.push_back(ids.next() + ".png");
      pictureDocs.push_back(imgFakePathDoc(id, names.back()));
    }
    captchaDocs.push_back(captchaDoc(id, names));
    solutionDocs.push_back(captchaSolDoc(id));
    // The second condition flushes the remainder: a count of 2500 is sent after 1000, 2000 and
    // 2500 captchas. The three lists are flushed together, so none of them is empty here.
    if (solutionDocs.size() == kFillBatch || i + 1 == count) {
      // Pictures go first and solutions last, so a captcha is stored only after its pictures, and
      // a solution only after both.
      if (Error err = insertBatch(pictures.get(), pictureDocs)) return err;
      if (Error err = insertBatch(captchas.get(), captchaDocs)) return err;
      if (Error err = insertBatch(solutions.get(), solutionDocs)) return err;
    }
  }
  return Error();
}

// fillPart on `loaders` connections at once, sharing `count` between them.
Error fill(const std::string& address, const std::string& dbName, long count, long loaders) {
  // Needs a count of at least 1, since the upper bound may not lie below the lower one. With no
  // more loaders than captchas, each thread gets a share of one or more.
  loaders = std::clamp(loaders, 1L, count);
  std::mutex mu;
  Error first;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (long t = 0; t < loaders; ++t) {
    // The remainder goes to the first threads: 10 captchas on 3 loaders make shares of 4, 3 and 3.
    const long share = count / loaders + (t < count % loaders ? 1 : 0);
    // `share` is copied because it ends with each round of the loop; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, share] {
      Error err = fillPart(address, dbName, share);
      std::lock_guard<std::mutex> lock(mu);
      // Keeps the first error to arrive, under the lock. The other loaders carry on with their
      // shares, and what they store remains.
      if (err && !first) first = err;
    });
  }
  for (std::thread& t : threads) t.join();
  if (first) return first;
  const double seconds = tessaly::bench::millisSince(start) / 1000;
  // The time includes each loader's connecting. The floor of 0.001 seconds keeps the division away
  // from zero.
  std::printf("stored=%ld seconds=%.1f loaders=%ld per_second=%.0f\n", count, seconds, loaders,
              count / std::max(seconds, 0.001));
  return Error();
}

// Prints in the file's order and stops at the first unknown name, after the lines before it have
// already been printed.
Error mapNames(mongoc_database_t* db, const char* namesFile) {
  std::vector<std::string> names;
  if (Error err = readLines(namesFile, names)) return err;
  CollectionPtr collection(mongoc_database_get_collection(db, "imgfakepath"));
  for (const std::string& name : names) {
    bool found = false;
    std::string real;
    if (Error err = findOne(collection.get(), "fake", name, found, &real)) return err;
    if (!found) return Error::Of("find by fake: no picture stored for " + name);
    std::printf("%s %s\n", name.c_str(), real.c_str());
  }
  return Error();
}

// Relies on main having checked for at least five arguments. As a function of its own it releases
// its client and database on return, before main calls mongoc_cleanup.
Error run(int argc, char** argv) {
  ClientPtr client;
  if (Error err = connect(argv[1], client)) return err;
  DatabasePtr db(mongoc_client_get_database(client.get(), argv[2]));
  const std::string_view mode = argv[3];
  // Handled before the count is parsed, because here argv[4] is a file name and not a number.
  if (mode == "map" && argc == 5) return mapNames(db.get(), argv[4]);
  const long n = tessaly::bench::countArg(argv[4]);
  if (n == 0) return Error::Of(std::string("not a positive count: ") + argv[4]);
  if (mode == "insert" && argc == 5) return timeInserts(db.get(), n);
  if (mode == "find" && argc == 6)
    return timeFinds(db.get(), "captchassolutions", "id", n, argv[5]);
  if (mode == "find-fake" && argc == 6)
    return timeFinds(db.get(), "imgfakepath", "fake", n, argv[5]);
  if (mode == "fill" && (argc == 5 || argc == 6)) {
    const long loaders = argc == 6 ? tessaly::bench::countArg(argv[5]) : 1;
    if (loaders == 0) return Error::Of(std::string("not a positive count: ") + argv[5]);
    return fill(argv[1], argv[2], n, loaders);
  }
  return Error::Of("unknown mode or wrong arguments");
}

// The driver's warnings (such as a server without "endSessions") would
// clutter the report; its errors still show.
void logErrorsOnly(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver numbers its levels from the most severe upwards, error then critical then warning,
  // so this lets the first two through.
  if (level <= MONGOC_LOG_LEVEL_CRITICAL) std::fprintf(stderr, "%s: %s\n", domain, message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s HOST:PORT DB insert RUNS | find RUNS IDS | find-fake RUNS NAMES |"
                 " fill CAPTCHAS [LOADERS] | map NAMES\n",
                 argv[0]);
    return 2;
  }
  // Must come before any other use of the driver, and mongoc_cleanup after the last one.
  mongoc_init();
  mongoc_log_set_handler(logErrorsOnly, nullptr);
  Error err = run(argc, argv);
  if (err) std::fprintf(stderr, "%s: %s\n", argv[0], err.text().c_str());
  mongoc_cleanup();
  return err ? 1 : 0;
}
