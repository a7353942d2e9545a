// The admin listener's routes: liveness, readiness in each state, the scrape, and refusals.
#include "http/admin_routes.h"

#include <string>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/memory_store.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

// A scrape with a fixed text, to see it passed through untouched.
class FixedScrape : public Metrics {
 public:
  // The /metrics rows compare the reply's body with this exact text, newline included, so a change
  // here must be made in those rows too.
  std::string scrape() override { return "# a scrape\nup 1\n"; }
};

// Pictures of a cat and, unless `questionEmpty`, of the question's leopard.
Dataset catalogue(bool holdsPictures, bool questionEmpty) {
  // "empty" is listed as a category but never gets entries or a place in `drawable`, as a folder
  // without pictures would. "leopard" stays listed even when its pictures are left out.
  // `questionEmpty` changes nothing when `holdsPictures` is false.
  Dataset d;
  d.categories = {"cat", "empty", "leopard"};
  if (holdsPictures) {
    d.entries["cat"] = {"a.jpg"};
    d.drawable = {"cat"};
    if (!questionEmpty) {
      d.entries["leopard"] = {"b.jpg"};
      // `drawable` names just the categories that have entries, so it must grow together with
      // them.
      d.drawable.push_back("leopard");
    }
  }
  return d;
}

// One request, the state it meets and the reply it must get. `questionEmpty` comes last and has a
// default, so that rows which don't need it can leave it out.
struct Case {
  const char* label;
  bool databaseUp;
  bool holdsPictures;
  const char* method;
  const char* target;
  int status;
  const char* body;
  bool questionEmpty = false;
};

// Builds the store, catalogue and handler anew for each row, so no row depends on an earlier one.
// Besides status and body it checks two headers whose expected values are worked out from the row
// itself.
void expectReply(const Case& c) {
  SCOPED_TRACE(c.label);
  MemoryStore store;
  // The cause differs from the body that the rows expect, "database unreachable", so they also
  // show that the client is not told the cause.
  if (!c.databaseUp) store.failWith(Error::Of("connection refused"));
  Dataset dataset = catalogue(c.holdsPictures, c.questionEmpty);
  FixedScrape metrics;
  AdminChecks checks{store, dataset, metrics};
  testing::LogCapture log;
  Request r{.method = c.method, .target = c.target};
  RecordingWriter w;
  adminHandler(checks)(w, r);
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(w.body(), c.body);
  const std::string* allow = w.sent().get("Allow");
  EXPECT_EQ(allow ? *allow : "<none>", c.status == 405 ? "GET, HEAD" : "<none>");
  const std::string* type = w.sent().get("Content-Type");
  // The pointer is read next, so a missing header must end the row here. ASSERT returns from this
  // function only, and the caller's loop goes on with the next row.
  ASSERT_NE(type, nullptr);
  // Only a successful scrape has the versioned type: POST /metrics (405) and /Metrics (404) get
  // the plain one.
  EXPECT_EQ(*type, std::string(c.target).starts_with("/metrics") && c.status == 200
                       ? "text/plain; version=0.0.4; charset=utf-8"
                       : "text/plain; charset=utf-8");
}

// Liveness and the scrape must answer 200 in every state, while readiness names the first thing
// missing: the database, then pictures at all, then pictures of the question's category.
TEST(AdminRoutes, EachRouteAnswersForEveryStateOfDatabaseAndCatalogue) {
  const Case cases[] = {
      {"healthy and ready", true, true, "GET", "/healthz", 200, "ok\n"},
      {"ready", true, true, "GET", "/readyz", 200, "ready\n"},
      {"scrape", true, true, "GET", "/metrics", 200, "# a scrape\nup 1\n"},
      {"database down: still alive", false, true, "GET", "/healthz", 200, "ok\n"},
      {"database down: not ready", false, true, "GET", "/readyz", 503, "database unreachable\n"},
      {"database down: still scraped", false, true, "GET", "/metrics", 200, "# a scrape\nup 1\n"},
      {"no pictures: still alive", true, false, "GET", "/healthz", 200, "ok\n"},
      {"no pictures: not ready", true, false, "GET", "/readyz", 503, "no images available\n"},
      {"no pictures: still scraped", true, false, "GET", "/metrics", 200, "# a scrape\nup 1\n"},
      {"both missing: the database is named", false, false, "GET", "/readyz", 503,
       "database unreachable\n"},
      {"a query is ignored", true, true, "GET", "/readyz?probe=lb", 200, "ready\n"},
      {"no pictures of the question: still alive", true, true, "GET", "/healthz", 200, "ok\n",
       true},
      {"no pictures of the question: not ready", true, true, "GET", "/readyz", 503,
       "no pictures of the question's category\n", true},
  };
  for (const Case& c : cases) expectReply(c);
}

// Paths and methods are matched exactly, letter case included: "/healthz/" and "/Metrics" are
// unknown paths, and "get" is refused although "GET" is allowed.
TEST(AdminRoutes, OtherPathsAreNotFoundAndOtherMethodsNotAllowed) {
  const Case cases[] = {
      {"unknown path", true, true, "GET", "/", 404, "404 page not found\n"},
      {"public route", true, true, "GET", "/captcha", 404, "404 page not found\n"},
      {"trailing slash", true, true, "GET", "/healthz/", 404, "404 page not found\n"},
      {"other letter case", true, true, "GET", "/Metrics", 404, "404 page not found\n"},
      {"post", true, true, "POST", "/metrics", 405, "405 method not allowed\n"},
      {"lower-case method", true, true, "get", "/healthz", 405, "405 method not allowed\n"},
  };
  for (const Case& c : cases) expectReply(c);
}

TEST(AdminRoutes, OnceThePublicListenerStopsAcceptingTheServiceIsNoLongerLive) {
  MemoryStore store;
  Dataset dataset = catalogue(true, false);
  bool accepting = true;
  // The callback captures `accepting` by reference, so the flag's later change reaches checks that
  // were built before it.
  AdminChecks checks{store, dataset, noMetrics(), [&accepting] { return accepting; }};
  auto health = [&] {
    Request r{.method = "GET", .target = "/healthz"};
    RecordingWriter w;
    adminHandler(checks)(w, r);
    return std::to_string(w.status()) + " " + w.body();
  };
  EXPECT_EQ(health(), "200 ok\n");
  accepting = false;
  EXPECT_EQ(health(), "503 stopping\n");
}

TEST(AdminRoutes, AFailedPingIsLoggedWithItsCause) {
  MemoryStore store;
  store.failWith(Error::Of("connection refused"));
  Dataset dataset = catalogue(true, false);
  AdminChecks checks{store, dataset, noMetrics()};
  // The capture must exist before the request is handled, or the line would be written before
  // anything collects it.
  testing::LogCapture log;
  Request r{.method = "GET", .target = "/readyz"};
  RecordingWriter w;
  adminHandler(checks)(w, r);
  EXPECT_NE(log.text().find("readyz: connection refused"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tessaly
