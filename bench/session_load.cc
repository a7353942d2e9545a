// Whole visitor sessions in closed loop, against the service or as their store operations alone:
//   tessaly-bench-session visit HOST PORT VISITORS SECONDS [SECRET]
//       each visitor, over and over, on connections of its own: GET /captcha, its pictures at
//       once (one connection each, as a browser opens them), POST /answer of "nothing
//       selected", and with SECRET the site's POST /verify on one more connection; against
//       a loopback address each visitor connects from its own (127.1.X.Y)
//   tessaly-bench-session floor HOST:PORT DB VISITORS SECONDS SETTINGS [in-turn]
//       each visitor, over and over, the store operations the service makes for such a
//       visit, straight on the driver, in database DB under the service's own collection
//       names and indexes: the same commands with the same documents, in the same order,
//       at once where the service sends them at once (one after another with in-turn);
//       SETTINGS is "default", "answer-once" or "answer-once-verify"
// Both print "sessions=N seconds=S errors=E cpu_ms=C" (C: this process's CPU) and each step's
// "STEP_p50=MS STEP_p99=MS STEP_mean=MS"; floor also each step's round trips, "STEP_trips=N
// STEP_waits=W" (W: those a request waited for one after another, summed over the step's requests).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mongoc/mongoc.h>

#include "stats.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using tessaly::bench::Clock;
using tessaly::bench::millisSince;

// The steps of a visit, in order, each timed from its first request to its last reply.
enum Step { kCaptcha, kPictures, kAnswer, kVerify, kSteps };
constexpr const char* kStepNames[kSteps] = {"captcha", "pictures", "answer", "verify"};

struct Tally {
  std::mutex mu;
  long sessions = 0;
  long errors = 0;
  std::string firstError;  // of the visit that failed first, for the log
  std::vector<double> stepMs[kSteps];
};

// One connection of a visitor: opened for the visit, closed at its end.
class Connection {
 public:
  // From `from`'s address on an IPv4 loopback `at` (any port), otherwise from where the
  // system picks.
  Connection(asio::io_context& io, const tcp::endpoint& at, const asio::ip::address& from)
      : socket_(io) {
    if (at.address().is_loopback() && at.address().is_v4() && from.is_v4()) {
      socket_.open(tcp::v4());
      // The port is chosen at connect, by the whole address pair: a bind to
      // port 0 would search the ports for one this address holds nowhere,
      // past every TIME_WAIT of earlier visits, costing the load more CPU
      // than the service spends on the session.
      int on = 1;
      ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      socket_.bind(tcp::endpoint(from, 0));
    }
    socket_.connect(at);
  }
  void send(http::verb verb, const std::string& target, const std::string& body = "") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "text/plain");
      req.body() = body;
      req.prepare_payload();
    }
    http::write(socket_, req);
  }
  // The reply's body; throws when the status is not 200.
  std::string receive() {
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (res.result_int() != 200)
      throw std::runtime_error("status " + std::to_string(res.result_int()));
    return std::move(res.body());
  }

 private:
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The identifier and public names of a captcha reply, by plain search: the reply's form is fixed.
void parseCaptcha(const std::string& body, std::string& id, std::vector<std::string>& names) {
  auto quoted = [&](std::size_t from, std::size_t& end) {
    std::size_t open = body.find('"', from);
    end = body.find('"', open + 1);
    if (open == std::string::npos || end == std::string::npos) throw std::runtime_error(body);
    return body.substr(open + 1, end - open - 1);
  };
  std::size_t end = 0;
  id = quoted(body.find("\"id\":") + 5, end);
  std::size_t list = body.find("\"imgs\":[");
  std::size_t close = body.find(']', list);
  if (list == std::string::npos || close == std::string::npos) throw std::runtime_error(body);
  for (std::size_t at = list + 8; at < close;) {
    names.push_back(quoted(at, end));
    at = end + 1;
    if (body[at] == ']') break;
  }
}

