// The start-up sequence, in its fixed order.
#include "app/startup.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/config.h"
#include "base/error.h"
#include "base/log.h"
#include "captcha/engine.h"
#include "captcha/options.h"
#include "captcha/pictures.h"
#include "captcha/random.h"
#include "captcha/sweep.h"
#include "dataset/dataset.h"
#include "http/endpoints.h"
#include "http/routes.h"
#include "http/server.h"
#include "store/mongo_store.h"
#include "store/store.h"

namespace tessaly {

void runService() {
  // A closed standard output or a vanished client must show as a failed
  // write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Decoded pictures are megabytes each and live for one request. A fixed
  // threshold keeps them in their own mappings, given back when freed,
  // instead of letting the allocator raise it and keep them in every
  // thread's arena.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  savelog();
  logPrint("Tessaly started");
  seedRandom(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
  readMongodbConfig("./mongodbConfig.json");
  MongoStore& store = getSession(mongoConfig);
  bindCollections(store);
  // Every look-up is by one of these keys; without the captcha settings
  // nothing is ever removed.
  check(ensureIndexes(store));
  readServerConfig("./serverConfig.json");
  auto* options = new CaptchaOptions(readCaptchaOptions(serverConfig));
  readDataset(serverConfig.ImgsFolder);
  logPrint("dataset read");
  logPrint("num of dataset categories: " + std::to_string(dataset.size()));
  logPrint("server running");
  logPrint("port: ");
  logPrint(serverConfig.ServerPort);

  // Removing a consumed captcha's documents looks them up by its identifier.
  if (options->answerOnce || !options->siteSecret.empty()) {
    check(store.ensureIndex(imgFakePathCollection.name, "captchaid"));
    check(store.ensureIndex(captchaCollection.name, "id"));
  }
  Collection passed;
  if (!options->siteSecret.empty()) {
    passed = Collection{&store, "captchaspassed"};
    check(store.ensureIndex(passed.name, "id"));
  }

  // Held for the life of the process, like every resource start-up takes.
  UuidgenIdSource* ids = new UuidgenIdSource();
  auto* engine = new CaptchaEngine{processDataset(), captchaCollection, captchaSolCollection,
                                   imgFakePathCollection, *ids, *options, passed};
  if (options->lifetime) {
    auto* sweep = new ExpirySweep(*engine, ExpirySweep::periodFor(*options->lifetime));
    sweep->start();
  }
  // One transcode per core at a time keeps the decoded bitmaps' memory bounded.
  auto* pictures = new PictureServer(imgFakePathCollection, serverConfig.ImgsFolder,
                                     std::max(2u, std::thread::hardware_concurrency()), *options);
  auto* endpoints = new Endpoints{*engine, *pictures};
  auto* server = new Server(corsFilter(NewRouter(*endpoints), serviceCorsOptions()));
  Error err = server->listen(":" + serverConfig.ServerPort);
  if (!err) err = server->serve();
  logFatal(err.text());
}

}  // namespace tessaly
