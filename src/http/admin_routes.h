// The admin listener's handler: liveness, readiness and the metrics scrape.
#ifndef TESSALY_HTTP_ADMIN_ROUTES_H_
#define TESSALY_HTTP_ADMIN_ROUTES_H_

#include <functional>
#include <string>
#include <vector>

#include "captcha/catalogue.h"
#include "captcha/generate.h"
#include "dataset/dataset.h"
#include "metrics/metrics.h"
#include "server/handler.h"
#include "store/store.h"

namespace tessaly {

// What the admin routes look at; everything outlives the handler.
struct AdminChecks {
  Store& store;            // pinged for readiness
  const Dataset& dataset;  // readiness needs a category that holds a picture
  Metrics& metrics;        // scraped for /metrics
  // Whether the public listener takes new connections; false once a stop began.
  std::function<bool()> accepting = [] { return true; };
  // The catalogue captchas are drawn from, when reloads may replace it:
  // readiness then judges its current snapshot instead of `dataset`.
  const Catalogue* catalogue = nullptr;
  // The questions captchas ask: readiness needs a picture of one of them.
  std::vector<std::string> questions{kQuestion};
};

// Serves GET (and HEAD) of, by path with any query ignored:
//  - "/healthz": 200 "ok\n", for as long as the process serves at all;
//  - "/readyz": 200 "ready\n" when a.store answers a ping and the catalogue
//    in use (a.catalogue's current snapshot, else a.dataset) has a drawable
//    category and pictures of the question's, else 503 with
//    "database unreachable\n" (checked first; the ping's error goes to the
//    log), "no images available\n" or "no pictures of the question's
//    category\n";
//  - "/metrics": 200 with a.metrics.scrape() as the Prometheus text format.
// Another method on these paths is 405 with "Allow: GET, HEAD"; any other
// path is 404 "404 page not found\n". Plain text with nosniff throughout;
// nothing is written to the request log.
Handler adminHandler(const AdminChecks& a);

}  // namespace tessaly

#endif  // TESSALY_HTTP_ADMIN_ROUTES_H_
