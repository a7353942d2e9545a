// The CORS filter: origin echo, preflight answers and refusals, and how its settings are read.
#include "server/cors.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_writer.h"

namespace tessaly {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The lists are origins, header names and methods, in that order. The star admits any origin, and
// the rows below expect the sender's own value back rather than a star.
const CorsOptions kStartup = {{"*"},
                              {"X-Requested-With", "Access-Control-Allow-Origin"},
                              {"GET", "HEAD", "POST", "PUT", "OPTIONS"}};
// Untidy lists: trimming, letter case, repeats, and methods replacing the simple ones.
const CorsOptions kNarrow = {{"https://a.example"}, {" x-custom-HEADER "}, {" put", "get", "PUT"}};
// With an empty method list the filter falls back to the simple methods: a preflight for HEAD gets
// 200 and one for PUT gets 405.
const CorsOptions kNoMethods = {{"*"}, {}, {}};

// One request and the reply it must get. Rows point to the option sets above instead of copying
// them, so several rows can share one set.
struct Case {
  const char* what;
  const CorsOptions* options;
  const char* method;
  Fields request;  // request headers
  int status;
  // An empty list says that the reply carries no such header at all. Vary is collected too and no
  // row expects it, so a reply that sent one would fail its row.
  Fields cors;  // every Access-Control-* and Vary header of the reply
  // True when the wrapped handler must run; a preflight, granted or refused, must not reach it.
  bool passedOn;
};

// Also the one origin that kNarrow lists, spelt out there a second time. The two texts must stay
// equal, or the granted kNarrow rows turn into refusals.
const char* const kOrigin = "https://a.example";
const char* const kRequestMethod = "Access-Control-Request-Method";
const char* const kRequestHeaders = "Access-Control-Request-Headers";
const char* const kAllowOrigin = "Access-Control-Allow-Origin";
const char* const kAllowHeaders = "Access-Control-Allow-Headers";
const char* const kAllowMethods = "Access-Control-Allow-Methods";

TEST(CorsTest, MarksRepliesAndAnswersPreflights) {
  // The preflight rows fix the order of the checks. A request method that is absent gives 400, one
  // that is empty or not listed gives 405, and a header that is not listed gives 403. DELETE
  // together with content-type therefore gives 405, although POST with content-type gives 403.
  // Refusals carry no allow header, even for an origin that is admitted. A granted preflight names
  // the method only when it is not a simple one: PUT is named, GET is not.
  const Case cases[] = {
      {"no origin", &kStartup, "GET", {}, 200, {}, true},
      {"empty origin", &kStartup, "GET", {{"Origin", ""}}, 200, {}, true},
      {"echoed", &kStartup, "GET", {{"Origin", kOrigin}}, 200, {{kAllowOrigin, kOrigin}}, true},
      {"echoed as sent",
       &kStartup,
       "POST",
       {{"origin", "null"}},
       200,
       {{kAllowOrigin, "null"}},
       true},
      {"first origin",
       &kStartup,
       "GET",
       {{"Origin", "https://b.example"}, {"Origin", kOrigin}},
       200,
       {{kAllowOrigin, "https://b.example"}},
       true},
      {"lower-case options is no preflight",
       &kStartup,
       "options",
       {{"Origin", kOrigin}, {kRequestMethod, "GET"}},
       200,
       {{kAllowOrigin, kOrigin}},
       true},
      {"options without origin", &kStartup, "OPTIONS", {{kRequestMethod, "GET"}}, 200, {}, true},
      {"simple method",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "GET"}},
       200,
       {{kAllowOrigin, kOrigin}},
       false},
      {"header names in any case",
       &kStartup,
       "OPTIONS",
       {{"ORIGIN", kOrigin}, {"access-control-request-method", "HEAD"}},
       200,
       {{kAllowOrigin, kOrigin}},
       false},
      {"non-simple method",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "PUT"}},
       200,
       {{kAllowMethods, "PUT"}, {kAllowOrigin, kOrigin}},
       false},
      {"options method",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "OPTIONS"}},
       200,
       {{kAllowMethods, "OPTIONS"}, {kAllowOrigin, kOrigin}},
       false},
      {"no request method", &kStartup, "OPTIONS", {{"Origin", kOrigin}}, 400, {}, false},
      {"empty request method",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, ""}},
       405,
       {},
       false},
      {"method not allowed",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "DELETE"}},
       405,
       {},
       false},
      {"method case matters",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "post"}},
       405,
       {},
       false},
      {"method checked before headers",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "DELETE"}, {kRequestHeaders, "content-type"}},
       405,
       {},
       false},
      {"base headers not echoed",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin},
        {kRequestMethod, "POST"},
        {kRequestHeaders, "x-requested-with,Accept"}},
       200,
       {{kAllowHeaders, "X-Requested-With"}, {kAllowOrigin, kOrigin}},
       false},
      {"headers canonical, in order, repeats kept",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin},
        {kRequestMethod, "GET"},
        {kRequestHeaders, " X-REQUESTED-WITH ,access-control-allow-origin,\tx-requested-with"}},
       200,
       {{kAllowHeaders, "X-Requested-With,Access-Control-Allow-Origin,X-Requested-With"},
        {kAllowOrigin, kOrigin}},
       false},
      {"only base or empty pieces",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "GET"}, {kRequestHeaders, ", ,accept-language,"}},
       200,
       {{kAllowOrigin, kOrigin}},
       false},
      {"header not allowed",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin},
        {kRequestMethod, "POST"},
        {kRequestHeaders, "x-requested-with, content-type"}},
       403,
       {},
       false},
      {"first request-headers value only",
       &kStartup,
       "OPTIONS",
       {{"Origin", kOrigin},
        {kRequestMethod, "GET"},
        {kRequestHeaders, "x-requested-with"},
        {kRequestHeaders, "content-type"}},
       200,
       {{kAllowHeaders, "X-Requested-With"}, {kAllowOrigin, kOrigin}},
       false},
      {"given header tidied",
       &kNarrow,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "PUT"}, {kRequestHeaders, "X-CUSTOM-header,accept"}},
       200,
       {{kAllowHeaders, "X-Custom-Header"}, {kAllowMethods, "PUT"}, {kAllowOrigin, kOrigin}},
       false},
      {"given methods replace the simple ones",
       &kNarrow,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "POST"}},
       405,
       {},
       false},
      {"given simple method",
       &kNarrow,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "GET"}},
       200,
       {{kAllowOrigin, kOrigin}},
       false},
      {"origin not listed", &kNarrow, "GET", {{"Origin", "https://b.example"}}, 200, {}, true},
      {"preflight from an origin not listed",
       &kNarrow,
       "OPTIONS",
       {{"Origin", "https://b.example"}, {kRequestMethod, "GET"}},
       403,
       {},
       false},
      {"no methods given: simple ones",
       &kNoMethods,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "HEAD"}},
       200,
       {{kAllowOrigin, kOrigin}},
       false},
      {"no methods given: others refused",
       &kNoMethods,
       "OPTIONS",
       {{"Origin", kOrigin}, {kRequestMethod, "PUT"}},
       405,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that a handler call in one row cannot count for the next.
    bool passedOn = false;
    // A new filter for each row, because the options are given when the filter is built and differ
    // between rows.
    Handler filter = corsFilter(
        [&](ResponseWriter& w, Request&) {
          passedOn = true;
          // The body shows who answered. The handler names no status itself, yet the rows that
          // reach it expect 200.
          w.write("inner\n");
        },
        *c.options);
    Request r{.method = c.method, .target = "/nowhere"};
    // Fields are added one by one in row order, so a row can send the same header twice: "first
    // origin" sends b.example and then kOrigin, and expects b.example back.
    for (const auto& [name, value] : c.request) r.headers.add(name, value);
    RecordingWriter w;
    filter(w, r);

    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(passedOn, c.passedOn);
    // Nothing but the wrapped handler may write a body, so refusals are checked to be empty as
    // well.
    EXPECT_EQ(w.body(), c.passedOn ? "inner\n" : "");
    Fields cors;
    // Names are compared in their exact spelling here, although requests may use any letter case.
    for (const auto& [name, value] : w.sent().fields()) {
      if (name.starts_with("Access-Control-") || name == "Vary") cors.emplace_back(name, value);
    }
    // Sorting needs a copy, since the rows are const.
    Fields expected = c.cors;
    // Both lists are sorted, so the order of headers in the reply does not matter. Repeats still
    // do: a header sent twice leaves two pairs and fails the comparison.
    std::sort(cors.begin(), cors.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cors, expected);
  }
}

}  // namespace
}  // namespace tessaly
