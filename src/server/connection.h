// One client connection: reading requests, handing them to workers, sending replies, closing.
#ifndef TESSALY_SERVER_CONNECTION_H_
#define TESSALY_SERVER_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/connection_table.h"
#include "server/handler.h"
#include "server/prompt_waits.h"
#include "server/request_parser.h"
#include "server/server.h"
#include "server/socket_send.h"
#include "server/unread_replies.h"
#include "server/worker_pool.h"

namespace tessaly {

// What a connection uses of its server; all of it outlives every connection.
struct ConnectionContext {
  const Handler& handler;
  // Requests served on the I/O side; may be empty.
  const std::function<bool(const Request&)>& quick;
  // Names each request's client; may be empty (ServerOptions::clientOf).
  const std::function<std::string(std::string_view peer, const Headers& headers)>& clientOf;
  const ServerLimits& limits;
  WorkerPool& workers;
  // Whether a worker that has answered waits for the next request.
  PromptWaits& promptWaits;
  ConnectionTable& table;
  UnreadReplies& unread;
  // Called as each connection goes, with what ConnectionTable::remove returned.
  std::function<void(bool resumeAccepting)> closed;
};

class ReplyWriter;

// The connection's state machine.
//
// Ownership: at any moment exactly one side drives a connection, and only
// that side touches its members (the socket, the buffer, the parser).
// - The I/O side, the connection's strand, owns it while it waits for a
//   request, reads one, writes a reply the server makes itself or the part
//   of a handler's reply the client had not yet taken, and while it closes.
// - It passes a parsed request to a worker by posting it to the pool, and
//   starts no operation on the connection after that post.
// - A request the context calls quick is served on the strand itself; the
//   connection then stays with the I/O side.
// - The worker owns it while the handler runs and while it reads a further
//   request that arrives promptly (see PromptWaits). It passes the
//   connection back by posting a continuation to the strand and touches
//   nothing after that post.
// Other threads only call evict(), which posts to the strand and acts there
// only when the I/O side owns the connection and it has no request under
// way (it is idle or reads a head), and closeUnread(), which only shuts the
// socket down. Debug builds
// check each passage with an owner flag.
class Connection : public Evictable,
                   public Unread,
                   public std::enable_shared_from_this<Connection> {
 public:
  Connection(const ConnectionContext& context, boost::asio::ip::tcp::socket socket,
             std::string remote);
  ~Connection() override;

  // Called once, by the accept loop, after the table admitted the connection.
  void start(ConnectionTable::Handle handle);
  void evict() override;
  void closeUnread() override;

 private:
  enum class Side { kIo, kWorker };
  using Refusal = RequestRefusal;
  struct Parsed {
    Request request;
    bool keepAlive = false;
    bool head = false;
  };
  // Debug checks of the ownership rule; nothing in release builds.
  void expectOwner(Side side) const;
  void passTo(Side side);

  // The I/O side.
  void waitForRequest();
  // Whether the client's bytes wait in the socket, unread.
  bool inputWaiting();
  // `idle`: the read waits for a request's first byte.
  void readMore(bool idle = false);
  void onRead(const boost::system::error_code& ec, std::size_t n, bool idle);
  // The phase the table records for this connection.
  ConnectionPhase phase() const;
  // Whether no byte of a request has been read since the last one.
  bool nothingOfARequest() const;
  void beginHead(std::chrono::steady_clock::time_point firstByte);
  void advance();
  void markBusy();
  void dispatch();
  void serveHere(Parsed p);
  void refuse(Refusal why);
  void writePending(bool keepAlive);
  void sendAndClose(std::string reply);
  void closeGracefully();
  void drain();

  // The worker side.
  void serve(Parsed p);
  bool runHandler(Parsed& p, ReplyWriter& writer);
  struct Answered {
    bool sent = false;       // the reply was formed whole (some may wait in the output)
    bool keepAlive = false;  // and the connection may carry another request
  };
  // Runs the handler for `p` with `output` as the socket's sending side.
  Answered answer(Parsed& p, SocketOutput& output);
  std::optional<Parsed> readPromptly();
  template <typename F>
  std::optional<Parsed> handBack(F f);

  // Shared by both sides, under the ownership rule.
  void newParser();
  Refusal parseBuffered();
  Refusal classify(const boost::system::error_code& ec) const;
  std::string_view bufferedText() const;
  Parsed takeRequest();

  const ConnectionContext& ctx_;
  boost::beast::tcp_stream stream_;
  const int fd_;  // the socket's, open as long as the connection lives
  boost::beast::flat_buffer buffer_;
  RequestFraming framing_;  // before the parser, which holds its chunk callback
  std::optional<RequestParser> parser_;
  bool sentContinue_ = false;
  bool firstRequest_ = true;  // no request was read yet
  std::string remote_;
  std::string out_;  // a reply of the server's own, which the I/O side writes
  std::optional<ConnectionTable::Handle> handle_;
  // Made by start(); the connection's part of the unread-reply ledger,
  // which outlives what unsent_ keeps.
  std::optional<UnreadReplies::Account> account_;
  PendingBytes unsent_;                 // a handler's reply the client has not taken yet
  std::atomic<bool> abandoned_{false};  // closed by the ledger: reset on close
  std::atomic<Side> owner_{Side::kIo};
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_CONNECTION_H_
