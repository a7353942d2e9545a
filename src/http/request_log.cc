// The request log wrapper of every route.
#include "http/request_log.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "http/duration_text.h"

namespace tessaly {

Handler Logger(Handler inner, std::string name) {
  return [inner = std::move(inner), name = std::move(name)](ResponseWriter& w, Request& r) {
    // Copied first: the line shows the request as received even if the handler edits it.
    std::string line = r.method + "\t" + r.target + "\t" + name + "\t";
    auto start = std::chrono::steady_clock::now();
    inner(w, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    line += durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    logPrint(line);
  };
}

}  // namespace tessaly
