// The store on a MongoDB server: connecting and choosing the database.
#include "store/mongo_store.h"

#include "base/log.h"
#include "store/mongo_client.h"

namespace tessaly {

// Binds one database name to one client. MongoStore::connect opens the client and settles the name
// once; each collection call then passes that name ahead of its own arguments and hands back the
// client's error unchanged. getSession wraps connect for start-up, where a failure ends the
// process instead of being returned.
MongoStore::MongoStore(std::unique_ptr<MongoClient> client, std::string database)
    : client_(std::move(client)), database_(std::move(database)) {}

// Defined here, where MongoClient is a complete type: the header only forward-declares it, and
// unique_ptr cannot delete an incomplete type.
MongoStore::~MongoStore() = default;

Error MongoStore::connect(const MongoConfig& config, const MongoTimeouts& timeouts,
                          std::unique_ptr<MongoStore>& out) {
  std::unique_ptr<MongoClient> client;
  // A failure returns before `out` is touched, so the caller keeps whatever it held.
  if (Error err = MongoClient::connect(config.Ip, timeouts, client)) return err;
  // Must come before the move below, which leaves `client` null. A configured name wins even when
  // the connection string names another.
  std::string database = config.Database.empty() ? client->defaultDatabase() : config.Database;
  // The constructor is private, so std::make_unique could not call it.
  out.reset(new MongoStore(std::move(client), std::move(database)));
  return Error();
}

Error MongoStore::insert(std::string_view collection, const std::vector<Document>& docs) {
  return client_->insert(database_, collection, docs);
}

Error MongoStore::findOne(std::string_view collection, std::string_view key, std::string_view value,
                          Document& out) {
  return client_->findOne(database_, collection, key, value, out);
}

Error MongoStore::insertOnce(std::string_view collection, std::string_view id, const Document& doc,
                             Document& out) {
  return client_->insertOnce(database_, collection, id, doc, out);
}

Error MongoStore::ensureIndex(std::string_view collection, std::string_view key) {
  return client_->ensureIndex(database_, collection, key);
}

// Tighter than the default 2000 ms server selection and 5000 ms socket limits.
Error MongoStore::ping() { return client_->ping(std::chrono::seconds(1)); }

Error MongoStore::findOneAndDelete(std::string_view collection, std::string_view key,
                                   std::string_view value, Document& out) {
  return client_->findOneAndDelete(database_, collection, key, value, out);
}

Error MongoStore::deleteAll(std::string_view collection, std::string_view key,
                            std::string_view value) {
  return client_->deleteAll(database_, collection, key, value);
}

Error MongoStore::deleteEach(std::string_view collection, std::string_view key,
                             const std::vector<std::string>& values, std::size_t& removed) {
  return client_->deleteEach(database_, collection, key, values, removed);
}

Error MongoStore::deleteCreatedBefore(std::string_view collection, std::string_view key,
                                      std::int64_t seconds, std::size_t batch, std::size_t& removed,
                                      const std::function<bool()>& between) {
  return client_->deleteCreatedBefore(database_, collection, key, seconds, batch, removed, between);
}

MongoStore& getSession(const MongoConfig& config) {
  std::unique_ptr<MongoStore> store;
  // After a failure `store` is still null, so the dereference below relies on panicExit not
  // returning.
  if (Error err = MongoStore::connect(config, MongoTimeouts{}, store)) panicExit(err.text());
  // Each call connects anew and gives up ownership, so the store's destructor does not run at
  // exit.
  return *store.release();  // held for the life of the process
}

}  // namespace tessaly