// Visitor `index`'s own loopback address, 127.1.X.Y: each visitor is a client of its own, as
// on the web, so that the per-client limits do not take the load for a crowd on one address.
asio::ip::address visitorAddress(long index) {
  return asio::ip::make_address_v4(
      asio::ip::address_v4::bytes_type{127, 1, static_cast<unsigned char>(index / 250),
                                       static_cast<unsigned char>(index % 250 + 1)});
}

void visitLoop(const tcp::endpoint& at, const std::string& secret, Clock::time_point until,
               const asio::ip::address& from, Tally& tally) {
  asio::io_context io;
  std::vector<double> ms[kSteps];
  long sessions = 0, errors = 0;
  std::string firstError;
  while (Clock::now() < until) {
    try {
      auto start = Clock::now();
      Connection first(io, at, from);
      first.send(http::verb::get, "/captcha");
      std::string id;
      std::vector<std::string> names;
      parseCaptcha(first.receive(), id, names);
      ms[kCaptcha].push_back(millisSince(start));

      start = Clock::now();
      std::vector<std::unique_ptr<Connection>> more;
      for (std::size_t i = 1; i < names.size(); ++i) {
        more.push_back(std::make_unique<Connection>(io, at, from));
      }
      first.send(http::verb::get, "/image/" + names[0]);
      for (std::size_t i = 1; i < names.size(); ++i) {
        more[i - 1]->send(http::verb::get, "/image/" + names[i]);
      }
      first.receive();
      for (auto& c : more) c->receive();
      ms[kPictures].push_back(millisSince(start));

      start = Clock::now();
      std::string selection;
      for (std::size_t i = 0; i < names.size(); ++i) selection += i ? ",0" : "0";
      first.send(http::verb::post, "/answer",
                 "{\"captchaid\":\"" + id + "\",\"selection\":[" + selection + "]}");
      first.receive();
      ms[kAnswer].push_back(millisSince(start));

      if (!secret.empty()) {
        start = Clock::now();
        Connection site(io, at, from);
        site.send(http::verb::post, "/verify",
                  "{\"captchaid\":\"" + id + "\",\"secret\":\"" + secret + "\"}");
        site.receive();
        ms[kVerify].push_back(millisSince(start));
      }
      ++sessions;
    } catch (const std::exception& e) {
      if (errors++ == 0) firstError = e.what();
    }
  }
  std::lock_guard lock(tally.mu);
  tally.sessions += sessions;
  tally.errors += errors;
  if (tally.firstError.empty()) tally.firstError = firstError;
  for (int s = 0; s < kSteps; ++s) {
    tally.stepMs[s].insert(tally.stepMs[s].end(), ms[s].begin(), ms[s].end());
  }
}

// ---- the store floor --------------------------------------------------------

