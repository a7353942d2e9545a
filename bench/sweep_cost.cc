// The expiry sweep's cost on a big store, and what it does to requests meanwhile:
//   tessaly-bench-sweep HOST:PORT DB EXPIRED [BATCH [PAUSE_MS [WRITERS]]]
// runs on a database already holding the big store (tessaly-bench-store
// fill, young captchas). It times a pass over the whole store with nothing
// expired (one hour's lifetime), then stores EXPIRED captchas made two
// hours ago (eight documents each) noted in an expiry queue and times the
// queue's pass, then as many again not noted and times the pass over the
// whole store. Meanwhile a second connection finds one solution by "id"
// every 10 ms, as an answer does, for its latency idle and while sweeping.
// Prints "key=value" lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mongoc/mongoc.h>

#include "captcha/engine.h"
#include "captcha/expiry_queue.h"
#include "captcha/options.h"
#include "captcha/sweep.h"
#include "dataset/dataset.h"
#include "stats.h"
#include "store/mongo_store.h"

namespace {

using tessaly::bench::Clock;
using tessaly::bench::millisSince;

constexpr int kDocumentsPerCaptcha = 8;  // six pictures, the captcha, its solution

// Stores `count` captchas' documents, identifiers `prefix` + number, in the
// three collections with ObjectIds of second `when`, in batches of 1,000.
bool fill(mongoc_client_t* client, const char* db, long count, const std::string& prefix,
          std::uint32_t when) {
  const char* names[] = {"imgfakepath", "captchas", "captchassolutions"};
  const int perCaptcha[] = {6, 1, 1};
  for (int c = 0; c < 3; ++c) {
    mongoc_collection_t* coll = mongoc_client_get_collection(client, db, names[c]);
    long total = count * perCaptcha[c];
    for (long done = 0; done < total;) {
      long n = std::min<long>(1000, total - done);
      std::vector<bson_t*> docs;
      for (long i = 0; i < n; ++i) {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        std::uint8_t bytes[12];
        std::memcpy(bytes, oid.bytes, 12);
        bytes[0] = when >> 24, bytes[1] = when >> 16, bytes[2] = when >> 8, bytes[3] = when;
        bson_oid_init_from_data(&oid, bytes);
        bson_t* d = bson_new();
        BSON_APPEND_OID(d, "_id", &oid);
        std::string id = prefix + std::to_string((done + i) / perCaptcha[c]);
        BSON_APPEND_UTF8(d, c == 0 ? "captchaid" : "id", id.c_str());
        BSON_APPEND_UTF8(d, "question", "leopard");
        docs.push_back(d);
      }
      bson_error_t err;
      bool ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()),
                                              docs.size(), nullptr, nullptr, &err);
      for (bson_t* d : docs) bson_destroy(d);
      if (!ok) {
        std::fprintf(stderr, "fill %s: %s\n", names[c], err.message);
        mongoc_collection_destroy(coll);
        return false;
      }
      done += n;
    }
    mongoc_collection_destroy(coll);
  }
  return true;
}

struct Latencies {
  double p50 = 0, p99 = 0, max = 0;
  long count = 0;
};

Latencies summarise(std::vector<double> ms) {
  Latencies l;
  l.count = static_cast<long>(ms.size());
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  l.p50 = ms[ms.size() / 2];
  l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  l.max = ms.back();
  return l;
}

void print(const char* name, const Latencies& l) {
  std::printf("%s_finds=%ld %s_p50_ms=%.2f %s_p99_ms=%.2f %s_max_ms=%.2f\n", name, l.count, name,
              l.p50, name, l.p99, name, l.max);
}

// Runs `work` while finding one solution every 10 ms on `store`; appends
// each find's latency to `ms` and returns how long `work` took, in seconds.
double whileProbing(tessaly::Store& store, std::vector<double>& ms,
                    const std::function<void()>& work) {
  std::atomic<bool> stop{false};
  std::thread probe([&] {
    while (!stop.load()) {
      Clock::time_point s = Clock::now();
      tessaly::Document d;
      if (store.findOne("captchassolutions", "id", "probe-target", d)) {
        std::fprintf(stderr, "probe find failed\n");
        ms.push_back(1e9);
      } else {
        ms.push_back(millisSince(s));
      }
      std::this_thread::sleep_until(s + std::chrono::milliseconds(10));
    }
  });
  Clock::time_point t = Clock::now();
  work();
  double seconds = millisSince(t) / 1000;
  stop = true;
  probe.join();
  return seconds;
}

