// The start-up sequence, in its fixed order.
#include "app/startup.h"

#include <malloc.h>
#include <signal.h>

#include <chrono>

#include "app/config.h"
#include "app/error.h"
#include "app/log.h"
#include "captcha/random.h"
#include "captcha/store.h"
#include "dataset/catalogue.h"
#include "http/routes.h"
#include "http/server.h"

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
  MongoClient* client = getSession(mongoConfig);
  bindCollections(client, chooseDatabase(mongoConfig, *client));
  // Every look-up is by one of these keys and nothing is ever removed.
  check(ensureIndexes());
  readServerConfig("./serverConfig.json");
  readDataset(serverConfig.ImgsFolder);
  logPrint("dataset read");
  logPrint("num of dataset categories: " + std::to_string(dataset.size()));
  logPrint("server running");
  logPrint("port: ");
  logPrint(serverConfig.ServerPort);

  // Held for the life of the process, like every resource start-up takes.
  auto* server = new Server(corsFilter(NewRouter(), serviceCorsOptions()));
  Error err = server->listen(":" + serverConfig.ServerPort);
  if (!err) err = server->serve();
  logFatal(err.text());
}

}  // namespace tessaly