struct PoolDeleter {
  void operator()(mongoc_client_pool_t* pool) const { mongoc_client_pool_destroy(pool); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

// A document built on the stack, destroyed on every way out.
class Doc {
 public:
  Doc() { bson_init(&b_); }
  ~Doc() { bson_destroy(&b_); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  bson_t* get() { return &b_; }

 private:
  bson_t b_;
};

// What the service's settings make it do in the store, and how.
struct FloorPlan {
  std::string database;
  bool answerOnce = false;  // an answer takes the solution and removes the captcha's documents
  bool verify = false;      // the site verifies each answer
  bool inTurn = false;      // the writes the service sends at once, one after another instead
};

// The round trips of one step of a session, and how many a request waited
// for one after another, summed over the step's requests.
struct Trips {
  int sent = 0, waited = 0;
};

// A visitor's connections, one per request the service makes at once.
class Lender {
 public:
  explicit Lender(mongoc_client_pool_t* pool) : pool_(pool) {}
  ~Lender() {
    for (mongoc_client_t* c : clients_) mongoc_client_pool_push(pool_, c);
  }
  mongoc_client_t* client(std::size_t i) {
    while (clients_.size() <= i) clients_.push_back(mongoc_client_pool_pop(pool_));
    return clients_[i];
  }

 private:
  mongoc_client_pool_t* pool_;
  std::vector<mongoc_client_t*> clients_;
};

// Runs the jobs at once, job i on connection i, as the service's handler
// threads and its store's helper threads do; or one after another on the
// first connection. False when any failed.
bool atOnce(boost::asio::thread_pool& helpers, Lender& lender, bool inTurn,
            const std::vector<std::function<bool(mongoc_client_t*)>>& jobs) {
  if (inTurn || jobs.size() == 1) {
    bool ok = true;
    for (const auto& job : jobs) ok = job(lender.client(0)) && ok;
    return ok;
  }
  std::latch done(static_cast<std::ptrdiff_t>(jobs.size() - 1));
  std::atomic<bool> ok{true};
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    mongoc_client_t* c = lender.client(i);
    boost::asio::post(helpers, [&, i, c] {
      if (!jobs[i](c)) ok = false;
      done.count_down();
    });
  }
  if (!jobs[0](lender.client(0))) ok = false;
  done.wait();
  return ok;
}

void appendTexts(bson_t* parent, const char* key, const std::vector<std::string>& items) {
  bson_t list;
  bson_append_array_begin(parent, key, -1, &list);
  for (std::size_t i = 0; i < items.size(); ++i) {
    BSON_APPEND_UTF8(&list, std::to_string(i).c_str(), items[i].c_str());
  }
  bson_append_array_end(parent, &list);
}

// The service's insert: a plain ordered insert command of `count` documents, the i-th
// filled by fill(doc, i), the server making each "_id". Templates rather than
// std::function: bson_t's alignment is lost in a function type.
template <typename Fill>
bool insertCommand(mongoc_client_t* client, const std::string& db, const char* coll,
                   std::size_t count, const Fill& fill) {
  CollectionPtr c(mongoc_client_get_collection(client, db.c_str(), coll));
  Doc cmd, reply;
  BSON_APPEND_UTF8(cmd.get(), "insert", coll);
  bson_t list;
  bson_append_array_begin(cmd.get(), "documents", -1, &list);
  for (std::size_t i = 0; i < count; ++i) {
    bson_t one;
    bson_append_document_begin(&list, std::to_string(i).c_str(), -1, &one);
    fill(&one, i);
    bson_append_document_end(&list, &one);
  }
  bson_append_array_end(cmd.get(), &list);
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);
  bson_error_t err;
  return mongoc_collection_write_command_with_opts(c.get(), cmd.get(), nullptr, reply.get(),
                                                   &err) &&
         !bson_has_field(reply.get(), "writeErrors");
}

// The service's find of one document by key, on the primary; its "_id" into `id` when given.
bool findOne(mongoc_client_t* client, const std::string& db, const char* coll, const char* key,
             const std::string& value, bson_value_t* id = nullptr) {
  CollectionPtr c(mongoc_client_get_collection(client, db.c_str(), coll));
  Doc filter, opts;
  BSON_APPEND_UTF8(filter.get(), key, value.c_str());
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), prefs);
  const bson_t* doc = nullptr;
  bson_error_t err;
  const bool found = mongoc_cursor_next(cursor, &doc);
  bool ok = found || !mongoc_cursor_error(cursor, &err);
  if (found && id != nullptr) {
    bson_iter_t it;
    ok = bson_iter_init_find(&it, doc, "_id");
    if (ok) bson_value_copy(bson_iter_value(&it), id);
  }
  mongoc_cursor_destroy(cursor);
  mongoc_read_prefs_destroy(prefs);
  return ok;
}

