// The HTTP server: the accept loop, connection admission, thread counts and the orderly stop.
#include "server/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/cpu_count.h"
#include "base/log.h"
#include "base/mutex.h"
#include "server/connection.h"
#include "server/connection_table.h"
#include "server/duration_text.h"
#include "server/listener.h"
#include "server/unread_replies.h"
#include "server/worker_pool.h"

namespace tessaly {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kMaxAcceptPause{1000};
// Accept failures are logged at most this often; the others are counted.
constexpr std::chrono::seconds kAcceptLogInterval{1};
// What connectionsFor keeps aside: per handler thread, and for the rest.
constexpr std::size_t kDescriptorsPerWorker = 4;
constexpr std::size_t kSpareDescriptors = 32;
constexpr std::size_t kFewestConnections = 8;

bool outOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Failures that concern one connection attempt or a passing shortage, not the listener.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

std::string systemText(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
}

// The client's address as connections are counted by, without the port;
// an IPv4 client on the dual-stack listener shows as IPv4.
std::string addressText(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  return addr.is_v6() ? "[" + host + "]" : host;
}

}  // namespace

unsigned ServerLimits::workerThreadsFor(unsigned cores) { return handlerThreadsFor(cores); }

unsigned ServerLimits::ioThreadsFor(unsigned cores) { return std::max(cores, 2u); }

std::size_t ServerLimits::connectionsFor(std::size_t descriptors, std::size_t open,
                                         unsigned workers, std::size_t most) {
  const std::size_t left = descriptors > open ? descriptors - open : 0;
  const std::size_t reserve = kDescriptorsPerWorker * workers + kSpareDescriptors;
  const std::size_t fit = std::max(left > reserve ? left - reserve : 0, left / 2);
  return std::min(std::max(fit, kFewestConnections), most);
}

struct Server::Impl {
  Impl(Handler h, ServerLimits l, ServerOptions o, ServerMetrics& m)
      : handler(std::move(h)),
        limits(l),
        options(std::move(o)),
        metrics(m),
        table(limits.maxConnections, limits.maxConnectionsPerAddress, limits.spareConnections),
        unread(limits.maxUnreadReplyBytes) {}
  ~Impl() {
    stop();
    // Joined before the I/O objects go, so no handler is left using them.
    workers.reset();
  }

  void stop() {
    stopped = true;
    ioc.stop();
  }

