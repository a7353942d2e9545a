// The router behind the CORS filter: cleaning, matching, redirects, not-found, route variables.
#include "http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/cors.h"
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
    return corsFilter(makeRouter(routes),
                      {{"*"},
                       {"X-Requested-With", "Access-Control-Allow-Origin"},
                       {"GET", "HEAD", "POST", "PUT", "OPTIONS"}});
  }

  std::vector<Run> runs_;
  testing::LogCapture log_;
  std::size_t logSeen_ = 0;
};

struct Case {
  const char* method;
  const char* target;
  const char* origin;       // nullptr: no Origin header
  int status;
  const char* location;     // nullptr: no Location
  const char* contentType;  // nullptr: left to the server
  std::string body;
  const char* route;        // the handler that ran, or nullptr
  Vars vars;
};

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
const std::string kNotFound = "404 page not found\n";
const std::string kBad = "400 Bad Request\n";

std::string note(const std::string& escapedLocation) {
  return "<a href=\"" + escapedLocation + "\">Moved Permanently</a>.\n\n";
}

TEST_F(RouterTest, AnswersEachRequestAsTheRoutingRulesSay) {
  const Case cases[] = {
      // Trailing-slash redirects: a note only for GET, nothing run.
      {"GET", "/captcha/", nullptr, 301, "/captcha", kHtml, note("/captcha"), nullptr, {}},
      {"POST", "/answer/", nullptr, 301, "/answer", nullptr, "", nullptr, {}},
      {"GET", "/image/abc.png/", nullptr, 301, "/image/abc.png", kHtml, note("/image/abc.png"),
       nullptr, {}},
      {"GET", "/image/a'b&c.png/?q=1&r=2", nullptr, 301, "/image/a'b&c.png?q=1&r=2", kHtml,
       note("/image/a&#39;b&amp;c.png?q=1&amp;r=2"), nullptr, {}},
      // An escaped final slash is still a trailing slash of the decoded path.
      {"GET", "/captcha%2F", nullptr, 301, "/captcha", kHtml, note("/captcha"), nullptr, {}},
      // Path cleaning: empty body whatever the method, query kept.
      {"GET", "//captcha", nullptr, 301, "/captcha", nullptr, "", nullptr, {}},
      {"GET", "/x/../captcha", nullptr, 301, "/captcha", nullptr, "", nullptr, {}},
      {"GET", "/captcha/.", nullptr, 301, "/captcha", nullptr, "", nullptr, {}},
      {"GET", "/x/../captcha?a=1", nullptr, 301, "/captcha?a=1", nullptr, "", nullptr, {}},
      {"POST", "/./answer", nullptr, 301, "/answer", nullptr, "", nullptr, {}},
      {"GET", "/..", nullptr, 301, "/", nullptr, "", nullptr, {}},
      {"GET", "/a/b/../../../captcha", nullptr, 301, "/captcha", nullptr, "", nullptr, {}},
      {"GET", "/captcha//", nullptr, 301, "/captcha/", nullptr, "", nullptr, {}},
      {"get", "//nowhere", nullptr, 301, "/nowhere", nullptr, "", nullptr, {}},
      // The client's escapes survive cleaning; what the clean path needs is escaped.
      {"GET", "//image/a%20b.png?q=%2F", nullptr, 301, "/image/a%20b.png?q=%2F", nullptr, "",
       nullptr, {}},
      {"GET", "//image/\xc3\xa9.png", nullptr, 301, "/image/%C3%A9.png", nullptr, "", nullptr, {}},
      {"GET", "//image/%61%c3%a9.png", nullptr, 301, "/image/%61%c3%a9.png", nullptr, "", nullptr,
       {}},
      // Escaped dots and slashes only count once decoded.
      {"GET", "/image/%2E%2E/captcha", nullptr, 301, "/captcha", nullptr, "", nullptr, {}},
      {"GET", "/image/a%2F%2Fb", nullptr, 301, "/image/a/b", nullptr, "", nullptr, {}},
      // Absolute form: its path and query count, the redirect keeps its origin.
      {"GET", "http://h.example/x/../captcha?a=1", nullptr, 301,
       "http://h.example/captcha?a=1", nullptr, "", nullptr, {}},
      {"GET", "http://h.example", nullptr, 301, "http://h.example/", nullptr, "", nullptr, {}},
      {"GET", "http://h.example/captcha", nullptr, 200, nullptr, nullptr, "GetCaptcha\n",
       "GetCaptcha", {}},
      // Targets that are no path.
      {"GET", "/image/%zz", nullptr, 400, nullptr, kText, kBad, nullptr, {}},
      {"GET", "/image/abc%2", nullptr, 400, nullptr, kText, kBad, nullptr, {}},
      {"GET", "captcha", nullptr, 400, nullptr, kText, kBad, nullptr, {}},
      {"GET", "*", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      // One non-empty segment per variable, matched on the decoded path.
      {"GET", "/image/", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"GET", "/image", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"GET", "/image/a/b", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"GET", "/image/a%2Fb", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"GET", "/image/a%20b.png", nullptr, 200, nullptr, nullptr, "GetImage\n", "GetImage",
       {{"imageName", "a b.png"}}},
      {"GET", "/image/x.png?imageName=y", nullptr, 200, nullptr, nullptr, "GetImage\n",
       "GetImage", {{"imageName", "x.png"}}},
      {"GET", "/%63aptcha", nullptr, 200, nullptr, nullptr, "GetCaptcha\n", "GetCaptcha", {}},
      {"GET", "/Captcha", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      // Exact method per route, and no 405.
      {"POST", "/captcha", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"GET", "/answer", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"HEAD", "/", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"HEAD", "/captcha", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"get", "/captcha", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"POST", "/answer", nullptr, 200, nullptr, nullptr, "AnswerCaptcha\n", "AnswerCaptcha",
       {}},
      // The root.
      {"GET", "/", nullptr, 200, nullptr, nullptr, "Index\n", "Index", {}},
      {"GET", "/?x=1", nullptr, 200, nullptr, nullptr, "Index\n", "Index", {}},
      {"GET", "/index", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
      {"GET", "/captcha?x=1", nullptr, 200, nullptr, nullptr, "GetCaptcha\n", "GetCaptcha", {}},
      // Behind the CORS filter: every reply to a cross-origin request names the origin.
      {"GET", "/captcha", "https://a.example", 200, nullptr, nullptr, "GetCaptcha\n",
       "GetCaptcha", {}},
      {"GET", "/nowhere", "https://a.example", 404, nullptr, kText, kNotFound, nullptr, {}},
      {"GET", "/captcha/", "https://a.example", 301, "/captcha", kHtml, note("/captcha"),
       nullptr, {}},
      {"GET", "//captcha", "https://a.example", 301, "/captcha", nullptr, "", nullptr, {}},
      {"PUT", "/captcha", "https://a.example", 404, nullptr, kText, kNotFound, nullptr, {}},
      {"OPTIONS", "/captcha", nullptr, 404, nullptr, kText, kNotFound, nullptr, {}},
  };
  Handler handler = front();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target +
                 (c.origin ? std::string(" from ") + c.origin : ""));
    runs_.clear();
    Request r{.method = c.method, .target = c.target};
    if (c.origin) r.headers.add("Origin", c.origin);
    RecordingWriter w;
    handler(w, r);

    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    const Headers& h = w.sent();
    const std::string* location = h.get("Location");
    EXPECT_EQ(location ? *location : "(unset)", c.location ? c.location : "(unset)");
    const std::string* type = h.get("Content-Type");
    EXPECT_EQ(type ? *type : "(unset)", c.contentType ? c.contentType : "(unset)");
    const std::string* nosniff = h.get("X-Content-Type-Options");
    EXPECT_EQ(nosniff ? *nosniff : "", c.contentType == kText ? "nosniff" : "");
    const std::string* allowOrigin = h.get("Access-Control-Allow-Origin");
    EXPECT_EQ(allowOrigin ? *allowOrigin : "(unset)", c.origin ? c.origin : "(unset)");
    EXPECT_FALSE(h.has("Vary"));

    std::vector<std::string> lines = testing::logLinesSince(log_, logSeen_);
    if (c.route) {
      ASSERT_EQ(runs_.size(), 1u);
      EXPECT_EQ(runs_[0].route, c.route);
      EXPECT_EQ(runs_[0].vars, c.vars);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(std::string(c.method) + "\t" + c.target + "\t" + c.route + "\t", 0),
                0u)
          << lines[0];
    } else {
      EXPECT_TRUE(runs_.empty()) << runs_[0].route << " ran";
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_F(RouterTest, MatchesTemplateFormsAndSkipsRejectedRows) {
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
  Handler handler = makeRouter(routes);
  EXPECT_EQ(testing::logLinesSince(log_, logSeen_).size(), 6u) << "one line per rejected row";

  struct TemplateCase {
    const char* method;
    const char* target;
    int status;
    const char* location;
    const char* route;
    Vars vars;
  } cases[] = {
      {"GET", "/bad/{x", 200, nullptr, "Catch", {{"y", "{x"}}},
      {"GET", "/bad/x}", 200, nullptr, "Catch", {{"y", "x}"}}},
      {"GET", "/bad/{}", 200, nullptr, "Catch", {{"y", "{}"}}},
      {"GET", "/bad/a/a", 404, nullptr, nullptr, {}},
      {"GET", "/dir/", 200, nullptr, "Dir", {}},
      {"GET", "/dir", 301, "/dir/", nullptr, {}},
      {"GET", "/files/a.b.png", 200, nullptr, "File", {{"name", "a.b"}}},
      {"GET", "/files/.png", 404, nullptr, nullptr, {}},
      {"GET", "/files/a.png/", 301, "/files/a.png", nullptr, {}},
      {"POST", "/pair/x-y-z/end", 200, nullptr, "Pair", {{"a", "x-y"}, {"b", "z"}}},
      {"POST", "/pair/x-/end", 404, nullptr, nullptr, {}},
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    runs_.clear();
    Request r{.method = c.method, .target = c.target};
    RecordingWriter w;
    handler(w, r);
    EXPECT_EQ(w.status(), c.status);
    const std::string* location = w.sent().get("Location");
    EXPECT_EQ(location ? *location : "(unset)", c.location ? c.location : "(unset)");
    ASSERT_EQ(runs_.size(), c.route ? 1u : 0u);
    if (c.route) {
      EXPECT_EQ(runs_[0].route, c.route);
      EXPECT_EQ(runs_[0].vars, c.vars);
    }
  }
}

}  // namespace
}  // namespace tessaly
