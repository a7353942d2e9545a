// The expiry sweep's cost on a big store, and what it does to other writes meanwhile:
//   tessaly-bench-sweep HOST:PORT DB CAPTCHAS [BATCH]
// stores CAPTCHAS expired captchas (eight documents each, made two hours
// ago) and 1,000 young ones, then times one sweep pass of a one-hour
// lifetime while another thread inserts one document every 10 ms.
// Prints "key=value" lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <mongoc/mongoc.h>

#include "captcha/engine.h"
#include "captcha/options.h"
#include "captcha/sweep.h"
#include "dataset/dataset.h"
#include "stats.h"
#include "store/mongo_store.h"

namespace {

using tessaly::bench::Clock;
using tessaly::bench::millisSince;

// Stores `count` captchas' documents in the three collections with
// ObjectIds of second `when`, in batches of 1,000.
bool fill(mongoc_client_t* client, const char* db, long count, std::uint32_t when) {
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
        std::string id = "c" + std::to_string((done + i) / perCaptcha[c]);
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
  std::printf("%s_inserts=%ld %s_p50_ms=%.2f %s_p99_ms=%.2f %s_max_ms=%.2f\n", name, l.count, name,
              l.p50, name, l.p99, name, l.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: tessaly-bench-sweep HOST:PORT DB CAPTCHAS [BATCH]\n");
    return 2;
  }
  const long captchas = tessaly::bench::countArg(argv[3]);
  if (captchas <= 0) return 2;
  mongoc_init();
  std::string uri = std::string("mongodb://") + argv[1];
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  const std::int64_t now = tessaly::CaptchaOptions::systemSeconds();
  Clock::time_point t = Clock::now();
  if (!fill(client, argv[2], captchas, static_cast<std::uint32_t>(now - 7200)) ||
      !fill(client, argv[2], 1000, static_cast<std::uint32_t>(now))) {
    return 1;
  }
  std::printf("stored_captchas=%ld fill_seconds=%.1f\n", captchas + 1000, millisSince(t) / 1000);

  std::unique_ptr<tessaly::MongoStore> store;
  if (tessaly::Error err = tessaly::MongoStore::connect(tessaly::MongoConfig{argv[1], argv[2]},
                                                        tessaly::MongoTimeouts{}, store)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  tessaly::Dataset dataset;
  struct NoIds : tessaly::IdSource {
    tessaly::Error newId(std::string&) override { return tessaly::Error::Of("unused"); }
  } ids;
  tessaly::CaptchaOptions options;
  options.lifetime = 3600;
  tessaly::CaptchaEngine engine{dataset,
                                {store.get(), "captchas"},
                                {store.get(), "captchassolutions"},
                                {store.get(), "imgfakepath"},
                                ids,
                                options};

  // One document per insert, as a captcha's generation writes them, one
  // every 10 ms: a steady light load whose latency shows any stall.
  auto probe = [&](std::atomic<bool>& stop, std::vector<double>& ms) {
    tessaly::Document d;
    d.elements.emplace_back("id", tessaly::Value::Text("probe"));
    while (!stop.load()) {
      Clock::time_point s = Clock::now();
      if (store->insert("probe", {d})) break;
      ms.push_back(millisSince(s));
      std::this_thread::sleep_until(s + std::chrono::milliseconds(10));
    }
  };
  std::vector<double> before, during;
  {
    std::atomic<bool> stop{false};
    std::thread p([&] { probe(stop, before); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    p.join();
  }
  std::atomic<bool> stop{false};
  std::thread p([&] { probe(stop, during); });
  const long batch = argc == 5 ? tessaly::bench::countArg(argv[4]) : 5000;
  tessaly::ExpirySweep sweep(engine, std::chrono::hours(1), static_cast<std::size_t>(batch));
  t = Clock::now();
  std::size_t removed = sweep.sweepOnce();
  double sweepMs = millisSince(t);
  stop = true;
  p.join();
  std::printf("batch=%ld sweep_seconds=%.2f removed=%zu documents_per_second=%.0f\n", batch,
              sweepMs / 1000, removed, removed / (sweepMs / 1000));
  print("idle", summarise(before));
  print("sweeping", summarise(during));
  mongoc_client_destroy(client);
  return 0;
}