bool connect(const char* address, const char* db, const tessaly::MongoTimeouts& timeouts,
             std::unique_ptr<tessaly::MongoStore>& out) {
  if (tessaly::Error err =
          tessaly::MongoStore::connect(tessaly::MongoConfig{address, db}, timeouts, out)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    std::fprintf(stderr,
                 "usage: tessaly-bench-sweep HOST:PORT DB EXPIRED [BATCH [PAUSE_MS [WRITERS]]]\n");
    return 2;
  }
  const long expired = tessaly::bench::countArg(argv[3]);
  if (expired <= 0) return 2;
  tessaly::SweepTiming timing = tessaly::ExpirySweep::timingFor(3600);
  if (argc >= 5) timing.batch = static_cast<std::size_t>(tessaly::bench::countArg(argv[4]));
  if (argc >= 6) timing.pause = std::chrono::milliseconds(tessaly::bench::countArg(argv[5]));
  if (argc == 7) timing.writers = static_cast<std::size_t>(tessaly::bench::countArg(argv[6]));

  mongoc_init();
  std::string uri = std::string("mongodb://") + argv[1];
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  // The service's two connections: the requests' and the sweep's own.
  std::unique_ptr<tessaly::MongoStore> requests, sweeper;
  if (!connect(argv[1], argv[2], tessaly::MongoTimeouts{}, requests) ||
      !connect(argv[1], argv[2], tessaly::MongoTimeouts{.socket = std::chrono::minutes(30)},
               sweeper)) {
    return 1;
  }
  tessaly::Document target;
  target.elements.emplace_back("id", tessaly::Value::Text("probe-target"));
  if (requests->insert("captchassolutions", {target})) return 1;

  tessaly::Dataset dataset;
  struct NoIds : tessaly::IdSource {
    tessaly::Error newId(std::string&) override { return tessaly::Error::Of("unused"); }
  } ids;
  tessaly::CaptchaOptions options;
  options.lifetime = 3600;
  tessaly::ExpiryQueue queue;
  tessaly::CaptchaEngine engine{dataset,
                                {requests.get(), "captchas"},
                                {requests.get(), "captchassolutions"},
                                {requests.get(), "imgfakepath"},
                                ids,
                                options,
                                {},
                                &queue};
  tessaly::ExpirySweep sweep(engine, timing, sweeper.get());
  std::printf("batch=%zu pause_ms=%lld writers=%zu\n", timing.batch,
              static_cast<long long>(timing.pause.count()), timing.writers);

  std::vector<double> idle, sweeping;
  whileProbing(*requests, idle, [] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
  std::size_t removed = 0;
  double clean = whileProbing(*requests, sweeping, [&] { removed = sweep.sweepBacklog(); });
  std::printf("backlog_clean_seconds=%.2f backlog_clean_removed=%zu\n", clean, removed);

  const std::int64_t old = tessaly::CaptchaOptions::systemSeconds() - 7200;
  // phase NAME PREFIX NOTED PASS: stores the expired captchas and times one pass.
  auto phase = [&](const char* name, const char* prefix, bool noted,
                   std::size_t (tessaly::ExpirySweep::*pass)()) {
    Clock::time_point t = Clock::now();
    if (!fill(client, argv[2], expired, prefix, static_cast<std::uint32_t>(old))) return false;
    std::printf("%s_fill_seconds=%.1f\n", name, millisSince(t) / 1000);
    if (noted) {
      for (long i = 0; i < expired; ++i) queue.note(prefix + std::to_string(i), old);
    }
    std::size_t docs = 0;
    double seconds = whileProbing(*requests, sweeping, [&] { docs = (sweep.*pass)(); });
    std::printf("%s_seconds=%.2f %s_removed_documents=%zu %s_captchas_per_second=%.0f\n", name,
                seconds, name, docs, name,
                static_cast<double>(docs) / kDocumentsPerCaptcha / seconds);
    return true;
  };
  if (!phase("queue", "q", true, &tessaly::ExpirySweep::sweepNoted) ||
      !phase("backlog", "b", false, &tessaly::ExpirySweep::sweepBacklog)) {
    return 1;
  }
  print("idle", summarise(idle));
  print("sweeping", summarise(sweeping));
  mongoc_client_destroy(client);
  return 0;
}