// The service's delete: one statement removing every match of the filter `match` appends.
template <typename Match>
bool deleteCommand(mongoc_client_t* client, const std::string& db, const char* coll,
                   const Match& match) {
  CollectionPtr c(mongoc_client_get_collection(client, db.c_str(), coll));
  Doc cmd, reply;
  BSON_APPEND_UTF8(cmd.get(), "delete", coll);
  bson_t list, one, q;
  bson_append_array_begin(cmd.get(), "deletes", -1, &list);
  bson_append_document_begin(&list, "0", -1, &one);
  BSON_APPEND_DOCUMENT_BEGIN(&one, "q", &q);
  match(&q);
  bson_append_document_end(&one, &q);
  BSON_APPEND_INT32(&one, "limit", 0);
  bson_append_document_end(&list, &one);
  bson_append_array_end(cmd.get(), &list);
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);
  bson_error_t err;
  return mongoc_collection_write_command_with_opts(c.get(), cmd.get(), nullptr, reply.get(),
                                                   &err) &&
         !bson_has_field(reply.get(), "writeErrors");
}

std::string newUuid(std::mt19937_64& rng) {
  const unsigned long long a = rng(), b = rng();
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-a%03llx-%012llx", a >> 32,
                (a >> 16) & 0xffff, a & 0xfff, b >> 52, b & 0xffffffffffffULL);
  return text;
}

// The round trips of each step of one session of `plan`, as floorLoop makes them.
std::array<Trips, kSteps> floorTrips(const FloorPlan& plan) {
  std::array<Trips, kSteps> t{};
  const int inTurn = plan.inTurn ? 1 : 0;
  t[kCaptcha] = {3, inTurn ? 3 : 1};
  t[kPictures] = {6, 6};
  t[kAnswer] = plan.answerOnce ? Trips{4, inTurn ? 4 : 2} : Trips{1, 1};
  if (plan.verify) t[kVerify] = {1, 1};
  return t;
}

// One visitor's sessions of the store operations the service makes for a
// visit whose answer selects nothing (and so is wrong): a captcha's three
// inserts, the six finds of its pictures, the answer's find of the solution
// (under answerOnce: its take, a find and then a delete of its "_id" at
// once with the deletes of the captcha's pictures and record) and the
// site's find of a pass that the wrong answer did not record; each step's
// requests at once where the service makes them at once.
void floorLoop(mongoc_client_pool_t* pool, boost::asio::thread_pool& helpers, const FloorPlan& plan,
               Clock::time_point until, Tally& tally) {
  const std::string& db = plan.database;
  std::mt19937_64 rng(std::random_device{}());
  std::vector<double> ms[kSteps];
  long sessions = 0, errors = 0;
  while (Clock::now() < until) {
    Lender lender(pool);
    const std::string id = newUuid(rng);
    std::vector<std::string> fakes, files, categories;
    for (int k = 0; k < 6; ++k) {
      fakes.push_back(newUuid(rng) + ".png");
      files.push_back("rgb-640x480.png");
      categories.push_back(k % 2 == 0 ? "leopard" : "other");
    }
    auto start = Clock::now();
    bool ok =
        atOnce(helpers, lender, plan.inTurn,
               {[&](mongoc_client_t* c) {
                  return insertCommand(c, db, "imgfakepath", 6, [&](bson_t* d, std::size_t k) {
                    BSON_APPEND_UTF8(d, "captchaid", id.c_str());
                    BSON_APPEND_UTF8(d, "real", (categories[k] + "/" + files[k]).c_str());
                    BSON_APPEND_UTF8(d, "fake", fakes[k].c_str());
                  });
                },
                [&](mongoc_client_t* c) {
                  return insertCommand(c, db, "captchas", 1, [&](bson_t* d, std::size_t) {
                    BSON_APPEND_UTF8(d, "id", id.c_str());
                    appendTexts(d, "imgs", fakes);
                    BSON_APPEND_UTF8(d, "question", "leopard");
                    BSON_APPEND_UTF8(d, "date", "");
                  });
                },
                [&](mongoc_client_t* c) {
                  return insertCommand(c, db, "captchassolutions", 1, [&](bson_t* d, std::size_t) {
                    BSON_APPEND_UTF8(d, "id", id.c_str());
                    appendTexts(d, "imgs", files);
                    appendTexts(d, "imgssolution", categories);
                    BSON_APPEND_UTF8(d, "question", "leopard");
                    BSON_APPEND_UTF8(d, "date", "");
                  });
                }});
    ms[kCaptcha].push_back(millisSince(start));

    start = Clock::now();
    std::vector<std::function<bool(mongoc_client_t*)>> finds;
    for (int k = 0; k < 6 && ok; ++k) {
      finds.push_back(
          [&, k](mongoc_client_t* c) { return findOne(c, db, "imgfakepath", "fake", fakes[k]); });
    }
    ok = ok && atOnce(helpers, lender, false, finds);  // six requests of a browser at once
    ms[kPictures].push_back(millisSince(start));

    start = Clock::now();
    if (ok && !plan.answerOnce) {
      ok = findOne(lender.client(0), db, "captchassolutions", "id", id);
    } else if (ok) {
      bson_value_t solution{};
      ok = findOne(lender.client(0), db, "captchassolutions", "id", id, &solution) &&
           solution.value_type != BSON_TYPE_EOD;
      ok = ok && atOnce(helpers, lender, plan.inTurn,
                        {[&](mongoc_client_t* c) {
                           return deleteCommand(c, db, "captchassolutions", [&](bson_t* q) {
                             bson_append_value(q, "_id", 3, &solution);
                           });
                         },
                         [&](mongoc_client_t* c) {
                           return deleteCommand(c, db, "imgfakepath", [&](bson_t* q) {
                             BSON_APPEND_UTF8(q, "captchaid", id.c_str());
                           });
                         },
                         [&](mongoc_client_t* c) {
                           return deleteCommand(c, db, "captchas", [&](bson_t* q) {
                             BSON_APPEND_UTF8(q, "id", id.c_str());
                           });
                         }});
      if (solution.value_type != BSON_TYPE_EOD) bson_value_destroy(&solution);
    }
    ms[kAnswer].push_back(millisSince(start));

    if (ok && plan.verify) {
      start = Clock::now();
      ok = findOne(lender.client(0), db, "captchaspassed", "id", id);
      ms[kVerify].push_back(millisSince(start));
    }
    ok ? ++sessions : ++errors;
  }
  std::lock_guard lock(tally.mu);
  tally.sessions += sessions;
  tally.errors += errors;
  for (int s = 0; s < kSteps; ++s) {
    tally.stepMs[s].insert(tally.stepMs[s].end(), ms[s].begin(), ms[s].end());
  }
}

