// The parser that reads one request off a connection, with the server's framing limits and rules.
#ifndef TESSALY_SERVER_REQUEST_PARSER_H_
#define TESSALY_SERVER_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/server.h"

namespace tessaly {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Applies `limits` to a freshly made parser: the request line and the header
// block may each take up to maxHeaderBytes (past it: header_limit), and the
// body up to maxBodyBytes in every framing (past it: body_limit).
void limitRequestParser(RequestParser& parser, const ServerLimits& limits);

// Why a request cannot be served, and so which reply closes its connection.
enum class RequestRefusal {
  kNone,
  kDrop,            // the client vanished or was too slow: no reply
  kBadRequest,      // 400
  kHeaderTooLarge,  // 431
  kBodyTooLarge,    // 413
  kVersion,         // 505
  kNotImplemented,  // 501: a transfer coding other than chunked
};

// What an error of the parser or of a read means for the request; `buffered`
// is what the parser had not yet taken.
RequestRefusal classifyRequestError(const boost::system::error_code& ec, std::string_view buffered);

// Reads one request's framing as the server accepts it, on top of the
// parser: blank lines before the request line, the head, the body and its
// chunks. Beyond the parser's own checks it refuses
// - a head (with the blank lines before it), chunk extensions and trailer
//   that together exceed maxHeaderBytes, whatever the reads' boundaries;
// - a folded header line (obs-fold), which a recipient could read as part
//   of the field or as a field of its own;
// - a Transfer-Encoding that is not exactly the one coding "chunked" (a
//   malformed list: 400; any other coding: 501), since the body's end would
//   otherwise be unclear; and any Transfer-Encoding in an HTTP/1.0
//   request (400), whose framing is then faulty;
// - a missing, repeated or malformed Host.
// One object serves a connection for its lifetime; start() begins each request.
class RequestFraming {
 public:
  explicit RequestFraming(const ServerLimits& limits);
  RequestFraming(const RequestFraming&) = delete;
  RequestFraming& operator=(const RequestFraming&) = delete;

  // Readies the freshly made `parser` for the next request: the limits, the
  // count of chunk extensions. The parser must not outlive this object.
  void start(RequestParser& parser);
  // Feeds what `buffer` holds to `parser`, consuming the bytes it takes,
  // until the request is whole or more bytes are needed.
  RequestRefusal feed(RequestParser& parser, boost::beast::flat_buffer& buffer);
  // Bytes of the request's framing taken so far: blank lines, the head
  // (once whole), chunk extensions, the trailer.
  std::size_t bytes() const { return bytes_; }

 private:
  const ServerLimits& limits_;
  std::size_t bytes_ = 0;
  // Of the head not yet taken by the parser: how many buffered bytes have
  // been checked for folded lines, whether the byte after them begins a
  // line, and whether the empty line that ends the head was seen.
  std::size_t scanned_ = 0;
  bool atLineStart_ = false;
  bool headEndSeen_ = false;
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> onChunkHeader_;
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_REQUEST_PARSER_H_
