// The router behind the CORS filter: cleaning, matching, redirects, not-found, route variables.
#include "server/router.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/cors.h"
#include "support/capture.h"
#include "support/log_lines.h"
#include "support/recording_writer.h"

namespace tessaly {
namespace {

using Vars = std::map<std::string, std::string>;

// The service's route table over stand-in handlers, behind the start-up CORS settings.
class RouterTest : public ::testing::Test {
 protected:
  struct Run {
    std::string route;
    Vars vars;
  };

  // The handler keeps its own copy of the name but records into this fixture through the captured
  // pointer, so it must not be called after the fixture is gone.
  Handler stub(std::string name) {
    return [this, name](ResponseWriter& w, Request& r) {
      runs_.push_back({name, r.vars});
      w.write(name + "\n");
    };
  }

  Handler front() {
    Routes routes = {
        {"Index", "GET", "/", stub("Index")},
        {"GetImage", "GET", "/image/{imageName}", stub("GetImage")},
        {"GetCaptcha", "GET", "/captcha", stub("GetCaptcha")},
        {"AnswerCaptcha", "POST", "/answer", stub("AnswerCaptcha")},
    };
    // The filter goes around the whole router, not around single handlers, so the 404s and
    // redirects that the router answers itself pass through it as well. Although the origin list
    // is "*", the cases expect the reply to name the request's own origin.
    return corsFilter(makeRouter(routes), {{"*"},
                                           {"X-Requested-With", "Access-Control-Allow-Origin"},
                                           {"GET", "HEAD", "POST", "PUT", "OPTIONS"}});
  }

