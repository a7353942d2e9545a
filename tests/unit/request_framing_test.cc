// The framing rules a connection reads requests under, fed at once, a byte at a time and in pieces.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/request_parser.h"
#include "support/http_client.h"

namespace tessaly {
namespace {

// Plays raw bytes through RequestFraming and a RequestParser as a connection would and records
// what comes out. readAll delivers the bytes in reads of a chosen size, restarts the framing for
// each new request and stops at the first refusal or when the input runs out. The table in the
// test pairs each wire text with the targets that must be read and the refusal that must follow,
// and every case is repeated with several read sizes, which must not change the result.
ServerLimits framingLimits() {
  ServerLimits limits;
  // The cases at and just over the limit build heads of 1024 and 1025 bytes, so they have to
  // change along with this number.
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 4096;
  return limits;
}

// What a connection makes of `wire` delivered in reads of `piece` bytes (0:
// all at once): the targets of the requests it read whole, then how it
// stopped (kNone when the input simply ended).
struct Reading {
  std::vector<std::string> targets;
  RequestRefusal refusal = RequestRefusal::kNone;
};

Reading readAll(std::string_view wire, std::size_t piece, const ServerLimits& limits) {
  Reading out;
  RequestFraming framing(limits);
  boost::beast::flat_buffer buffer;
  // A parser handles a single message, so each request needs a new one; the optional lets it be
  // rebuilt in place.
  std::optional<RequestParser> parser;
  parser.emplace();
  // Has to follow every emplace, so that the framing begins each request together with its new
  // parser.
  framing.start(*parser);
  std::size_t at = 0;
  while (at < wire.size() || buffer.size() > 0) {
    if (at < wire.size()) {
      // The last read may be short: 10 bytes in pieces of 7 arrive as 7 and then 3.
      const std::size_t n = piece == 0 ? wire.size() - at : std::min(piece, wire.size() - at);
      auto space = buffer.prepare(n);
      std::copy_n(wire.data() + at, n, static_cast<char*>(space.data()));
      // Bytes written into the prepared space become readable only once committed.
      buffer.commit(n);
      at += n;
    }
    // One read can hold the end of one request and several more, so feeding goes on until the
    // parser needs bytes that have not arrived.
    for (;;) {
      out.refusal = framing.feed(*parser, buffer);
      // Nothing after a refusal is read. The targets gathered so far are kept, which is how a case
      // shows that an earlier request was accepted.
      if (out.refusal != RequestRefusal::kNone) return out;
      if (!parser->is_done()) break;
      // The target is copied into a string before the parser that owns it is replaced.
      out.targets.emplace_back(parser->get().target());
      parser.emplace();
      framing.start(*parser);
      if (buffer.size() == 0) break;
    }
    // The inner loop leaves a parser that is unfinished or new, so once all input is delivered
    // nothing more can happen. Without this exit, bytes left in the buffer would keep the outer
    // loop running for ever.
    if (at == wire.size() && !parser->is_done()) break;  // waits for bytes that never come
  }
  return out;
}

// Gives refusals a readable form for failure messages. The final return covers a value outside the
// listed enumerators.
const char* name(RequestRefusal r) {
  switch (r) {
    case RequestRefusal::kNone: return "none";
    case RequestRefusal::kDrop: return "drop";
    case RequestRefusal::kBadRequest: return "400";
    case RequestRefusal::kHeaderTooLarge: return "431";
    case RequestRefusal::kBodyTooLarge: return "413";
    case RequestRefusal::kVersion: return "505";
    case RequestRefusal::kNotImplemented: return "501";
  }
  return "?";
}

// Each field passed in must bring its own CRLF; the one added here is the blank line that ends the
// head. Bodies are appended by the caller.
std::string post(std::string_view fields) {
  return "POST /p HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
}

// A complete request placed behind another. After an accepted request it must be read as the
// second target; after a refused one it must not appear, or the body's end was misjudged.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
// One chunk of 3 bytes, then the zero-size chunk and the empty line that closes the trailer.
const std::string kChunkedBody = "3\r\nabc\r\n0\r\n\r\n";

TEST(RequestFraming, JudgesEachRequestAlikeWhereverTheReadsSplitIt) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> targets;  // read whole, in order
    RequestRefusal refusal;
  };
  const ServerLimits limits = framingLimits();
  // A malformed coding list is answered with 400, a well-formed one that names something other
  // than a lone chunked with 501, and under HTTP/1.0 either is 400. In the size cases leading
  // blank lines count towards the head: 4 + 1021 bytes is 1025, one over the limit. The count
  // starts again for each request, so 1024 bytes pass before the second head of 1100 is refused.
  const Case cases[] = {
      {"a chunked request, then another",
       post("Transfer-Encoding: chunked\r\n") + kChunkedBody + kSmuggled,
       {"/p", "/smuggled"},
       RequestRefusal::kNone},
      {"an empty chunked body with a trailer, then another",
       post("Transfer-Encoding: chunked\r\n") + "0\r\nX-T: 1\r\n\r\n" + kSmuggled,
       {"/p", "/smuggled"},
       RequestRefusal::kNone},
      {"codings in capitals, empty list elements",
       post("Transfer-Encoding: , CHUNKED ,\r\n") + kChunkedBody,
       {"/p"},
       RequestRefusal::kNone},
      // Transfer-Encoding: only the single coding chunked frames a body.
      {"two codings without a comma",
       post("Transfer-Encoding: chunked identity\r\n") + kChunkedBody + kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"gzip before chunked",
       post("Transfer-Encoding: gzip, chunked\r\n") + kChunkedBody + kSmuggled,
       {},
       RequestRefusal::kNotImplemented},
      {"gzip and chunked in two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + kChunkedBody + kSmuggled,
       {},
       RequestRefusal::kNotImplemented},
      {"chunked with a parameter",
       post("Transfer-Encoding: chunked;x=1\r\n") + kChunkedBody,
       {},
       RequestRefusal::kNotImplemented},
      {"identity alone",
       post("Transfer-Encoding: identity\r\n") + kSmuggled,
       {},
       RequestRefusal::kNotImplemented},
      {"chunked twice",
       post("Transfer-Encoding: chunked, chunked\r\n") + kChunkedBody,
       {},
       RequestRefusal::kBadRequest},
      {"an empty field before chunked",
       post("Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n") + kChunkedBody + kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"no coding at all",
       post("Transfer-Encoding: ,\r\n") + kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"a coding that is no token",
       post("Transfer-Encoding: chunked\"\r\n") + kChunkedBody,
       {},
       RequestRefusal::kBadRequest},
      // HTTP/1.0 knows no transfer coding: whatever one it names, the framing is faulty.
      {"chunked in an HTTP/1.0 request",
       "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedBody + kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"chunked beside a length in an HTTP/1.0 request",
       "POST /p HTTP/1.0\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "abc" +
           kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"gzip in an HTTP/1.0 request",
       "POST /p HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"an HTTP/1.0 request framed by its length",
       "POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc" + kSmuggled,
       {"/p", "/smuggled"},
       RequestRefusal::kNone},
      // Folded lines, wherever they are.
      {"chunked folded onto a second line",
       post("Transfer-Encoding: chunked\r\n identity\r\n") + kChunkedBody + kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"Transfer-Encoding folded with a tab",
       post("Transfer-Encoding:\r\n\tchunked\r\n") + kChunkedBody + kSmuggled,
       {},
       RequestRefusal::kBadRequest},
      {"a fold in another field",
       post("X-A: one\r\n two\r\nContent-Length: 0\r\n"),
       {},
       RequestRefusal::kBadRequest},
      {"a fold right after the request line",
       "GET /f HTTP/1.1\r\n Host: t\r\n\r\n",
       {},
       RequestRefusal::kBadRequest},
      {"a fold in the second request",
       kSmuggled + post("X-A: one\r\n two\r\n"),
       {"/smuggled"},
       RequestRefusal::kBadRequest},
      {"a body that begins with a blank is no fold",
       post("Content-Length: 3\r\n") + " ab" + kSmuggled,
       {"/p", "/smuggled"},
       RequestRefusal::kNone},
      // The whole head, however it arrives, against the limit.
      {"a head of short fields exactly at the limit",
       sizedGet(1024, 100),
       {"/"},
       RequestRefusal::kNone},
      {"a head of short fields one byte over the limit",
       sizedGet(1025, 100),
       {},
       RequestRefusal::kHeaderTooLarge},
      {"blank lines and a head adding up past the limit",
       "\r\n\r\n" + sizedGet(1021, 100),
       {},
       RequestRefusal::kHeaderTooLarge},
      {"a second request over the limit after one within it",
       sizedGet(1024, 50) + sizedGet(1100, 50),
       {"/"},
       RequestRefusal::kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of 1 byte split at every position, 7 cuts across lines unevenly, and 300 carries a
    // short case in one read but divides a 1024-byte head into 300, 300, 300 and 124.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{300}}) {
      SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes (0: all at once)");
      Reading r = readAll(c.wire, piece, limits);
      EXPECT_EQ(r.targets, c.targets);
      EXPECT_STREQ(name(r.refusal), name(c.refusal));
    }
  }
}

}  // namespace
}  // namespace tessaly
