// The response writer that applies the server's reply defaults and frames the body on a socket.
#ifndef TESSALY_SERVER_REPLY_WRITER_H_
#define TESSALY_SERVER_REPLY_WRITER_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/handler.h"
#include "server/headers.h"
#include "server/socket_send.h"

namespace tessaly {

// The reply to one request, written to a connected non-blocking socket from
// the thread that runs the handler. What the client does not take at once
// is kept (SocketOutput) for the I/O side to send after the handler returns.
//
// Defaults: status 200; "Date" unless set; "Content-Type" sniffed from the
// first 512 body bytes unless set (also for an empty body), when the status
// allows a body. Any "Content-Length", "Transfer-Encoding" or "Connection"
// the handler sets is replaced by the writer's own framing; a handler's
// "Connection: close" still closes the connection.
//
// Framing: up to kBufferBytes of body are held back. A body that is whole
// when finish() runs gets "Content-Length". A longer one is sent as it comes:
// chunked for HTTP/1.1, delimited by closing the connection for HTTP/1.0.
// A HEAD reply carries the header only (with the length when the body was
// short); 1xx, 204 and 304 replies carry neither body nor framing fields.
class ReplyWriter : public ResponseWriter {
 public:
  static constexpr std::size_t kBufferBytes = 4096;

  // `version` is the request's (10 or 11); `keepAlive` whether the request
  // lets the connection carry another one; `out` the connection's output.
  // When `stopping` is given and set by the time the header is formed, the
  // reply closes the connection.
  ReplyWriter(SocketOutput& out, int version, bool headRequest, bool keepAlive,
              const std::atomic<bool>* stopping = nullptr);

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool writeShared(const SharedBytes& data) override;

  // Sends the header if still unsent and the rest of the body, ending it.
  // Returns the error of a failed send (from this or an earlier write).
  Error finish();
  // Whether the connection may carry another request once finish() succeeded.
  bool keepAlive() const { return keepAlive_; }

 private:
  // Fixes the status, the default fields and the framing, into head_;
  // `more` is body data beyond buffer_, for sniffing.
  void startReply(bool whole, std::string_view more);
  // Appends body bytes, which lie in `*keep` when that is given.
  bool writeBody(std::string_view data, const SharedBytes* keep);
  // Sends head_ (if pending), buffer_ and `more` (in `*keep` when given) as
  // body data, and the last chunk when `last`. False on a failed send.
  bool send(std::string_view more, const SharedBytes* keep, bool last);

  SocketOutput& out_;
  int version_;
  bool headRequest_;
  bool keepAlive_;
  const std::atomic<bool>* stopping_;
  Headers headers_;
  int status_ = 200;
  bool statusFixed_ = false;  // a status was set, or body writing began
  bool started_ = false;      // the header is formed (and sent, or in head_)
  bool chunked_ = false;
  std::string head_;    // the header block not yet sent
  std::string buffer_;  // body bytes not yet sent
  Error sendError_;
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_REPLY_WRITER_H_
