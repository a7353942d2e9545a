// A connection's reads, hand-offs to workers, replies and closing, on its strand and one worker at
// a time.
#include "server/connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "base/log.h"
#include "server/http_date.h"
#include "server/reply_writer.h"
#include "server/request_parser.h"
#include "server/socket_send.h"

namespace tessaly {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// How long a closing connection keeps reading what the client still sends,
// so that unread input does not reset the connection before the reply arrives.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kReadBytes = 4096;
// How long a worker that has just answered waits for the connection's next
// request before handing the connection back to the I/O threads, while such
// waits pay (PromptWaits).
constexpr std::chrono::milliseconds kPromptWait{1};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Pieces of a kept reply gathered into one write at most.
constexpr std::size_t kWritePieces = 64;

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

}  // namespace

Connection::Connection(const ConnectionContext& context, tcp::socket socket, std::string remote)
    : ctx_(context),
      stream_(std::move(socket)),
      fd_(stream_.socket().native_handle()),
      framing_(context.limits),
      remote_(std::move(remote)) {}

Connection::~Connection() {
  if (abandoned_.load(std::memory_order_relaxed)) {
    // A reset, not a close: the kernel drops what it still holds for the client at once.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  if (handle_) ctx_.closed(ctx_.table.remove(*handle_));
}

void Connection::expectOwner([[maybe_unused]] Side side) const {
  assert(owner_.load(std::memory_order_acquire) == side && "connection used by the wrong side");
}

void Connection::passTo(Side side) {
  [[maybe_unused]] Side was = owner_.exchange(side, std::memory_order_acq_rel);
  assert(was != side && "connection passed to the side that already owns it");
}

void Connection::start(ConnectionTable::Handle handle) {
  handle_ = handle;
  account_.emplace(ctx_.unread, weak_from_this());
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->stream_.socket().set_option(tcp::no_delay(true), ec);
    self->waitForRequest();
  });
}

void Connection::evict() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->owner_.load(std::memory_order_acquire) != Side::kIo || !phaseWaits(self->phase())) {
      return;
    }
    if (self->ctx_.table.draining()) {
      // A stopping server still answers every request that has reached it:
      // a head under way, a reply being sent, or bytes waiting in the
      // socket, are read and served, and a read that completed meanwhile
      // is served too.
      if (!self->nothingOfARequest() || !self->unsent_.empty() || self->inputWaiting()) return;
    } else {
      // Bytes already read and waiting on the strand must not revive it.
      self->ctx_.table.setClosing(*self->handle_);
    }
    self->stream_.cancel();
  });
}

// Shutting the socket down ends a worker's wait for the client as well as
// the I/O side's write; either then lets the connection go.
void Connection::closeUnread() {
  abandoned_.store(true, std::memory_order_relaxed);
  ::shutdown(fd_, SHUT_RDWR);
}

ConnectionPhase Connection::phase() const { return (*handle_)->phase(); }

bool Connection::nothingOfARequest() const { return buffer_.size() == 0 && framing_.bytes() == 0; }

bool Connection::inputWaiting() {
  int bytes = 0;
  return ::ioctl(fd_, FIONREAD, &bytes) == 0 && bytes > 0;
}

// ---- The I/O side.

void Connection::waitForRequest() {
  expectOwner(Side::kIo);
  newParser();
  if (buffer_.size() > 0) {  // a pipelined request is already here
    beginHead(std::chrono::steady_clock::now());
    advance();
    return;
  }
  if (!ctx_.table.setIdle(*handle_)) {  // the server is stopping, or full
    if (ctx_.table.draining() && inputWaiting()) {
      // Sent before the stop, as far as anyone can tell: answered, and the
      // reply closes the connection.
      beginHead(std::chrono::steady_clock::now());
      readMore();
      return;
    }
    closeGracefully();
    return;
  }
  // A client that has not sent anything yet gets only the header time.
  stream_.expires_after(firstRequest_ ? ctx_.limits.headerTimeout : ctx_.limits.idleTimeout);
  readMore(/*idle=*/true);
}

// The whole head must arrive by one deadline from its first byte: reads
// that each bring a byte do not renew it.
void Connection::beginHead(std::chrono::steady_clock::time_point firstByte) {
  stream_.expires_at(firstByte + ctx_.limits.headerTimeout);
}

void Connection::readMore(bool idle) {
  stream_.async_read_some(buffer_.prepare(kReadBytes),
                          [self = shared_from_this(), idle](error_code ec, std::size_t n) {
                            self->onRead(ec, n, idle);
                          });
}

void Connection::onRead(const error_code& ec, std::size_t n, bool idle) {
  expectOwner(Side::kIo);
  buffer_.commit(n);
  // These bytes came before the eviction did.
  if (phase() == ConnectionPhase::kClosing) return;
  if (idle) {
    if (n == 0) return;  // closed, timed out or evicted while idle
    ctx_.table.setReadingHead(*handle_);
    beginHead(std::chrono::steady_clock::now());
  }
  if (ec) {
    refuse(classify(ec));
    return;
  }
  advance();
}

