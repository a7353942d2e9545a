// Whole visitor sessions in closed loop, against the service or as their store operations alone:
//   tessaly-bench-session visit HOST PORT VISITORS SECONDS [SECRET]
//       each visitor, over and over, on connections of its own: GET /captcha, its pictures at
//       once (one connection each, as a browser opens them), POST /answer of "nothing
//       selected", and with SECRET the site's POST /verify on one more connection; against
//       a loopback address each visitor connects from its own (127.1.X.Y)
//   tessaly-bench-session floor HOST:PORT DB VISITORS SECONDS INSERTS FINDS DELETES
//       each visitor, over and over, a session's store operations made straight on the
//       driver: INSERTS acknowledged inserts (the first of six picture documents, as the
//       service stores them), FINDS finds by an indexed key and DELETES deletes by one
// Both print "sessions=N seconds=S errors=E" and, for visit, each step's "STEP_p50=MS
// STEP_p99=MS".
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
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
struct BsonDeleter {
  void operator()(bson_t* doc) const { bson_destroy(doc); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct FloorPlan {
  std::string database;
  int inserts = 0, finds = 0, deletes = 0;
};

std::string newId(std::mt19937_64& rng) {
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return text;
}

// One visitor's sessions of store operations on collections of the floor's own.
void floorLoop(mongoc_client_pool_t* pool, const FloorPlan& plan, Clock::time_point until,
               Tally& tally) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  const std::string db = plan.database;
  CollectionPtr pictures(mongoc_client_get_collection(client, db.c_str(), "floorpictures"));
  CollectionPtr records(mongoc_client_get_collection(client, db.c_str(), "floorrecords"));
  std::mt19937_64 rng(std::random_device{}());
  long sessions = 0, errors = 0;
  bson_error_t err;
  while (Clock::now() < until) {
    const std::string id = newId(rng);
    bool ok = true;
    for (int i = 0; i < plan.inserts && ok; ++i) {
      if (i == 0) {
        std::vector<BsonPtr> docs;
        std::vector<const bson_t*> raw;
        for (int k = 0; k < 6; ++k) {
          BsonPtr doc(bson_new());
          BSON_APPEND_UTF8(doc.get(), "captchaid", id.c_str());
          BSON_APPEND_UTF8(doc.get(), "real", "leopard/rgb-640x480.png");
          BSON_APPEND_UTF8(doc.get(), "fake", (id + "-" + std::to_string(k) + ".png").c_str());
          raw.push_back(doc.get());
          docs.push_back(std::move(doc));
        }
        ok = mongoc_collection_insert_many(pictures.get(), raw.data(), raw.size(), nullptr, nullptr,
                                           &err);
      } else {
        BsonPtr doc(bson_new());
        BSON_APPEND_UTF8(doc.get(), "id", id.c_str());
        BSON_APPEND_UTF8(doc.get(), "question", "leopard");
        ok = mongoc_collection_insert_one(records.get(), doc.get(), nullptr, nullptr, &err);
      }
    }
    for (int i = 0; i < plan.finds && ok; ++i) {
      BsonPtr filter(bson_new());
      BsonPtr opts(BCON_NEW("limit", BCON_INT64(1)));
      mongoc_collection_t* in = i < 6 ? pictures.get() : records.get();
      if (i < 6) {
        BSON_APPEND_UTF8(filter.get(), "fake", (id + "-" + std::to_string(i) + ".png").c_str());
      } else {
        BSON_APPEND_UTF8(filter.get(), "id", id.c_str());
      }
      mongoc_cursor_t* cursor =
          mongoc_collection_find_with_opts(in, filter.get(), opts.get(), nullptr);
      const bson_t* doc = nullptr;
      ok = mongoc_cursor_next(cursor, &doc) || !mongoc_cursor_error(cursor, &err);
      mongoc_cursor_destroy(cursor);
    }
    for (int i = 0; i < plan.deletes && ok; ++i) {
      BsonPtr filter(bson_new());
      BSON_APPEND_UTF8(filter.get(), i == 0 ? "captchaid" : "id", id.c_str());
      ok = mongoc_collection_delete_many(i == 0 ? pictures.get() : records.get(), filter.get(),
                                         nullptr, nullptr, &err);
    }
    ok ? ++sessions : ++errors;
  }
  mongoc_client_pool_push(pool, client);
  std::lock_guard lock(tally.mu);
  tally.sessions += sessions;
  tally.errors += errors;
}

int usage() {
  std::fprintf(stderr,
               "usage: tessaly-bench-session visit HOST PORT VISITORS SECONDS [SECRET]\n"
               "       tessaly-bench-session floor HOST:PORT DB VISITORS SECONDS INSERTS FINDS "
               "DELETES\n");
  return 2;
}

void report(Tally& tally, double seconds) {
  std::printf("sessions=%ld seconds=%.3f errors=%ld", tally.sessions, seconds, tally.errors);
  for (int s = 0; s < kSteps; ++s) {
    if (tally.stepMs[s].empty()) continue;
    std::vector<double> copy = tally.stepMs[s];
    std::printf(" %s_p50=%.3f %s_p99=%.3f", kStepNames[s], tessaly::bench::median(copy),
                kStepNames[s], tessaly::bench::quantile(copy, 0.99));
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
  if (mode == "floor" && argc == 9) {
    mongoc_init();
    const std::string uriText = std::string("mongodb://") + argv[2];
    mongoc_uri_t* uri = mongoc_uri_new(uriText.c_str());
    if (uri == nullptr) return usage();
    std::unique_ptr<mongoc_client_pool_t, PoolDeleter> pool(mongoc_client_pool_new(uri));
    mongoc_uri_destroy(uri);
    const long count = tessaly::bench::countArg(argv[4]);
    const long seconds = tessaly::bench::countArg(argv[5]);
    if (count <= 0 || seconds <= 0) return usage();
    mongoc_client_pool_max_size(pool.get(), static_cast<uint32_t>(count));
    FloorPlan plan{argv[3], std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8])};
    {
      // The same indexes the service's look-ups and deletes use.
      mongoc_client_t* client = mongoc_client_pool_pop(pool.get());
      for (auto [coll, key] :
           {std::pair{"floorpictures", "fake"}, std::pair{"floorpictures", "captchaid"},
            std::pair{"floorrecords", "id"}}) {
        CollectionPtr c(mongoc_client_get_collection(client, plan.database.c_str(), coll));
        BsonPtr cmd(BCON_NEW("createIndexes", BCON_UTF8(coll), "indexes", "[", "{", "key", "{", key,
                             BCON_INT32(1), "}", "name",
                             BCON_UTF8((std::string(key) + "_1").c_str()), "}", "]"));
        bson_error_t err;
        if (!mongoc_collection_write_command_with_opts(c.get(), cmd.get(), nullptr, nullptr,
                                                       &err)) {
          std::fprintf(stderr, "floor: index on %s.%s: %s\n", coll, key, err.message);
        }
      }
      mongoc_client_pool_push(pool.get(), client);
    }
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    for (long i = 0; i < count; ++i) {
      visitors.emplace_back(floorLoop, pool.get(), std::cref(plan), until, std::ref(tally));
    }
    for (auto& t : visitors) t.join();
    report(tally, millisSince(start) / 1000);
    pool.reset();
    mongoc_cleanup();
    return 0;
  }
  return usage();
}
