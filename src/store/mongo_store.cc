// The store on a MongoDB server: connecting, and the service's one connection.
#include "store/mongo_store.h"

#include "base/log.h"
#include "store/mongo_client.h"

namespace tessaly {

Error MongoStore::connect(const MongoConfig& config, const MongoTimeouts& timeouts,
                          std::unique_ptr<MongoStore>& out) {
  std::unique_ptr<MongoClient> client;
  if (Error err = MongoClient::connect(config.Ip, config.Database, timeouts, client)) return err;
  out = std::move(client);
  return Error();
}

MongoStore& getSession(const MongoConfig& config) {
  std::unique_ptr<MongoStore> store;
  if (Error err = MongoStore::connect(config, MongoTimeouts{}, store)) panicExit(err.text());
  return *store.release();  // held for the life of the process
}

}  // namespace tessaly
