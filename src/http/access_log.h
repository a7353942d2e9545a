// The access log: one line per request in the combined log format, plus its duration.
#ifndef TESSALY_HTTP_ACCESS_LOG_H_
#define TESSALY_HTTP_ACCESS_LOG_H_

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "server/handler.h"

namespace tessaly {

// What one line of the access log tells of a request.
struct AccessEntry {
  std::string client;  // the client's address, "-" when unknown
  std::tm time{};      // local time at which the request arrived
  std::string method, target;
  int version = 11;
  int status = 200;
  std::size_t bodyBytes = 0;
  std::string referer, userAgent;  // empty when the request had none
  std::chrono::nanoseconds elapsed{0};
  // With siteKeys: the site key the request was for (Request::logTag), "-"
  // for none; unset, no field.
  std::optional<std::string> site;
};

// `192.0.2.1 - - [21/Dec/2026:09:45:00 +0100] "GET /captcha HTTP/1.1" 200
// 1234 "-" "curl/8.5" 0.001234`: the combined log format (client, no
// identity, no user, time, request line, status, body bytes or "-" for none,
// referer, user agent) and the duration in seconds to the microsecond. A
// double quote, a backslash and any byte outside printable ASCII in the
// request line, referer and user agent is written as \xHH, so a line is
// always one line and splits as log tools expect. With e.site, one more
// field after the duration: the key quoted and escaped the same way, or "-".
std::string accessLine(const AccessEntry& e);

// The access log file, appended to with one write per line from any thread.
class AccessLog {
 public:
  // Opens (creating, mode 0640 less the umask) `path` for appending.
  Error open(const std::string& path);
  // Opens the file at the path again, for logrotate's rename-then-signal
  // rotation; the old file stays open until the new one is. Thread-safe.
  Error reopen();
  // Writes `line` and a line feed. The first failure after a success goes
  // to the process log once; later lines are tried again.
  void write(std::string_view line);

 private:
  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  UniqueFd fd_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;
};

// Returns a handler that runs `inner` and then writes the request's access
// line to `log`, the client's address coming from `client` ("-" when it
// gives ""). `log` outlives the handler. With `siteField`, each line ends
// with the request's logTag as its site (or "-").
using ClientOf = std::function<std::string(const Request&)>;
Handler accessLogged(Handler inner, AccessLog& log, ClientOf client, bool siteField = false);

}  // namespace tessaly

#endif  // TESSALY_HTTP_ACCESS_LOG_H_
