// The store on a MongoDB server, reached by a connection string.
#ifndef TESSALY_STORE_MONGO_STORE_H_
#define TESSALY_STORE_MONGO_STORE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/config_records.h"
#include "base/error.h"
#include "store/store.h"

namespace tessaly {

class MongoClient;

// Connections the pool keeps beyond one per handler thread: the admin
// listener's two handler threads, and the second connection of a removal
// that reads and deletes at once.
inline constexpr std::size_t kSparePooledConnections = 4;

// The longest an operation waits for a free pooled connection before it
// fails without a try. Its one try then takes at most the socket limit, so
// that the whole operation stays within that limit and this wait.
inline constexpr std::chrono::milliseconds kMaxPooledConnectionWait{500};

// Timing of the client: the first answer, then every later operation. The
// later limits bound how long a request waits while the database is away:
// finding a server (or giving up), opening a connection, one exchange;
// each operation makes one try.
struct MongoTimeouts {
  std::chrono::milliseconds firstAnswer{10000};
  std::chrono::milliseconds serverSelection{2000};
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds socket{5000};
  // The most connections open at once; 0: one per handler thread of this
  // machine (handlerThreadsFor(usableCores())) and kSparePooledConnections.
  std::size_t poolSize = 0;
};

// The collections of one database on the process's one database client.
class MongoStore : public Store {
 public:
  // Connects to "mongodb://" + config.Ip, waiting for a first answer, and
  // chooses the database: config.Database, or else the one the connection
  // string names, or else "test". Fails with "no reachable servers" when no
  // server answers in time, or with the driver's message (never holding
  // the password) when the text is not a connection string it accepts.
  static Error connect(const MongoConfig& config, const MongoTimeouts& timeouts,
                       std::unique_ptr<MongoStore>& out);
  ~MongoStore() override;

  const std::string& database() const { return database_; }

  Error insert(std::string_view collection, const std::vector<Document>& docs) override;
  Error findOne(std::string_view collection, std::string_view key, std::string_view value,
                Document& out) override;
  Error insertOnce(std::string_view collection, std::string_view id, const Document& doc,
                   Document& out) override;
  Error ensureIndex(std::string_view collection, std::string_view key) override;
  Error ping() override;

  Error findOneAndDelete(std::string_view collection, std::string_view key, std::string_view value,
                         Document& out) override;
  Error deleteAll(std::string_view collection, std::string_view key,
                  std::string_view value) override;
  Error deleteEach(std::string_view collection, std::string_view key,
                   const std::vector<std::string>& values, std::size_t& removed) override;
  Error deleteCreatedBefore(std::string_view collection, std::string_view key, std::int64_t seconds,
                            std::size_t batch, std::size_t& removed,
                            const std::function<bool()>& between) override;

 private:
  MongoStore(std::unique_ptr<MongoClient> client, std::string database);

  std::unique_ptr<MongoClient> client_;
  std::string database_;
};

// Connects as MongoStore::connect does with the service's timeouts and
// returns the store, held for the life of the process. When no server
// answers within 10 seconds, or the connection string is not accepted,
// ends the process: "panic: " and the error's text on standard error,
// exit status 2.
MongoStore& getSession(const MongoConfig& config);

}  // namespace tessaly

#endif  // TESSALY_STORE_MONGO_STORE_H_
