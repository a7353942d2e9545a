// Fuzzes the request parser as a connection drives it: raw bytes, pipelined
// requests, arbitrary read boundaries, the server's framing limits and rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "fuzz_check.h"
#include "server/request_parser.h"

namespace tessaly::fuzz {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Small limits, so that inputs of a few KiB reach them.
ServerLimits fuzzLimits() {
  ServerLimits limits;
  limits.maxHeaderBytes = 512;
  limits.maxBodyBytes = 1024;
  return limits;
}

// What one request on the connection came to.
struct Outcome {
  bool complete = false;  // a whole request; otherwise refused, or cut off by the end
  // Refused as malformed or past a limit. Which reply the refusal gets may
  // depend on how much had arrived; that the connection ends does not.
  bool refused = false;
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keepAlive = false;
  std::size_t bytes = 0;  // the whole request, on the wire

  bool operator==(const Outcome&) const = default;
};

bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// The read sizes of one delivery: the whole input at once, or pieces whose
// lengths cycle through `pattern`.
class Delivery {
 public:
  Delivery(std::string_view wire, std::string_view pattern) : wire_(wire), pattern_(pattern) {}
  bool done() const { return at_ == wire_.size(); }
  std::string_view next() {
    std::size_t n = wire_.size() - at_;
    if (!pattern_.empty()) {
      n = std::min<std::size_t>(
          n, 1 + static_cast<unsigned char>(pattern_[turn_++ % pattern_.size()]) % 64);
    }
    std::string_view piece = wire_.substr(at_, n);
    at_ += n;
    return piece;
  }

