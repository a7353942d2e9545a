// The admin routes: a fixed table of three paths, answered without the request log.
#include "http/admin_routes.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "captcha/generate.h"
#include "server/plain_reply.h"

namespace tessaly {
namespace {

// Answers health, readiness and metrics requests from the state that AdminChecks refers to. The
// handler cuts the query off the target, looks the path up in a constant table and, once the
// method is accepted, calls the function stored there. Each function reads the current state per
// request and keeps nothing between requests, so a changed condition shows in the next reply.
void healthz(const AdminChecks& a, ResponseWriter& w) {
  if (!a.accepting()) return plainReply(w, 503, "stopping\n");
  plainReply(w, 200, "ok\n");
}

void readyz(const AdminChecks& a, ResponseWriter& w) {
  if (Error err = a.store.ping()) {
    logPrint("readyz: " + err.text());
    return plainReply(w, 503, "database unreachable\n");
  }
  // Held for the judgement: a reload may replace the snapshot meanwhile.
  const std::shared_ptr<const CatalogueSnapshot> snapshot =
      a.catalogue != nullptr ? a.catalogue->current() : nullptr;
  const Dataset& dataset = snapshot ? snapshot->dataset : a.dataset;
  if (dataset.drawable.empty()) return plainReply(w, 503, "no images available\n");
  // Without pictures of any question every captcha's right answer is to select nothing.
  if (std::none_of(a.questions.begin(), a.questions.end(),
                   [&](const std::string& q) { return dataset.entries.contains(q); })) {
    return plainReply(w, 503, "no pictures of the question's category\n");
  }
  plainReply(w, 200, "ready\n");
}

void metrics(const AdminChecks& a, ResponseWriter& w) {
  std::string body = a.metrics.scrape();
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.write(body);
}

struct AdminRoute {
  std::string_view path;
  void (*serve)(const AdminChecks&, ResponseWriter&);
};
constexpr AdminRoute kAdminRoutes[] = {
    {"/healthz", healthz},
    {"/readyz", readyz},
    {"/metrics", metrics},
};

}  // namespace

Handler adminHandler(const AdminChecks& a) {
  return [&a](ResponseWriter& w, Request& r) {
    std::string_view path(r.target);
    // Without a '?' find gives npos and substr keeps the whole target; "/readyz?x=1" is cut to
    // "/readyz".
    path = path.substr(0, path.find('?'));
    for (const AdminRoute& route : kAdminRoutes) {
      if (path != route.path) continue;
      // The method is looked at only after a path has matched, so a POST to an unknown path gets
      // 404, not 405.
      if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        return plainReply(w, 405, "405 method not allowed\n");
      }
      return route.serve(a, w);
    }
    plainReply(w, 404, "404 page not found\n");
  };
}

}  // namespace tessaly