void Connection::advance() {
  expectOwner(Side::kIo);
  if (Refusal r = parseBuffered(); r != Refusal::kNone) {
    refuse(r);
    return;
  }
  if (parser_->is_done()) {
    dispatch();
    return;
  }
  if (parser_->is_header_done()) {
    markBusy();
    // Reads in steps so that the limit applies to each stall, not to the whole body.
    stream_.expires_after(ctx_.limits.ioTimeout);
    if (!sentContinue_ && expectsContinue(parser_->get())) {
      sentContinue_ = true;
      out_ = kContinue;
      net::async_write(stream_, net::buffer(out_),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (!ec) self->readMore();
                       });
      return;
    }
  } else if (!phaseWaits(phase())) {
    // Part of a head that followed the last request: until it is whole the
    // connection has no request under way and may be evicted.
    ctx_.table.setReadingHead(*handle_);
  }
  readMore();
}

void Connection::markBusy() {
  if (phaseWaits(phase())) ctx_.table.setBusy(*handle_);
}

void Connection::dispatch() {
  markBusy();
  stream_.expires_never();
  firstRequest_ = false;
  Parsed p = takeRequest();
  if (ctx_.quick && ctx_.quick(p.request)) {
    serveHere(std::move(p));
    return;
  }
  WorkerPool& workers = ctx_.workers;
  passTo(Side::kWorker);
  workers.post(
      [self = shared_from_this(), p = std::move(p)]() mutable { self->serve(std::move(p)); });
}

// A quick request's handler neither blocks nor waits for the client: what
// the socket does not take at once is written asynchronously after it.
void Connection::serveHere(Parsed p) {
  // An I/O thread never waits for a client: all of what is left is kept.
  SocketOutput output(fd_, std::numeric_limits<std::size_t>::max(), ctx_.limits.ioTimeout,
                      &*account_);
  Answered a = answer(p, output);
  if (a.sent && !output.pending().empty()) {
    unsent_ = std::move(output.pending());
    writePending(a.keepAlive);
  } else if (a.keepAlive && buffer_.size() > 0) {
    // Pipelined requests go through the strand's queue, not deeper into this stack.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  } else if (a.keepAlive) {
    waitForRequest();
  } else {
    closeGracefully();
  }
}

// Answers a request that cannot be served; a vanished or too slow client
// is simply dropped.
void Connection::refuse(Refusal why) {
  expectOwner(Side::kIo);
  switch (why) {
    case Refusal::kNone:
    case Refusal::kDrop: return;
    case Refusal::kHeaderTooLarge:
      sendAndClose(closingReply("431 Request Header Fields Too Large",
                                "431 Request Header Fields Too Large\n"));
      return;
    case Refusal::kBodyTooLarge:
      sendAndClose(closingReply("413 Request Entity Too Large", "request body too large\n"));
      return;
    case Refusal::kVersion:
      sendAndClose(
          closingReply("505 HTTP Version Not Supported", "505 HTTP Version Not Supported\n"));
      return;
    case Refusal::kBadRequest:
      sendAndClose(closingReply("400 Bad Request", "400 Bad Request\n"));
      return;
    case Refusal::kNotImplemented:
      sendAndClose(closingReply("501 Not Implemented", "501 Not Implemented\n"));
      return;
  }
}

// Sends the part of a handler's reply the client had not taken, each write
// bounded by the I/O limit, then goes on as the reply's framing allows.
// Meanwhile only the client holds the connection up, and it may be evicted.
void Connection::writePending(bool keepAlive) {
  expectOwner(Side::kIo);
  if (!phaseWaits(phase()) && !unsent_.empty()) ctx_.table.setSendingReply(*handle_);
  if (unsent_.empty()) {
    if (keepAlive) {
      waitForRequest();
    } else {
      closeGracefully();
    }
    return;
  }
  stream_.expires_after(ctx_.limits.ioTimeout);
  std::vector<net::const_buffer> pieces;
  for (std::string_view piece : unsent_.front(kWritePieces)) {
    pieces.emplace_back(piece.data(), piece.size());
  }
  stream_.async_write_some(pieces,
                           [self = shared_from_this(), keepAlive](error_code ec, std::size_t n) {
                             if (ec || self->phase() == ConnectionPhase::kClosing) return;
                             self->unsent_.consume(n);
                             self->writePending(keepAlive);
                           });
}

void Connection::sendAndClose(std::string reply) {
  out_ = std::move(reply);
  stream_.expires_after(ctx_.limits.ioTimeout);
  net::async_write(stream_, net::buffer(out_),
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     if (!ec) self->closeGracefully();
                   });
}

// Ends the sending side, then discards input until the client closes or
// kLingerTime passes; the socket closes when the last reference goes.
void Connection::closeGracefully() {
  expectOwner(Side::kIo);
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  stream_.expires_after(kLingerTime);
  drain();
}