  // Filled by the stubs and cleared at the start of each check, so it holds only the calls of the
  // current case.
  std::vector<Run> runs_;
  testing::LogCapture log_;
  // Kept across checks, because the capture lives as long as the fixture while each check must see
  // only the lines its own request added.
  std::size_t logSeen_ = 0;
};

// Designated initializers must follow the order of these members. A member left out takes its
// default, and that default is still checked: no body given means the reply must be empty, and no
// route means that no handler may run.
struct Case {
  const char* method;
  const char* target;
  const char* origin = nullptr;  // nullptr: no Origin header
  int status;
  const char* location = nullptr;  // nullptr: no Location
  const char* type = nullptr;      // the Content-Type; nullptr: left to the server
  std::string body = "";
  const char* route = nullptr;  // the handler that ran, or nullptr
  Vars vars = {};
};

constexpr const char* kOrigin = "https://a.example";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
const std::string kNotFound = "404 page not found\n";
const std::string kBad = "400 Bad Request\n";

// Builds the body expected with a redirect from a trailing slash. The location is inserted as it
// is, so the caller passes it already escaped for HTML, with & as &amp; and ' as &#39;, while the
// Location header in the same case keeps the plain characters.
std::string note(const std::string& escapedLocation) {
  return "<a href=\"" + escapedLocation + "\">Moved Permanently</a>.\n\n";
}

// Two kinds of redirect look alike but differ in the body. Cleaning a path gives an empty body for
// every method, while adding or dropping a final slash to fit a route gives GET a note.
// "/captcha//" is cleaned to "/captcha/", not straight to "/captcha", so a client following it
// meets the second kind next.
TEST_F(RouterTest, AnswersEachRequestAsTheRoutingRulesSay) {
  // Matching and cleaning both look at the decoded path. "/image/a%2Fb" decodes to two segments
  // after /image, which is already clean and fits no route, so it is a 404; "/image/a%2F%2Fb"
  // decodes to a double slash and is redirected to "/image/a/b". A ".." with nothing left to
  // remove is dropped, so "/a/b/../../../captcha" ends at "/captcha". Methods are compared
  // exactly: "get" finds no route here, though cleaning still redirects it.
  const Case cases[] = {
      // Trailing-slash redirects: a note only for GET, nothing run.
      {.method = "GET",
       .target = "/captcha/",
       .status = 301,
       .location = "/captcha",
       .type = kHtml,
       .body = note("/captcha")},
      {.method = "POST", .target = "/answer/", .status = 301, .location = "/answer"},
      {.method = "GET",
       .target = "/image/abc.png/",
       .status = 301,
       .location = "/image/abc.png",
       .type = kHtml,
       .body = note("/image/abc.png")},
      {.method = "GET",
       .target = "/image/a'b&c.png/?q=1&r=2",
       .status = 301,
       .location = "/image/a'b&c.png?q=1&r=2",
       .type = kHtml,
       .body = note("/image/a&#39;b&amp;c.png?q=1&amp;r=2")},
      // An escaped final slash is still a trailing slash of the decoded path.
      {.method = "GET",
       .target = "/captcha%2F",
       .status = 301,
       .location = "/captcha",
       .type = kHtml,
       .body = note("/captcha")},
      // Path cleaning: empty body whatever the method, query kept.
      {.method = "GET", .target = "//captcha", .status = 301, .location = "/captcha"},
      {.method = "GET", .target = "/x/../captcha", .status = 301, .location = "/captcha"},
      {.method = "GET", .target = "/captcha/.", .status = 301, .location = "/captcha"},
      {.method = "GET", .target = "/x/../captcha?a=1", .status = 301, .location = "/captcha?a=1"},
      {.method = "POST", .target = "/./answer", .status = 301, .location = "/answer"},
      {.method = "GET", .target = "/..", .status = 301, .location = "/"},
      {.method = "GET", .target = "/a/b/../../../captcha", .status = 301, .location = "/captcha"},
      {.method = "GET", .target = "/captcha//", .status = 301, .location = "/captcha/"},
      {.method = "get", .target = "//nowhere", .status = 301, .location = "/nowhere"},
      // The client's escapes survive cleaning; what the clean path needs is escaped.
      {.method = "GET",
       .target = "//image/a%20b.png?q=%2F",
       .status = 301,
       .location = "/image/a%20b.png?q=%2F"},
      {.method = "GET",
       .target = "//image/\xc3\xa9.png",
       .status = 301,
       .location = "/image/%C3%A9.png"},
      {.method = "GET",
       .target = "//image/%61%c3%a9.png",
       .status = 301,
       .location = "/image/%61%c3%a9.png"},
      // Escaped dots and slashes only count once decoded.
      {.method = "GET", .target = "/image/%2E%2E/captcha", .status = 301, .location = "/captcha"},
      {.method = "GET", .target = "/image/a%2F%2Fb", .status = 301, .location = "/image/a/b"},
      // Absolute form: its path and query count, and a redirect names only
      // the path and query on this service, never the target's host.
      {.method = "GET",
       .target = "http://h.example/x/../captcha?a=1",
       .status = 301,
       .location = "/captcha?a=1"},
      {.method = "GET", .target = "http://h.example", .status = 301, .location = "/"},
      {.method = "GET",
       .target = "http://other.example/captcha/",
       .status = 301,
       .location = "/captcha",
       .type = kHtml,
       .body = note("/captcha")},
      {.method = "GET",
       .target = "https://other.example:8443?a=1",
       .status = 301,
       .location = "/?a=1"},
      {.method = "GET",
       .target = "http://h.example//other.example/x",
       .status = 301,
       .location = "/other.example/x"},
      {.method = "GET",
       .target = "http://h.example/captcha",
       .status = 200,
       .body = "GetCaptcha\n",
       .route = "GetCaptcha"},
      // Targets that are no path.
      {.method = "GET", .target = "/image/%zz", .status = 400, .type = kText, .body = kBad},
      {.method = "GET", .target = "/image/abc%2", .status = 400, .type = kText, .body = kBad},
      {.method = "GET", .target = "captcha", .status = 400, .type = kText, .body = kBad},
      {.method = "GET", .target = "*", .status = 404, .type = kText, .body = kNotFound},
      // One non-empty segment per variable, matched on the decoded path.
      {.method = "GET", .target = "/image/", .status = 404, .type = kText, .body = kNotFound},
      {.method = "GET", .target = "/image", .status = 404, .type = kText, .body = kNotFound},
      {.method = "GET", .target = "/image/a/b", .status = 404, .type = kText, .body = kNotFound},
      {.method = "GET", .target = "/image/a%2Fb", .status = 404, .type = kText, .body = kNotFound},
      {.method = "GET",
       .target = "/image/a%20b.png",
       .status = 200,
       .body = "GetImage\n",
       .route = "GetImage",
       .vars = {{"imageName", "a b.png"}}},
      {.method = "GET",
       .target = "/image/x.png?imageName=y",
       .status = 200,
       .body = "GetImage\n",
       .route = "GetImage",
       .vars = {{"imageName", "x.png"}}},
      {.method = "GET",
       .target = "/%63aptcha",
       .status = 200,
       .body = "GetCaptcha\n",
       .route = "GetCaptcha"},
      {.method = "GET", .target = "/Captcha", .status = 404, .type = kText, .body = kNotFound},
      // Exact method per route, and no 405.
      {.method = "POST", .target = "/captcha", .status = 404, .type = kText, .body = kNotFound},
      {.method = "GET", .target = "/answer", .status = 404, .type = kText, .body = kNotFound},
      {.method = "HEAD", .target = "/", .status = 404, .type = kText, .body = kNotFound},
      {.method = "HEAD", .target = "/captcha", .status = 404, .type = kText, .body = kNotFound},
      {.method = "get", .target = "/captcha", .status = 404, .type = kText, .body = kNotFound},
      {.method = "POST",
       .target = "/answer",
       .status = 200,
       .body = "AnswerCaptcha\n",
       .route = "AnswerCaptcha"},
      // The root.
      {.method = "GET", .target = "/", .status = 200, .body = "Index\n", .route = "Index"},
      {.method = "GET", .target = "/?x=1", .status = 200, .body = "Index\n", .route = "Index"},
      {.method = "GET", .target = "/index", .status = 404, .type = kText, .body = kNotFound},
      {.method = "GET",
       .target = "/captcha?x=1",
       .status = 200,
       .body = "GetCaptcha\n",
       .route = "GetCaptcha"},
      // Behind the CORS filter: every reply to a cross-origin request names the origin.
      {.method = "GET",
       .target = "/captcha",
       .origin = kOrigin,
       .status = 200,
       .body = "GetCaptcha\n",
       .route = "GetCaptcha"},
      {.method = "GET",
       .target = "/nowhere",
       .origin = kOrigin,
       .status = 404,
       .type = kText,
       .body = kNotFound},
      {.method = "GET",
       .target = "/captcha/",
       .origin = kOrigin,
       .status = 301,
       .location = "/captcha",
       .type = kHtml,
       .body = note("/captcha")},
      {.method = "GET",
       .target = "//captcha",
       .origin = kOrigin,
       .status = 301,
       .location = "/captcha"},
      {.method = "PUT",
       .target = "/captcha",
       .origin = kOrigin,
       .status = 404,
       .type = kText,
       .body = kNotFound},
      {.method = "OPTIONS", .target = "/captcha", .status = 404, .type = kText, .body = kNotFound},
  };
  // One handler serves all the cases, so nothing a request leaves behind may affect the next.
  Handler handler = front();
  // A failing ASSERT returns from the function it stands in. Inside this lambda it ends only the
  // current case, and the loop below goes on to the next one.
  auto check = [&](const Case& c) {
    runs_.clear();
    Request r{.method = c.method, .target = c.target};
    // Without this header the request is not a cross-origin one, and the reply must then carry no
    // Access-Control-Allow-Origin.
    if (c.origin) r.headers.add("Origin", c.origin);
    RecordingWriter w;
    handler(w, r);

    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    const Headers& h = w.sent();
    const std::string* location = h.get("Location");
    // get() gives a null pointer for a header that is absent; the "(unset)" text keeps that apart
    // from a header sent with an empty value.
    EXPECT_EQ(location ? *location : "(unset)", c.location ? c.location : "(unset)");
    const std::string* type = h.get("Content-Type");
    EXPECT_EQ(type ? *type : "(unset)", c.type ? c.type : "(unset)");
    const std::string* nosniff = h.get("X-Content-Type-Options");
    // Compares the pointers, not the text, so a case that expects a plain-text error has to use
    // kText itself. With it nosniff is required; with any other type, or none, the header must be
    // missing or empty.
    EXPECT_EQ(nosniff ? *nosniff : "", c.type == kText ? "nosniff" : "");
    const std::string* allowOrigin = h.get("Access-Control-Allow-Origin");
    EXPECT_EQ(allowOrigin ? *allowOrigin : "(unset)", c.origin ? c.origin : "(unset)");
    EXPECT_FALSE(h.has("Vary"));

    // Read once in every check, whether or not a route is expected, so that the lines of one case
    // are not counted in the next.
    std::vector<std::string> lines = testing::logLinesSince(log_, logSeen_);
    if (c.route) {
      // Has to come before runs_[0] is used, and also rules out a second handler having run.
      ASSERT_EQ(runs_.size(), 1u);
      EXPECT_EQ(runs_[0].route, c.route);
      EXPECT_EQ(runs_[0].vars, c.vars);
      ASSERT_EQ(lines.size(), 1u);
      // rfind with position 0 finds the text only at the very start, so 0 means the line begins
      // with it. For "/captcha?x=1" the start is the method, the target with its query, GetCaptcha
      // and a tab; the duration after that varies and is not compared.
      EXPECT_EQ(lines[0].rfind(std::string(c.method) + "\t" + c.target + "\t" + c.route + "\t", 0),
                0u)
          << lines[0];
    } else {
      // The streamed message is evaluated only when the check fails, so runs_[0] is not touched
      // while the vector is empty. The same holds for lines[0] below: redirects, 400s and 404s
      // leave no line in the request log.
      EXPECT_TRUE(runs_.empty()) << runs_[0].route << " ran";
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target +
                 (c.origin ? std::string(" from ") + c.origin : ""));
    check(c);
  }
}

TEST_F(RouterTest, MatchesTemplateFormsAndSkipsRejectedRows) {
  // The first five rows break a template rule each: an unclosed brace, a stray closing brace, no
  // leading slash, an unnamed variable and a name used twice. The second Dir row repeats the one
  // before it. Catch comes last, so it also shows that a rejected row does not stop the rows after
  // it from being added.
  Routes routes = {
      {"Unbalanced", "GET", "/bad/{x", stub("Unbalanced")},
      {"Stray", "GET", "/bad/x}", stub("Stray")},
      {"Relative", "GET", "bad", stub("Relative")},
      {"EmptyVar", "GET", "/bad/{}", stub("EmptyVar")},
      {"RepeatedVar", "GET", "/bad/{x}/{x}", stub("RepeatedVar")},
      {"Dir", "GET", "/dir/", stub("Dir")},
      {"Dir", "GET", "/dir/", stub("SecondDir")},
      {"File", "get", "/files/{name}.png", stub("File")},
      {"Pair", "POST", "/pair/{a}-{b}/end", stub("Pair")},
      {"Catch", "GET", "/bad/{y}", stub("Catch")},
  };
  // The router is used without the CORS filter here, since only template matching is examined.
  Handler handler = makeRouter(routes);
  // Six of the ten rows are rejected, the five faulty ones and the second Dir. The other four are
  // each reached by a case below, among them File, whose method is given as "get" in the table yet
  // answers GET. This call also moves past those six lines.
  EXPECT_EQ(testing::logLinesSince(log_, logSeen_).size(), 6u) << "one line per rejected row";

  // The first three targets spell out rejected templates and must land in Catch, so such a row is
  // not kept as literal text either. A final slash is added or removed to suit the template:
  // "/dir" goes to "/dir/", "/files/a.png/" to "/files/a.png". With two variables in a segment the
  // first takes as much as it can: "x-y-z" gives a = "x-y" and b = "z". A variable cannot be
  // empty, so "x-" and ".png" are 404s.
  struct TemplateCase {
    const char* method;
    const char* target;
    int status;
    const char* location = nullptr;
    const char* route = nullptr;
    Vars vars = {};
  } cases[] = {
      {.method = "GET",
       .target = "/bad/{x",
       .status = 200,
       .route = "Catch",
       .vars = {{"y", "{x"}}},
      {.method = "GET",
       .target = "/bad/x}",
       .status = 200,
       .route = "Catch",
       .vars = {{"y", "x}"}}},
      {.method = "GET",
       .target = "/bad/{}",
       .status = 200,
       .route = "Catch",
       .vars = {{"y", "{}"}}},
      {.method = "GET", .target = "/bad/a/a", .status = 404},
      {.method = "GET", .target = "/dir/", .status = 200, .route = "Dir"},
      {.method = "GET", .target = "/dir", .status = 301, .location = "/dir/"},
      {.method = "GET",
       .target = "/files/a.b.png",
       .status = 200,
       .route = "File",
       .vars = {{"name", "a.b"}}},
      {.method = "GET", .target = "/files/.png", .status = 404},
      {.method = "GET", .target = "/files/a.png/", .status = 301, .location = "/files/a.png"},
      {.method = "POST",
       .target = "/pair/x-y-z/end",
       .status = 200,
       .route = "Pair",
       .vars = {{"a", "x-y"}, {"b", "z"}}},
      {.method = "POST", .target = "/pair/x-/end", .status = 404},
  };
  auto check = [&](const TemplateCase& c) {
    // The stubs add to the same list on every request, so it is emptied before each one.
    runs_.clear();
    Request r{.method = c.method, .target = c.target};
    RecordingWriter w;
    handler(w, r);
    EXPECT_EQ(w.status(), c.status);
    const std::string* location = w.sent().get("Location");
    EXPECT_EQ(location ? *location : "(unset)", c.location ? c.location : "(unset)");
    // Covers both outcomes: exactly one call when a route is named, and none for a redirect or a
    // 404. It has to stop the case on failure, because runs_[0] is read next.
    ASSERT_EQ(runs_.size(), c.route ? 1u : 0u);
    if (c.route) {
      EXPECT_EQ(runs_[0].route, c.route);
      EXPECT_EQ(runs_[0].vars, c.vars);
    }
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
