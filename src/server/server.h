// The HTTP/1.0 and HTTP/1.1 server: listener, connections and response defaults.
#ifndef TESSALY_SERVER_SERVER_H_
#define TESSALY_SERVER_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/handler.h"
#include "server/server_metrics.h"

namespace tessaly {

// Limits that protect the process from slow, idle or oversized clients.
struct ServerLimits {
  // A new connection must send its first byte within this time, and a
  // request's header block must arrive within this time of its first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // A persistent connection with no request under way, after its first
  // request, is closed after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Reading a request body, and each write of a reply, must progress within this.
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(60)};
  // Largest request line plus header block, counting blank lines before the
  // request line; chunk extensions and trailer fields count toward it too.
  // Beyond it the reply is 431.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Largest request body; beyond it the reply is 413.
  std::size_t maxBodyBytes = 1024 * 1024;
  // Connections held at once. At the limit the connection with no request
  // under way that has waited longest is closed to make room; when every
  // one is busy, further connections wait in the kernel's backlog. When
  // accepting fails for want of descriptors, the connection that has waited
  // longest is closed too, and accepting goes on.
  std::size_t maxConnections = 4096;
  // Connections held at once from one client address; 0 for no limit. Past
  // it the address's oldest connection with no request under way is closed,
  // or the new one when none is.
  std::size_t maxConnectionsPerAddress = 256;
  // Places of maxConnections kept free: while fewer are free (counting
  // those that closing connections give back), each connection accepted
  // also closes the one that has waited idle longest, so that a crowd of
  // idle connections gives way before the table fills. 0: connections are
  // closed only at the limit.
  std::size_t spareConnections = 0;
  // Reply bytes a client has not yet taken that the server holds in memory
  // after the handler has returned; a handler that produces more waits for
  // the client, each write bounded by ioTimeout.
  std::size_t maxPendingReplyBytes = 16 * 1024 * 1024;
  // Reply bytes held at once for all clients that have not taken them,
  // each buffer that replies share counted once; past it the connections
  // that have gone longest without taking a byte are closed. 0: no bound.
  std::size_t maxUnreadReplyBytes = std::size_t{256} << 20;
  // How long after an orderly stop begins the listener still takes
  // connections and idle connections still wait for a request (each reply
  // then closes its connection): a request a client sent just before the
  // stop may still be on its way through the system.
  std::chrono::milliseconds stopSettle{250};
  // Threads that run handlers; 0 picks workerThreadsFor(cores).
  unsigned workerThreads = 0;
  // Threads that run the asynchronous reads, writes and timers; 0 picks
  // ioThreadsFor(cores).
  unsigned ioThreads = 0;

  // handlerThreadsFor(cores) (base/cpu_count.h): handlers may block on the
  // database or a transcode slot.
  static unsigned workerThreadsFor(unsigned cores);
  // The I/O side never blocks: one per core, at least two.
  static unsigned ioThreadsFor(unsigned cores);
  // The connections that fit in a limit of `descriptors` open at once with
  // `open` in use already and `workers` handler threads, at most `most`.
  // Each handler may hold a picture file, a database socket and a pipe to a
  // child process, and a few more are kept for the listeners and the log;
  // under a limit too tight for that, half of what is left, at least a few.
  static std::size_t connectionsFor(std::size_t descriptors, std::size_t open, unsigned workers,
                                    std::size_t most);
};

struct ServerOptions {
  // Requests the handler answers without blocking (no database, no file,
  // no wait on a shared resource). They are served on the I/O thread that
  // read them instead of waiting for a worker, so they are answered while
  // every worker waits. Empty: every request goes to a worker.
  std::function<bool(const Request&)> quick;
  // Names the client of a request from `peer` (the connection's address
  // without the port, "192.0.2.1" or "[2001:db8::1]") that carries
  // `headers`, where a proxy forwards it. Empty: every peer is its own
  // client.
  std::function<std::string(std::string_view peer, const Headers& headers)> clientOf;
  // Whether connections from `peer` carry many clients each, as a proxy's
  // do: they are counted but never held to maxConnectionsPerAddress.
  // Empty: none does.
  std::function<bool(std::string_view peer)> carriesManyClients;
};

class Server {
 public:
  using Options = ServerOptions;
  // Connections opening and closing go to `metrics`, which outlives the server.
  explicit Server(Handler handler, ServerLimits limits = {}, Options options = {},
                  ServerMetrics& metrics = noServerMetrics());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on `address`, ":" followed by a port text (all
  // interfaces; an empty port lets the system pick one).
  Error listen(const std::string& address);
  // The port the listener is bound to, once listen has succeeded.
  std::uint16_t port() const;
  // Serves until the listener fails, and returns that error; or until a
  // shutdown completes or stop is called, and then returns no error.
  // Connections are served concurrently.
  Error serve();
  // Starts an orderly stop, from any thread: every reply from then on
  // closes its connection; after limits.stopSettle (or `grace`, if shorter)
  // the listener closes and idle connections close; requests under way
  // finish and their connections then close. serve returns once none is
  // left, or after `grace` at the latest.
  void shutdown(std::chrono::milliseconds grace);
  // Makes serve return at once, from any thread.
  void stop();
  // Whether the server takes new connections and is not stopping: after
  // listen, before a shutdown or stop.
  bool accepting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_SERVER_H_