void Connection::drain() {
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(kReadBytes),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (!ec) self->drain();
                          });
}

// ---- The worker side.

// Requests that follow on the same connection are served here too while
// they arrive promptly, which spares two thread hand-offs per request.
void Connection::serve(Parsed p) {
  expectOwner(Side::kWorker);
  for (;;) {
    SocketOutput output(fd_, ctx_.limits.maxPendingReplyBytes, ctx_.limits.ioTimeout, &*account_);
    Answered a = answer(p, output);
    bool keepAlive = a.keepAlive;
    if (a.sent && !output.pending().empty()) {
      unsent_ = std::move(output.pending());
      handBack([self = shared_from_this(), keepAlive] { self->writePending(keepAlive); });
      return;
    }
    if (!keepAlive) {
      handBack([self = shared_from_this()] { self->closeGracefully(); });
      return;
    }
    std::optional<Parsed> next = readPromptly();
    if (!next) return;  // handed back to the I/O side
    p = std::move(*next);
  }
}

Connection::Answered Connection::answer(Parsed& p, SocketOutput& output) {
  // A stopping server lets no connection carry a further request, and says so
  // in every reply whose header is formed after the stop began.
  ReplyWriter writer(output, p.request.version, p.head, p.keepAlive, &ctx_.table.stoppingFlag());
  Answered a;
  a.sent = runHandler(p, writer);
  a.keepAlive = a.sent && writer.keepAlive();
  return a;
}

// True when the reply was formed and handed over whole.
bool Connection::runHandler(Parsed& p, ReplyWriter& writer) {
  try {
    ctx_.handler(writer, p.request);
    return !writer.finish();
  } catch (const std::exception& e) {
    logPrint("http: panic serving " + remote_ + ": " + e.what());
  } catch (...) {
    logPrint("http: panic serving " + remote_ + ": unknown exception");
  }
  return false;
}

// Reads the next request on this worker when all of it is there within
// kPromptWait, or, while such waits rarely pay, when it is there already.
// Otherwise hands the connection, with whatever arrived, back to the I/O
// side, which applies the usual time limits, and returns nothing.
std::optional<Connection::Parsed> Connection::readPromptly() {
  newParser();
  const int fd = stream_.socket().native_handle();
  const auto start = std::chrono::steady_clock::now();
  const bool wait = ctx_.promptWaits.shouldWait();
  const auto deadline = start + (wait ? kPromptWait : std::chrono::milliseconds{0});
  for (;;) {
    if (Refusal r = parseBuffered(); r != Refusal::kNone) {
      return handBack([self = shared_from_this(), r] { self->refuse(r); });
    }
    if (parser_->is_done()) {
      firstRequest_ = false;
      wait ? ctx_.promptWaits.waited(true) : ctx_.promptWaits.foundWithoutWaiting();
      return takeRequest();
    }
    // An interim reply and slow bodies belong to the asynchronous path.
    if (parser_->is_header_done()) {
      return handBack([self = shared_from_this()] { self->advance(); });
    }
    // Bytes the socket holds already are read without a poll first.
    auto space = buffer_.prepare(kReadBytes);
    ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return handBack([self = shared_from_this()] { self->closeGracefully(); });
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      if (wait) ctx_.promptWaits.waited(false);
      if (buffer_.size() == 0 && framing_.bytes() == 0) {
        return handBack([self = shared_from_this()] { self->waitForRequest(); });
      }
      return handBack([self = shared_from_this(), start] {
        self->beginHead(start);
        self->advance();
      });
    }
  }
}

template <typename F>
std::optional<Connection::Parsed> Connection::handBack(F f) {
  auto strand = stream_.get_executor();
  passTo(Side::kIo);
  net::post(strand, std::move(f));
  return std::nullopt;
}

// ---- Parsing, on whichever side owns the connection.

void Connection::newParser() {
  parser_.emplace();
  framing_.start(*parser_);
  sentContinue_ = false;
}

std::string_view Connection::bufferedText() const {
  auto data = buffer_.cdata();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

Connection::Refusal Connection::parseBuffered() { return framing_.feed(*parser_, buffer_); }

Connection::Refusal Connection::classify(const error_code& ec) const {
  return classifyRequestError(ec, bufferedText());
}

Connection::Parsed Connection::takeRequest() {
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
  p.request.whole = std::chrono::steady_clock::now();
  // The accept loop names the connection "address:port", the address in
  // the form clients are counted by.
  p.request.peerAddress = remote_.substr(0, remote_.rfind(':'));
  p.request.clientAddress = ctx_.clientOf ? ctx_.clientOf(p.request.peerAddress, p.request.headers)
                                          : p.request.peerAddress;
  p.keepAlive = msg.keep_alive();
  p.head = msg.method() == http::verb::head;
  return p;
}

}  // namespace tessaly