// The indexes the service makes at start-up for `plan`'s settings (the
// bundled stack adds its own to these collections, as to the service's).
void ensureIndexes(mongoc_client_t* client, const FloorPlan& plan) {
  std::vector<std::pair<const char*, const char*>> keys{{"captchassolutions", "id"},
                                                        {"imgfakepath", "fake"}};
  if (plan.answerOnce || plan.verify) {
    keys.insert(keys.end(), {{"imgfakepath", "captchaid"}, {"captchas", "id"}});
  }
  if (plan.verify) keys.emplace_back("captchaspassed", "id");
  for (auto [coll, key] : keys) {
    CollectionPtr c(mongoc_client_get_collection(client, plan.database.c_str(), coll));
    Doc cmd;
    bson_t indexes, index, fields;
    BSON_APPEND_UTF8(cmd.get(), "createIndexes", coll);
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes);
    BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
    BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &fields);
    BSON_APPEND_INT32(&fields, key, 1);
    bson_append_document_end(&index, &fields);
    BSON_APPEND_UTF8(&index, "name", (std::string(key) + "_1").c_str());
    bson_append_document_end(&indexes, &index);
    bson_append_array_end(cmd.get(), &indexes);
    bson_error_t err;
    if (!mongoc_collection_write_command_with_opts(c.get(), cmd.get(), nullptr, nullptr, &err)) {
      std::fprintf(stderr, "floor: index on %s.%s: %s\n", coll, key, err.message);
    }
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: tessaly-bench-session visit HOST PORT VISITORS SECONDS [SECRET]\n"
               "       tessaly-bench-session floor HOST:PORT DB VISITORS SECONDS "
               "default|answer-once|answer-once-verify [in-turn]\n");
  return 2;
}

