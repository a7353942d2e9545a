// Fuzzes the HTTP front (CORS filter, router, the service's route table) with
// requests as the parser delivers them, following each redirect.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/log.h"
#include "fuzz_check.h"
#include "http/routes.h"
#include "server/cors.h"
#include "server/request_parser.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

// Each route's handler checks its variables and answers with its name.
void probe(ResponseWriter& w, const Request& r, const std::string& name) {
  for (const auto& [key, value] : r.vars) {
    fuzz::require(!value.empty(), "an empty route variable");
    fuzz::require(value.find('/') == std::string::npos, "a route variable holding a slash");
  }
  if (name == "GetImage")
    fuzz::require(r.vars.count("imageName") == 1, "GetImage without its variable");
  w.write(name + "\n");
}

class NoIds : public IdSource {
 public:
  Error newId(std::string&) override { return Error::Of("no identifiers here"); }
};

// The service's route table (with the site-verification route too), each
// handler replaced by the probe: the table's names, methods and patterns
// are what is fuzzed, never the store.
Routes probedRoutes() {
  static const Dataset dataset;
  static NoIds ids;
  static CaptchaOptions options;
  options.siteSecret = "fuzz";
  static const CaptchaEngine engine{dataset,      Collection{}, Collection{},
                                    Collection{}, ids,          options};
  static PictureServer pictures(Collection{}, "", 1);
  static const Endpoints endpoints{engine, pictures, noMetrics()};
  Routes table = routes(endpoints);
  for (Route& row : table) {
    row.HandlerFunc = [name = row.Name](ResponseWriter& w, Request& r) { probe(w, r, name); };
  }
  return table;
}

}  // namespace
}  // namespace tessaly

namespace tessaly::fuzz {
namespace {

// Redirects a request may meet: one to the clean path, one for the final "/".
constexpr int kMaxRedirects = 2;

// The request whose request line holds `method` and `target`, with `fields`
// ("Name: value" lines), as the server would hand it on; nothing when the
// parser refuses it.
std::optional<Request> parseRequest(std::string_view method, std::string_view target,
                                    const std::vector<std::string_view>& fields) {
  std::string wire;
  wire.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (std::string_view f : fields) wire.append(f).append("\r\n");
  wire.append("\r\n");
  RequestParser parser;
  limitRequestParser(parser, ServerLimits{});
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(wire), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  const auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = static_cast<int>(msg.version());
  for (const auto& field : msg)
    r.headers.add(std::string(field.name_string()), std::string(field.value()));
  r.body = msg.body();
  return r;
}

void checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    require(fitsOneHeaderLine(name), "a header name with CR, LF or NUL");
    require(fitsOneHeaderLine(value), "a header value with CR, LF or NUL");
  }
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessaly::setLogOutputs({});  // the request log of every probe
  return 0;
}

// Lines: the method, the target, then header fields.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  using namespace tessaly::fuzz;
  static const Handler front = corsFilter(makeRouter(probedRoutes()), serviceCorsOptions());

  std::vector<std::string_view> lines;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    lines.push_back(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  if (lines.size() < 2) return 0;
  const std::string_view method = lines[0];
  const std::vector<std::string_view> fields(lines.begin() + 2, lines.end());
  std::optional<Request> request = parseRequest(method, lines[1], fields);
  if (!request) return 0;

  for (int redirects = 0;; ++redirects) {
    RecordingWriter w;
    Request r = *request;
    front(w, r);
    checkHeaders(w.header());
    checkHeaders(w.sent());
    if (w.status() != 301) break;
    require(redirects < kMaxRedirects, "a redirect chain that does not end");
    const std::string* location = w.sent().get("Location");
    require(location != nullptr, "a redirect without a Location");
    // A path on this service: no scheme, and no "//" that a browser reads as a host.
    require(location->starts_with('/') && !location->starts_with("//"),
            "a redirect that names a host");
    request = parseRequest(method, *location, fields);
    require(request.has_value(), "a redirect to a target the parser refuses");
  }
  return 0;
}
