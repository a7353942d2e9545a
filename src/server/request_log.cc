// The request log wrapper of every route.
#include "server/request_log.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "server/duration_text.h"
#include "server/status_watcher.h"

namespace tessaly {

Handler Logger(Handler inner, std::string name, ServerMetrics& metrics) {
  return [inner = std::move(inner), name = std::move(name), &metrics](ResponseWriter& w,
                                                                      Request& r) {
    // Copied first: the line shows the request as received even if the handler edits it.
    std::string line = r.method + "\t" + r.target + "\t" + name + "\t";
    StatusWatcher watched(w);
    auto start = std::chrono::steady_clock::now();
    const auto whole = r.whole;
    inner(watched, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    line += durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    logPrint(line);
    metrics.observeRequest(name, watched.status(), std::chrono::duration<double>(elapsed).count());
    if (whole != std::chrono::steady_clock::time_point{}) {
      metrics.observeHandlerWait(name, std::chrono::duration<double>(start - whole).count());
    }
  };
}

}  // namespace tessaly