void report(Tally& tally, double seconds, const std::array<Trips, kSteps>* trips = nullptr) {
  // This process's own CPU: what the load itself costs the machine it shares.
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const double cpuMs = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1e3 +
                       (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e3;
  std::printf("sessions=%ld seconds=%.3f errors=%ld cpu_ms=%.0f", tally.sessions, seconds,
              tally.errors, cpuMs);
  for (int s = 0; s < kSteps; ++s) {
    if (tally.stepMs[s].empty()) continue;
    std::vector<double> copy = tally.stepMs[s];
    double sum = 0;
    for (double ms : copy) sum += ms;
    std::printf(" %s_p50=%.3f %s_p99=%.3f %s_mean=%.3f", kStepNames[s],
                tessaly::bench::median(copy), kStepNames[s], tessaly::bench::quantile(copy, 0.99),
                kStepNames[s], sum / static_cast<double>(copy.size()));
  }
  for (int s = 0; trips != nullptr && s < kSteps; ++s) {
    if ((*trips)[s].sent == 0) continue;
    std::printf(" %s_trips=%d %s_waits=%d", kStepNames[s], (*trips)[s].sent, kStepNames[s],
                (*trips)[s].waited);
  }
  std::printf("\n");
  if (!tally.firstError.empty())
    std::fprintf(stderr, "first error: %s\n", tally.firstError.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  Tally tally;
  std::vector<std::thread> visitors;
  if (mode == "visit" && (argc == 6 || argc == 7)) {
    tcp::endpoint at(asio::ip::make_address(argv[2]),
                     static_cast<unsigned short>(tessaly::bench::countArg(argv[3])));
    const long count = tessaly::bench::countArg(argv[4]);
    const long seconds = tessaly::bench::countArg(argv[5]);
    if (count <= 0 || seconds <= 0) return usage();
    const std::string secret = argc == 7 ? argv[6] : "";
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    for (long i = 0; i < count; ++i) {
      visitors.emplace_back(visitLoop, at, secret, until, visitorAddress(i), std::ref(tally));
    }
    for (auto& t : visitors) t.join();
    report(tally, millisSince(start) / 1000);
    return 0;
  }
  if (mode == "floor" && (argc == 7 || argc == 8)) {
    const std::string settings = argv[6];
    if (settings != "default" && settings != "answer-once" && settings != "answer-once-verify")
      return usage();
    if (argc == 8 && std::string(argv[7]) != "in-turn") return usage();
    FloorPlan plan{argv[3], settings != "default", settings == "answer-once-verify", argc == 8};
    const long count = tessaly::bench::countArg(argv[4]);
    const long seconds = tessaly::bench::countArg(argv[5]);
    if (count <= 0 || seconds <= 0) return usage();
    mongoc_init();
    const std::string uriText = std::string("mongodb://") + argv[2];
    mongoc_uri_t* uri = mongoc_uri_new(uriText.c_str());
    if (uri == nullptr) return usage();
    std::unique_ptr<mongoc_client_pool_t, PoolDeleter> pool(mongoc_client_pool_new(uri));
    mongoc_uri_destroy(uri);
    // Six connections a visitor, as six picture requests hold six of the service's.
    mongoc_client_pool_max_size(pool.get(), static_cast<uint32_t>(6 * count));
    {
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      ensureIndexes(client, plan);
      mongoc_client_pool_push(pool.get(), client);
    }
    boost::asio::thread_pool helpers(static_cast<std::size_t>(5 * count));
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    for (long i = 0; i < count; ++i) {
      visitors.emplace_back(floorLoop, pool.get(), std::ref(helpers), std::cref(plan), until,
                            std::ref(tally));
    }
    for (auto& t : visitors) t.join();
    const std::array<Trips, kSteps> trips = floorTrips(plan);
    report(tally, millisSince(start) / 1000, &trips);
    helpers.join();
    pool.reset();
    mongoc_cleanup();
    return 0;
  }
  return usage();
}
