// The framing limits and rules every request is parsed under.
#include "server/request_parser.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.h"

namespace tessaly {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

std::string_view bufferedText(const beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// The parser refuses every version but 1.0 and 1.1 alike; a well-formed
// other one ("HTTP/2.0") on a properly ended line is unsupported rather
// than malformed.
bool otherVersion(std::string_view text) {
  std::size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos || text.substr(end, 2) != "\r\n") return false;
  std::string_view line = text.substr(0, end);
  std::string_view v = line.substr(line.rfind(' ') + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && isAsciiDigit(v[5]) && v[6] == '.' &&
         isAsciiDigit(v[7]);
}

// A Host value: empty, or a host name, IPv4 address or bracketed IPv6
// literal, with an optional ":" and decimal port.
bool validHost(std::string_view v) {
  if (v.empty()) return true;
  std::string_view host = v;
  std::string_view port;
  if (v.front() == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1)) {
      bool ok = isHexDigit(c) || c == ':' || c == '.' || c == 'v' || c == 'V';
      if (!ok) return false;
    }
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    host = {};
  } else if (std::size_t colon = v.rfind(':'); colon != std::string_view::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  for (char c : host) {
    bool ok = isAsciiLetter(c) || isAsciiDigit(c) ||
              std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  if (v.front() != '[' && host.empty()) return false;
  return std::all_of(port.begin(), port.end(), isAsciiDigit);
}

bool isTokenChar(char c) {
  return isAsciiDigit(c) || isAsciiLetter(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request's transfer codings, all its Transfer-Encoding fields read as
// one comma-separated list (empty elements are skipped, but every field
// names a coding). Only the single
// coding "chunked" frames a body this server can read: a list that is no
// list of codings is malformed, any other coding unsupported.
RequestRefusal checkTransferEncoding(const http::request<http::string_body>& req) {
  auto [first, last] = req.equal_range(http::field::transfer_encoding);
  if (first == last) return RequestRefusal::kNone;
  std::size_t chunked = 0, others = 0;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    const std::size_t before = chunked + others;
    for (;;) {
      const std::size_t comma = std::min(list.find(','), list.size());
      const std::string_view element = trimBlanks(list.substr(0, comma));
      if (!element.empty()) {
        // A coding is a token, perhaps with parameters after a ";".
        const std::size_t nameEnd =
            std::find_if_not(element.begin(), element.end(), isTokenChar) - element.begin();
        const std::string_view rest = trimBlanks(element.substr(nameEnd));
        if (nameEnd == 0 || (!rest.empty() && rest.front() != ';')) {
          return RequestRefusal::kBadRequest;
        }
        if (rest.empty() && beast::iequals(element, "chunked")) {
          ++chunked;
        } else {
          ++others;
        }
      }
      if (comma == list.size()) break;
      list.remove_prefix(comma + 1);
    }
    // A field without a coding is one that another reader might take for
    // no Transfer-Encoding at all.
    if (chunked + others == before) return RequestRefusal::kBadRequest;
  }
  if (others > 0) return RequestRefusal::kNotImplemented;
  // No coding at all, or chunked applied twice.
  if (chunked != 1) return RequestRefusal::kBadRequest;
  return RequestRefusal::kNone;
}

RequestRefusal checkHeader(const RequestParser& parser) {
  const auto& req = parser.get();
  // HTTP/1.0 has no transfer codings: a 1.0 message that names one has
  // passed through something that framed it differently, so neither its
  // Content-Length nor its chunks can be trusted (RFC 9112, 6.1).
  if (req.version() == 10 && req.count(http::field::transfer_encoding) > 0) {
    return RequestRefusal::kBadRequest;
  }
  if (RequestRefusal r = checkTransferEncoding(req); r != RequestRefusal::kNone) return r;
  // A body's length must be known: a last coding other than chunked would
  // leave the body to be read as the next request.
  if (req.count(http::field::transfer_encoding) > 0 && !parser.chunked())
    return RequestRefusal::kBadRequest;
  std::size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() == 11)) return RequestRefusal::kBadRequest;
  if (hosts == 1) {
    auto v = req[http::field::host];
    if (!validHost(std::string_view(v.data(), v.size()))) return RequestRefusal::kBadRequest;
  }
  return RequestRefusal::kNone;
}

}  // namespace

