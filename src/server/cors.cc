// The CORS filter: origin echo on ordinary requests, preflights answered in place.
#include "server/cors.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "base/ascii.h"

namespace tessaly {
namespace {

// Spelled as canonicalHeader() would write them, because contains() compares exactly.
constexpr std::array<std::string_view, 4> kBaseHeaders = {"Accept", "Accept-Language",
                                                          "Content-Language", "Origin"};
// Serves both as the default list of methods and as those a preflight reply does not name.
constexpr std::array<std::string_view, 3> kSimpleMethods = {"GET", "HEAD", "POST"};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  // Blank text ends here, so below there is at least one character to keep and the length cannot
  // underflow.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// "x-requested-WITH" -> "X-Requested-With".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    // Decided after each character, so the letter following a hyphen is the next one raised.
    upper = c == '-';
  }
  return out;
}

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void addOnce(std::vector<std::string>& list, std::string value) {
  if (!contains(list, value)) list.push_back(std::move(value));
}

struct Settings {
  bool anyOrigin = false;
  std::vector<std::string> origins;
  std::vector<std::string> headers;
  std::vector<std::string> methods;

  bool originAllowed(const std::string& origin) const {
    return anyOrigin || contains(origins, origin);
  }
};

Settings makeSettings(const CorsOptions& options) {
  Settings s;
  for (const std::string& origin : options.allowedOrigins) {
    if (origin == "*") s.anyOrigin = true;
    addOnce(s.origins, origin);
  }
  s.headers.assign(kBaseHeaders.begin(), kBaseHeaders.end());
  for (const std::string& header : options.allowedHeaders) {
    addOnce(s.headers, canonicalHeader(trim(header)));
  }
  for (const std::string& method : options.allowedMethods) {
    addOnce(s.methods, asciiUpper(trim(method)));
  }
  if (s.methods.empty()) s.methods.assign(kSimpleMethods.begin(), kSimpleMethods.end());
  return s;
}

void refuse(ResponseWriter& w, int status) { w.writeHeader(status); }

// The order of the checks decides which status a request with several faults gets. Reply headers
// are set only after the last check, so a refusal leaves none behind.
void preflight(const Settings& s, const std::string& origin, ResponseWriter& w, const Request& r) {
  if (!s.originAllowed(origin)) return refuse(w, 403);
  const std::string* method = r.headers.get("Access-Control-Request-Method");
  if (method == nullptr) return refuse(w, 400);
  // The configured methods were upper-cased but the requested one is compared as sent, so "put" is
  // refused even where "PUT" is allowed.
  if (!contains(s.methods, *method)) return refuse(w, 405);

  std::string accepted;
  const std::string* requested = r.headers.get("Access-Control-Request-Headers");
  // A missing header is read as an empty list: the loop runs once, finds an empty piece and stops.
  std::string_view rest = requested != nullptr ? std::string_view(*requested) : std::string_view();
  while (true) {
    size_t comma = rest.find(',');
    std::string piece = canonicalHeader(trim(rest.substr(0, comma)));
    // Empty pieces and base headers are passed over without being echoed. With X-Token and X-Id
    // allowed, "x-token, accept,,X-ID" gives "X-Token,X-Id".
    if (!piece.empty() && !contains(kBaseHeaders, piece)) {
      if (!contains(s.headers, piece)) return refuse(w, 403);
      if (!accepted.empty()) accepted += ",";
      accepted += piece;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  Headers& h = w.header();
  if (!accepted.empty()) h.set("Access-Control-Allow-Headers", accepted);
  if (!contains(kSimpleMethods, *method)) h.set("Access-Control-Allow-Methods", *method);
  h.set("Access-Control-Allow-Origin", origin);
  w.writeHeader(200);
}

}  // namespace

Handler corsFilter(Handler inner, const CorsOptions& options) {
  // Built once and never changed afterwards; copies of the returned handler share it, so requests
  // can read it at the same time without a lock.
  auto settings = std::make_shared<const Settings>(makeSettings(options));
  return [settings, inner = std::move(inner)](ResponseWriter& w, Request& r) {
    const std::string* origin = r.headers.get("Origin");
    if (origin == nullptr || origin->empty()) return inner(w, r);
    // With an Origin present, OPTIONS never reaches the inner handler, even when it lacks the
    // header that names the requested method.
    if (r.method == "OPTIONS") return preflight(*settings, *origin, w, r);
    // Set before the inner handler runs, since that handler may send the reply's head. A
    // disallowed origin is still served, only without the header.
    if (settings->originAllowed(*origin)) w.header().set("Access-Control-Allow-Origin", *origin);
    inner(w, r);
  };
}

}  // namespace tessaly