  void runIo() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        logPrint(std::string("http: ") + e.what());
      }
    }
  }

  // The accept side (the acceptor, its timers and what they decide) runs
  // on acceptStrand only: the stop then falls between two accepts, never
  // inside one.
  void startAccept() {
    if (listenerClosed || stopped) return;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { acceptOne(ec); });
  }

  // Accepts here rather than through the library so that the descriptor is
  // close-on-exec from the start: child processes must not hold client sockets.
  void acceptOne(error_code ec) {
    if (listenerClosed || stopped) return;
    // At the connection limit a waiting client first gets an idle
    // connection's place; the removal that frees it resumes accepting.
    if (!ec && !table.makeRoom()) return;
    tcp::socket socket(net::make_strand(ioc));
    if (!ec) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        startAccept();  // the client gave up before it was taken
        return;
      }
      if (fd < 0) {
        ec = error_code(errno, boost::system::system_category());
      } else {
        socket.assign(protocol, fd, ec);
        if (ec) ::close(fd);
      }
    }
    onAccept(ec, std::move(socket));
  }

  void onAccept(const error_code& ec, tcp::socket socket);
  // Records and starts an accepted connection, or closes it when its
  // address has no room.
  void admit(tcp::socket socket);
  // Accepts, without waiting, every connection the kernel has completed:
  // what their clients sent before an orderly stop is answered, where
  // closing the listener would reset them.
  void acceptBacklog();
  void logAcceptError(const std::string& text);

  // Called on the closing connection's strand or a worker.
  void connectionClosed(bool resume) {
    metrics.changeConnections(-1);
    if (stopped) return;
    if (resume) net::post(acceptStrand, [this] { startAccept(); });
    if (draining) net::post(acceptStrand, [this] { stopWhenDrained(); });
  }

  // On acceptStrand: once the listener is closed no connection is
  // admitted, so an empty table stays empty.
  void stopWhenDrained() {
    if (listenerClosed && table.size() == 0) stop();
  }

  // On acceptStrand. A client's request or connection can be on its way
  // through the system for a moment after it was sent (on a busy machine,
  // milliseconds): for limits.stopSettle the listener still takes
  // connections and idle connections still wait, every reply closing its
  // connection, so that what was sent before the stop is answered.
  void beginShutdown(std::chrono::milliseconds grace) {
    if (draining || stopped) return;
    draining = true;
    table.beginStop();
    graceTimer.expires_after(grace);
    graceTimer.async_wait([this](error_code wait) {
      if (!wait) stop();
    });
    settleTimer.expires_after(std::min(limits.stopSettle, grace));
    settleTimer.async_wait([this](error_code wait) {
      if (!wait) closeListener();
    });
  }

  // On acceptStrand, once the stop has settled: what the system has
  // completed is taken, then the listener closes and idle connections go,
  // so that a client that sees its idle connection closed finds the port
  // refusing.
  void closeListener() {
    if (listenerClosed || stopped) return;
    listenerClosed = true;
    retryTimer.cancel();
    acceptBacklog();
    error_code ec;
    acceptor.close(ec);
    table.drain();
    stopWhenDrained();
  }

  Handler handler;
  ServerLimits limits;
  ServerOptions options;
  ServerMetrics& metrics;
  ConnectionTable table;
  UnreadReplies unread;
  std::atomic<bool> stopped{false};
  // Set on acceptStrand once an orderly stop began; read by accepting()
  // from any thread.
  std::atomic<bool> draining{false};
  Mutex mu;
  Error acceptError GUARDED_BY(mu);  // why the listener failed
  std::string listenerText;
  std::uint16_t port = 0;
  tcp protocol = tcp::v6();
  std::unique_ptr<WorkerPool> workers;
  PromptWaits promptWaits;
  // Made by serve with the pool, before the first connection.
  std::optional<ConnectionContext> context;
  // Declared after what connections use when they are released, so that
  // connections still owned by pending operations go first.
  net::io_context ioc;
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(ioc)};
  // Touched on acceptStrand only, once serving has begun; their
  // completions run there too.
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer retryTimer{acceptStrand};
  net::steady_timer graceTimer{acceptStrand};
  net::steady_timer settleTimer{acceptStrand};
  // Set on acceptStrand when the orderly stop closes the listener.
  bool listenerClosed = false;
  // Used on acceptStrand only.
  std::chrono::milliseconds acceptPause{0};
  std::chrono::steady_clock::time_point lastAcceptLog{};
  std::size_t unloggedAcceptErrors = 0;
};

void Server::Impl::logAcceptError(const std::string& text) {
  auto now = std::chrono::steady_clock::now();
  if (lastAcceptLog != std::chrono::steady_clock::time_point{} &&
      now - lastAcceptLog < kAcceptLogInterval) {
    ++unloggedAcceptErrors;
    return;
  }
  std::string line = "http: Accept error: " + text;
  if (unloggedAcceptErrors > 0) {
    line += " (" + std::to_string(unloggedAcceptErrors) + " more since the last such line)";
  }
  logPrint(line);
  lastAcceptLog = now;
  unloggedAcceptErrors = 0;
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (stopped || listenerClosed) return;
    std::string text = "accept tcp " + listenerText + ": accept4: " + systemText(ec);
    if (temporaryAcceptError(ec)) {
      if (outOfDescriptors(ec) && table.evictWaitedLongest()) {
        // The evicted connection gives its descriptor back within moments:
        // the listener does not stay shut while connections merely wait.
        acceptPause = kFirstAcceptPause;
        text += "; closed the connection waiting longest";
      } else {
        acceptPause = acceptPause.count() == 0 ? kFirstAcceptPause
                                               : std::min(2 * acceptPause, kMaxAcceptPause);
      }
      logAcceptError(text + "; retrying in " +
                     durationText(std::chrono::nanoseconds(acceptPause).count()));
      retryTimer.expires_after(acceptPause);
      retryTimer.async_wait([this](error_code wait) {
        if (!wait) startAccept();
      });
      return;
    }
    {
      MutexLock lock(mu);
      acceptError = Error::Of(text);
    }
    ioc.stop();
    return;
  }
  acceptPause = std::chrono::milliseconds(0);
  admit(std::move(socket));
  startAccept();
}