void limitRequestParser(RequestParser& parser, const ServerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(limits.maxBodyBytes);
}

RequestRefusal classifyRequestError(const error_code& ec, std::string_view buffered) {
  if (ec == http::error::header_limit) return RequestRefusal::kHeaderTooLarge;
  if (ec == http::error::body_limit) return RequestRefusal::kBodyTooLarge;
  if (ec == http::error::bad_version && otherVersion(buffered)) return RequestRefusal::kVersion;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return RequestRefusal::kBadRequest;
  }
  return RequestRefusal::kDrop;
}

RequestFraming::RequestFraming(const ServerLimits& limits) : limits_(limits) {
  onChunkHeader_ = [this](std::uint64_t, std::string_view extensions, error_code& ec) {
    bytes_ += extensions.size();
    if (bytes_ > limits_.maxHeaderBytes) ec = http::error::header_limit;
  };
}

void RequestFraming::start(RequestParser& parser) {
  limitRequestParser(parser, limits_);
  parser.on_chunk_header(onChunkHeader_);
  bytes_ = 0;
  scanned_ = 0;
  atLineStart_ = false;
  headEndSeen_ = false;
}

// The head is measured here rather than by the parser, which applies its
// limit only to what one call is given; what waits unparsed
// after the head (a chunk line, the trailer) counts toward the same limit,
// so that no framing can make a connection hold more.
RequestRefusal RequestFraming::feed(RequestParser& parser, beast::flat_buffer& buffer) {
  const std::size_t limit = limits_.maxHeaderBytes;
  if (!parser.got_some()) {
    // Blank lines before the request line are ignored.
    while (bufferedText(buffer).starts_with("\r\n")) {
      buffer.consume(2);
      bytes_ += 2;
    }
    if (bytes_ > limit) return RequestRefusal::kHeaderTooLarge;
    if (bufferedText(buffer) == "\r") return RequestRefusal::kNone;
  }
  while (buffer.size() > 0 && !parser.is_done()) {
    const bool headerWasDone = parser.is_header_done();
    // Having seen a last chunk ("0\r\n") with only those three bytes in
    // hand, the parser asserts that a later call brings at least five; a
    // last chunk and its empty line are five, so one byte more waits.
    if (headerWasDone && parser.chunked() && buffer.size() == 4 &&
        bufferedText(buffer).starts_with("0\r\n")) {
      break;
    }
    if (!headerWasDone && !headEndSeen_) {
      // A line of the head that begins with a blank continues the field
      // before it. The parser takes a field only once it has seen the byte
      // after its line, so each fold is here before the parser joins it.
      std::string_view text = bufferedText(buffer);
      for (; scanned_ < text.size() && !headEndSeen_; ++scanned_) {
        const char c = text[scanned_];
        if (atLineStart_ && (c == ' ' || c == '\t')) return RequestRefusal::kBadRequest;
        headEndSeen_ = atLineStart_ && c == '\r';
        atLineStart_ = c == '\n';
      }
    }
    error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    scanned_ -= std::min(used, scanned_);
    if (!headerWasDone) {
      // The parser takes the request line and then the fields a few at a
      // time, as they arrive: each part counts.
      bytes_ += used;
      if (bytes_ > limit) return RequestRefusal::kHeaderTooLarge;
      if (parser.is_header_done()) {
        if (RequestRefusal r = checkHeader(parser); r != RequestRefusal::kNone) return r;
      }
    }
    // The last chunk and the trailer are parsed in one step once whole.
    if (headerWasDone && parser.is_done() && parser.chunked()) {
      bytes_ += used;
      if (bytes_ > limit) return RequestRefusal::kHeaderTooLarge;
    }
    buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return classifyRequestError(ec, bufferedText(buffer));
    if (used == 0) break;
  }
  if (!parser.is_done() && bytes_ + buffer.size() > limit) return RequestRefusal::kHeaderTooLarge;
  return RequestRefusal::kNone;
}

}  // namespace tessaly