 private:
  std::string_view wire_;
  std::string_view pattern_;
  std::size_t at_ = 0;
  std::size_t turn_ = 0;
};

// Reads requests off `delivery` until one is refused or the input ends, as
// a connection does: a fresh parser per request under the connection's
// framing, the unused rest of one read kept for the next request.
std::vector<Outcome> readConnection(Delivery delivery, const ServerLimits& limits) {
  std::vector<Outcome> outcomes;
  RequestFraming framing(limits);
  boost::beast::flat_buffer buffer;
  std::size_t arrived = 0;
  const auto taken = [&] { return arrived - buffer.size(); };
  for (;;) {
    RequestParser parser;
    framing.start(parser);
    const std::size_t start = taken();
    RequestRefusal refusal = RequestRefusal::kNone;
    for (;;) {
      const std::size_t before = buffer.size();
      refusal = framing.feed(parser, buffer);
      require(buffer.size() <= before, "the framing added bytes");
      if (refusal != RequestRefusal::kNone || parser.is_done() || delivery.done()) break;
      const std::string_view piece = delivery.next();
      auto space = buffer.prepare(piece.size());
      std::copy(piece.begin(), piece.end(), static_cast<char*>(space.data()));
      buffer.commit(piece.size());
      arrived += piece.size();
    }
    // Of a request not read whole, only how it ended counts.
    if (refusal != RequestRefusal::kNone) {
      require(refusal != RequestRefusal::kDrop, "a complete input dropped without a reply");
      outcomes.push_back(Outcome{.refused = true});
      return outcomes;
    }
    if (!parser.is_done()) {
      if (parser.got_some() || buffer.size() > 0) outcomes.push_back(Outcome{});
      return outcomes;
    }
    const http::request<http::string_body>& msg = parser.get();
    Outcome out;
    out.complete = true;
    out.method = std::string(msg.method_string());
    out.target = std::string(msg.target());
    out.version = msg.version();
    for (const auto& field : msg) {
      out.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = msg.body();
    out.keepAlive = msg.keep_alive();
    out.bytes = taken() - start;
    const auto length = parser.content_length();
    require(!length || *length == out.body.size(), "a body that differs from its Content-Length");
    outcomes.push_back(std::move(out));
    require(outcomes.back().bytes > 0, "a request that took no bytes");
  }
}

// The request's head on the wire, from the blank lines before its request
// line to the empty line that ends it: with no folded lines, its first
// empty line.
std::string_view headOnTheWire(std::string_view request) {
  std::size_t begin = 0;
  while (request.substr(begin, 2) == "\r\n") begin += 2;
  const std::size_t end = request.find("\r\n\r\n", begin);
  require(end != std::string_view::npos, "a request without an empty line after its head");
  return request.substr(0, end + 4);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A request read whole with Transfer-Encoding fields has exactly the one
// coding chunked among them, and its body was read in chunks.
void checkCodings(const Outcome& r) {
  std::size_t codings = 0;
  for (const auto& [name, value] : r.fields) {
    if (!boost::beast::iequals(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    for (;;) {
      const std::size_t comma = std::min(list.find(','), list.size());
      const std::string_view coding = trimBlanks(list.substr(0, comma));
      if (!coding.empty()) {
        require(boost::beast::iequals(coding, "chunked"), "a transfer coding other than chunked");
        ++codings;
      }
      if (comma == list.size()) break;
      list.remove_prefix(comma + 1);
    }
    require(codings > 0, "a Transfer-Encoding without a coding");
  }
  require(codings <= 1, "chunked more than once");
}

void checkRequest(const Outcome& r, std::string_view wire, std::size_t start,
                  const ServerLimits& limits) {
  if (!r.complete) return;
  require(r.body.size() <= limits.maxBodyBytes, "a body beyond the body limit");
  const std::string_view head = headOnTheWire(wire.substr(start, r.bytes));
  require(head.size() <= limits.maxHeaderBytes, "a head beyond the header limit");
  for (std::size_t at = head.find('\n'); at + 1 < head.size(); at = head.find('\n', at + 1)) {
    require(head[at + 1] != ' ' && head[at + 1] != '\t', "a folded header line");
  }
  checkCodings(r);
  require(isToken(r.method), "a method that is not a token");
  require(r.version == 10 || r.version == 11, "a version other than 1.0 and 1.1");
  require(!r.target.empty(), "an empty target");
  for (char c : r.target) {
    const auto u = static_cast<unsigned char>(c);
    require(u > 0x20 && u != 0x7f, "a target with a space or a control byte");
  }
  for (const auto& [name, value] : r.fields) {
    require(isToken(name), "a field name that is not a token");
    require(fitsOneHeaderLine(value), "a field value with CR, LF or NUL");
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      require(u == '\t' || (u >= 0x20 && u != 0x7f), "a field value with a control byte");
    }
  }
}

// Both readings give the same requests. Only the last outcome may differ,
// when one reading refused a request that the other still waits to see
// the end of: the parser judges a request line again only once a whole
// header block has arrived.
bool sameRequests(const std::vector<Outcome>& a, const std::vector<Outcome>& b) {
  if (a.size() != b.size() || a.empty()) return a == b;
  if (!std::equal(a.begin(), a.end() - 1, b.begin())) return false;
  const Outcome& x = a.back();
  const Outcome& y = b.back();
  const auto undecided = [](const Outcome& o) { return !o.complete && !o.refused; };
  return x == y || (undecided(x) && y.refused) || (undecided(y) && x.refused);
}

// For the report of a broken property.
void print(const char* title, const std::vector<Outcome>& outcomes) {
  std::fprintf(stderr, "%s:\n", title);
  for (const Outcome& o : outcomes) {
    std::fprintf(stderr, "  complete %d refused %d bytes %zu: %s %s, %zu fields, %zu body bytes\n",
                 o.complete, o.refused, o.bytes, o.method.c_str(), o.target.c_str(),
                 o.fields.size(), o.body.size());
  }
}

}  // namespace
}  // namespace tessaly::fuzz

// The first byte says how many of the following bytes give the read sizes;
// the rest is what the client sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly::fuzz;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t patternLength =
      std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 8, input.size() - 1);
  const std::string_view pattern = input.substr(1, patternLength);
  const std::string_view wire = input.substr(1 + patternLength);

  const tessaly::ServerLimits limits = fuzzLimits();
  const auto checkAll = [&](const std::vector<Outcome>& outcomes) {
    std::size_t start = 0;
    for (const Outcome& r : outcomes) {
      checkRequest(r, wire, start, limits);
      start += r.bytes;
    }
    require(start <= wire.size(), "requests took more bytes than were sent");
  };
  const std::vector<Outcome> whole = readConnection(Delivery(wire, {}), limits);
  checkAll(whole);
  if (!pattern.empty()) {
    const std::vector<Outcome> split = readConnection(Delivery(wire, pattern), limits);
    checkAll(split);
    if (!sameRequests(whole, split)) {
      print("read at once", whole);
      print("read in pieces", split);
      fail("the requests depend on where the reads split the input");
    }
  }
  return 0;
}
