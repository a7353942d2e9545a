// The HTTP server: accept loop, asynchronous request reading, handlers on worker threads.
#include "http/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/duration_text.h"
#include "http/http_date.h"
#include "http/listener.h"
#include "http/reply_writer.h"
#include "http/request_parser.h"
#include "http/worker_pool.h"

namespace tessaly {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kMaxAcceptPause{1000};
// How long a closing connection keeps reading what the client still sends,
// so that unread input does not reset the connection before the reply arrives.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kReadBytes = 4096;
// How long a worker that has just answered waits for the connection's next
// request before handing the connection back to the I/O threads.
constexpr std::chrono::milliseconds kPromptWait{1};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Failures that concern one connection attempt or a passing shortage, not the listener.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case ECONNRESET: case ETIMEDOUT: case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

std::string systemText(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
}

std::string endpointText(const tcp::endpoint& ep) {
  net::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A complete reply the server makes itself before closing the connection.
std::string closingReply(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nDate: " + httpDate(std::chrono::system_clock::now());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

bool expectsContinue(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::expect);
  return req.version() == 11 && it != req.end() && beast::iequals(it->value(), "100-continue");
}

// The parser refuses every version but 1.0 and 1.1 alike; a well-formed
// other one ("HTTP/2.0") is unsupported rather than malformed.
bool otherVersion(std::string_view requestLine) {
  std::string_view v = requestLine.substr(requestLine.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

unsigned coreCount() { return std::max(std::thread::hardware_concurrency(), 1u); }

}  // namespace

struct Server::Impl {
  class Connection;

  Impl(Handler h, ServerLimits l, Metrics& m) : handler(std::move(h)), limits(l), metrics(m) {}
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

  void startAccept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { acceptOne(ec); });
  }

  // Accepts here rather than through the library so that the descriptor is
  // close-on-exec from the start: child processes must not hold client sockets.
  void acceptOne(error_code ec) {
    tcp::socket socket(net::make_strand(ioc));
    if (!ec) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        startAccept();  // another thread's wake-up took it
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

  void connectionClosed() {
    bool resume = false;
    {
      std::lock_guard lock(mu);
      --connections;
      metrics.changeConnections(-1);
      if (acceptPaused && !stopped) {
        acceptPaused = false;
        resume = true;
      }
    }
    if (resume) net::post(ioc, [this] { startAccept(); });
  }

  Handler handler;
  ServerLimits limits;
  Metrics& metrics;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::size_t connections = 0;  // guarded by mu
  bool acceptPaused = false;    // guarded by mu; set while at maxConnections
  Error acceptError;            // guarded by mu; why the listener failed
  std::string listenerText;
  std::uint16_t port = 0;
  tcp protocol = tcp::v6();
  // Declared after what connections use when they are released, so that
  // connections still owned by pending operations go first.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer retryTimer{ioc};
  std::chrono::milliseconds acceptPause{0};  // used by the one pending accept only
  std::unique_ptr<WorkerPool> workers;
};

// One client connection. Its reads and timers run on its own strand; while a
// handler runs on a worker no operation is pending on it, and the worker
// writes to the socket directly.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}
  ~Connection() { server_.connectionClosed(); }

  void start() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      tcp::socket& s = self->stream_.socket();
      s.set_option(tcp::no_delay(true), ec);
      tcp::endpoint remote = s.remote_endpoint(ec);
      if (ec) return;
      self->remote_ = endpointText(remote);
      self->readNext();
    });
  }

 private:
  const ServerLimits& limits() const { return server_.limits; }

  void readNext() {
    parser_.emplace();
    limitRequestParser(*parser_, limits());
    if (buffer_.size() > 0) {
      readHeader();
      return;
    }
    stream_.expires_after(limits().idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (!ec) self->readHeader();
                            });
  }

  void readHeader() {
    stream_.expires_after(limits().headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const error_code& ec) {
    if (ec) {
      failRequest(ec);
      return;
    }
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (!expectsContinue(parser_->get())) {
      readBody();
      return;
    }
    stream_.expires_after(limits().ioTimeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (!ec) self->readBody();
                     });
  }

  // Reads in steps so that the limit applies to each stall, not to the whole body.
  void readBody() {
    stream_.expires_after(limits().ioTimeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) {
                              self->failRequest(ec);
                            } else if (self->parser_->is_done()) {
                              self->dispatch();
                            } else {
                              self->readBody();
                            }
                          });
  }

  // Answers a request that cannot be served; a vanished or too slow client
  // is simply dropped.
  void failRequest(const error_code& ec) {
    if (ec == http::error::header_limit) {
      sendAndClose(closingReply("431 Request Header Fields Too Large",
                                "431 Request Header Fields Too Large\n"));
    } else if (ec == http::error::body_limit) {
      sendAndClose(closingReply("413 Request Entity Too Large", "request body too large\n"));
    } else if (ec == http::error::bad_version && otherVersion(requestLine())) {
      sendAndClose(closingReply("505 HTTP Version Not Supported", "505 HTTP Version Not Supported\n"));
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      sendAndClose(closingReply("400 Bad Request", "400 Bad Request\n"));
    }
  }

  // The start line the parser refused; it stays unconsumed in the buffer.
  std::string_view requestLine() const {
    auto data = buffer_.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.substr(0, text.find_first_of("\r\n"));
  }

  // A parsed request in the form handlers take.
  struct Parsed {
    Request request;
    bool keepAlive = false;
    bool head = false;
  };

  Parsed takeRequest() {
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();
    Parsed p;
    p.request.method = std::string(msg.method_string());
    p.request.target = std::string(msg.target());
    p.request.version = static_cast<int>(msg.version());
    for (const auto& field : msg) {
      p.request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    p.request.body = std::move(msg.body());
    p.keepAlive = msg.keep_alive();
    p.head = msg.method() == http::verb::head;
    return p;
  }

  void dispatch() {
    stream_.expires_never();
    server_.workers->post([self = shared_from_this(), p = takeRequest()]() mutable {
      self->serve(std::move(p));
    });
  }

  // Runs on a worker thread. Requests that follow on the same connection
  // are served here too while they arrive promptly, which spares two thread
  // hand-offs per request.
  void serve(Parsed p) {
    for (;;) {
      if (!runHandler(p)) {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeGracefully(); });
        return;
      }
      std::optional<Parsed> next = readPromptly();
      if (!next) return;  // handed back to the I/O threads
      p = std::move(*next);
    }
  }

  // True when the connection may carry a further request.
  bool runHandler(Parsed& p) {
    try {
      ReplyWriter writer(stream_.socket().native_handle(), p.request.version, p.head, p.keepAlive,
                         limits().ioTimeout);
      server_.handler(writer, p.request);
      return !writer.finish() && writer.keepAlive();
    } catch (const std::exception& e) {
      logPrint("http: panic serving " + remote_ + ": " + e.what());
    } catch (...) {
      logPrint("http: panic serving " + remote_ + ": unknown exception");
    }
    return false;
  }

  // Reads the next request on this worker when all of it is there within
  // kPromptWait. Otherwise hands the connection, with whatever arrived, back
  // to the I/O threads, which apply the usual time limits, and returns nothing.
  std::optional<Parsed> readPromptly() {
    parser_.emplace();
    limitRequestParser(*parser_, limits());
    parser_->eager(true);
    const int fd = stream_.socket().native_handle();
    const auto deadline = std::chrono::steady_clock::now() + kPromptWait;
    for (;;) {
      error_code ec;
      while (buffer_.size() > 0 && !parser_->is_done()) {
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) return handBack([self = shared_from_this(), ec] { self->failRequest(ec); });
      }
      if (parser_->is_done()) return takeRequest();
      // An interim reply and slow bodies belong to the asynchronous path.
      if (parser_->is_header_done()) {
        return handBack([self = shared_from_this()] { self->onHeader(error_code()); });
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        if (buffer_.size() == 0 && !parser_->got_some()) {
          return handBack([self = shared_from_this()] { self->readNext(); });
        }
        return handBack([self = shared_from_this()] { self->readHeader(); });
      }
      auto space = buffer_.prepare(kReadBytes);
      ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return handBack([self = shared_from_this()] { self->closeGracefully(); });
      }
    }
  }

  template <typename F>
  std::optional<Parsed> handBack(F f) {
    net::post(stream_.get_executor(), std::move(f));
    return std::nullopt;
  }

  void sendAndClose(std::string reply) {
    out_ = std::move(reply);
    stream_.expires_after(limits().ioTimeout);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->closeGracefully();
    });
  }

  // Ends the sending side, then discards input until the client closes or
  // kLingerTime passes; the socket closes when the last reference goes.
  void closeGracefully() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  std::string out_;  // a reply the server writes itself
};

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (stopped) return;
    std::string text = "accept tcp " + listenerText + ": accept4: " + systemText(ec);
    if (temporaryAcceptError(ec)) {
      acceptPause = acceptPause.count() == 0 ? kFirstAcceptPause : std::min(2 * acceptPause, kMaxAcceptPause);
      logPrint("http: Accept error: " + text + "; retrying in " +
               durationText(std::chrono::nanoseconds(acceptPause).count()));
      retryTimer.expires_after(acceptPause);
      retryTimer.async_wait([this](error_code wait) {
        if (!wait) startAccept();
      });
      return;
    }
    {
      std::lock_guard lock(mu);
      acceptError = Error::Of(text);
    }
    ioc.stop();
    return;
  }
  acceptPause = std::chrono::milliseconds(0);
  bool more;
  {
    std::lock_guard lock(mu);
    ++connections;
    metrics.changeConnections(1);
    more = connections < limits.maxConnections;
    if (!more) acceptPaused = true;
  }
  std::make_shared<Connection>(*this, std::move(socket))->start();
  if (more) startAccept();
}

Server::Server(Handler handler, ServerLimits limits, Metrics& metrics)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, metrics)) {}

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
  unsigned cores = coreCount();
  s.workers = std::make_unique<WorkerPool>(s.limits.workerThreads != 0 ? s.limits.workerThreads
                                                                        : std::max(8u, 4 * cores));
  auto work = net::make_work_guard(s.ioc);
  s.startAccept();
  std::vector<std::thread> io;
  for (unsigned i = 1; i < std::clamp(cores, 2u, 4u); ++i) io.emplace_back([&s] { s.runIo(); });
  s.runIo();
  for (std::thread& t : io) t.join();
  std::lock_guard lock(s.mu);
  return s.acceptError ? s.acceptError : Error::Of("http: Server closed");
}

void Server::stop() { impl_->stop(); }

}  // namespace tessaly