void Server::Impl::admit(tcp::socket socket) {
  error_code remoteError;
  tcp::endpoint remote = socket.remote_endpoint(remoteError);
  if (remoteError) return;  // gone already
  std::string address = addressText(remote);
  auto conn = std::make_shared<Connection>(*context, std::move(socket),
                                           address + ":" + std::to_string(remote.port()));
  // A proxy's connections carry many clients each: the per-client limits
  // count them by their forwarded address instead.
  const bool isProxy = options.carriesManyClients && options.carriesManyClients(address);
  ConnectionTable::Admission admission = table.add(conn, address, !isProxy);
  if (admission.admitted) {
    metrics.changeConnections(+1);
    conn->start(admission.handle);
  }
  conn.reset();  // a refused one closes here
}

void Server::Impl::acceptBacklog() {
  // The listener is closed right after this: an accept must never wait.
  error_code nonBlocking;
  acceptor.non_blocking(true, nonBlocking);
  if (nonBlocking) return;
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) return;  // none left, or no descriptor for more
    tcp::socket socket(net::make_strand(ioc));
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    admit(std::move(socket));
  }
}

Server::Server(Handler handler, ServerLimits limits, Options options, ServerMetrics& metrics)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, std::move(options), metrics)) {}

Server::~Server() = default;

Error Server::listen(const std::string& address) {
  ListeningSocket listening;
  if (Error err = listenTcp(address, listening)) return err;
  error_code ec;
  impl_->protocol = listening.ipv6 ? tcp::v6() : tcp::v4();
  impl_->acceptor.assign(impl_->protocol, listening.fd.get().value(), ec);
  if (ec) return Error::Of("listen tcp " + address + ": " + systemText(ec));
  listening.fd.release();
  // accept4 is called only once the socket is readable, but must not block
  // when a connection is gone again by then.
  impl_->acceptor.native_non_blocking(true, ec);
  if (ec) return Error::Of("listen tcp " + address + ": " + systemText(ec));
  impl_->port = listening.port;
  impl_->listenerText = listening.text();
  return Error();
}

std::uint16_t Server::port() const { return impl_->port; }

Error Server::serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return Error::Of("http: serve called before a successful listen");
  unsigned cores = usableCores();
  s.workers = std::make_unique<WorkerPool>(
      s.limits.workerThreads != 0 ? s.limits.workerThreads : ServerLimits::workerThreadsFor(cores));
  s.context.emplace(ConnectionContext{s.handler, s.options.quick, s.options.clientOf, s.limits,
                                      *s.workers, s.promptWaits, s.table, s.unread,
                                      [&s](bool resume) { s.connectionClosed(resume); }});
  auto work = net::make_work_guard(s.ioc);
  net::dispatch(s.acceptStrand, [&s] { s.startAccept(); });
  std::vector<std::thread> io;
  unsigned ioThreads =
      s.limits.ioThreads != 0 ? s.limits.ioThreads : ServerLimits::ioThreadsFor(cores);
  for (unsigned i = 1; i < ioThreads; ++i) io.emplace_back([&s] { s.runIo(); });
  s.runIo();
  for (std::thread& t : io) t.join();
  MutexLock lock(s.mu);
  return s.acceptError;
}

void Server::shutdown(std::chrono::milliseconds grace) {
  net::post(impl_->acceptStrand, [s = impl_.get(), grace] { s->beginShutdown(grace); });
}

bool Server::accepting() const {
  // The port is set once by a successful listen, before serving starts.
  return impl_->port != 0 && !impl_->draining && !impl_->stopped;
}

void Server::stop() { impl_->stop(); }

}  // namespace tessaly
