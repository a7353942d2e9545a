// The HTTP front over a real socket: server, CORS filter and router answering raw request lines.
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/cors.h"
#include "server/headers.h"
#include "server/router.h"
#include "server/server.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/log_lines.h"

namespace tessaly {
namespace {

// The service's route table over stand-ins that echo what they were given,
// behind the start-up CORS settings, served on a port the system picks.
class HttpFrontSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds a handler that writes its own reply text and then each path variable as "
    // name=value". The reply so shows which route ran and how the variable was decoded:
    // /image/a%20b.png gives "image imageName=a b.png".
    auto echo = [](std::string reply) {
      return [reply](ResponseWriter& w, Request& r) {
        std::string body = reply;
        for (const auto& [name, value] : r.vars) body += " " + name + "=" + value;
        w.write(body + "\n");
      };
    };
    Routes routes = {
        {"Index", "GET", "/", echo("ask for images in /r")},
        {"GetImage", "GET", "/image/{imageName}", echo("image")},
        {"GetCaptcha", "GET", "/captcha", echo("captcha")},
        {"AnswerCaptcha", "POST", "/answer", echo("answer")},
    };
    // The CORS filter wraps the router, not the single handlers, so requests that match no route
    // pass through it too: GET /nowhere with an Origin gets its 404 along with
    // Access-Control-Allow-Origin.
    server_ = std::make_unique<Server>(
        corsFilter(makeRouter(routes), {{"*"},
                                        {"X-Requested-With", "Access-Control-Allow-Origin"},
                                        {"GET", "HEAD", "POST", "PUT", "OPTIONS"}}));
    // Listening comes before the thread starts, so port() is known when a test body runs, and a
    // client that connects before serve() is under way waits in the kernel's backlog.
    Error err = server_->listen(":");
    ASSERT_FALSE(err) << err.text();
    serving_ = std::thread([this] { server_->serve(); });
  }

  // Runs even when SetUp stopped at its assertion. The thread was never started then, hence the
  // joinable check. Otherwise stop() lets serve() return, so that the join can end.
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Declared first, so it is built before the server and destroyed after it, and lines logged at
  // either end have somewhere to go.
  testing::LogCapture log_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

struct Case {
  std::string request;  // request line and any extra header lines, each ending in CRLF
  int status;
  const char* location;  // nullptr: none
  const char* contentType;
  std::vector<std::pair<const char*, const char*>> headers;  // further headers that must be there
  std::string body;
  const char* logged;  // the start of the request log line, or nullptr for none
};

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kOrigin = "Origin: https://a.example\r\n";
const std::string kNotFound = "404 page not found\n";

TEST_F(HttpFrontSocketTest, AnswersRawRequestsEndToEnd) {
  const Case cases[] = {
      {"GET //captcha HTTP/1.1\r\n", 301, "/captcha", kText, {}, "", nullptr},
      {"GET /x/../captcha?a=1 HTTP/1.1\r\n", 301, "/captcha?a=1", kText, {}, "", nullptr},
      {"GET /captcha/. HTTP/1.1\r\n", 301, "/captcha", kText, {}, "", nullptr},
      {"GET /captcha/ HTTP/1.1\r\n",
       301,
       "/captcha",
       kHtml,
       {},
       "<a href=\"/captcha\">Moved Permanently</a>.\n\n",
       nullptr},
      {"POST /answer/ HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       301,
       "/answer",
       kText,
       {},
       "",
       nullptr},
      {"GET /image/a%2Fb HTTP/1.1\r\n",
       404,
       nullptr,
       kText,
       {{"X-Content-Type-Options", "nosniff"}},
       kNotFound,
       nullptr},
      {"GET /image/a%20b.png HTTP/1.1\r\n",
       200,
       nullptr,
       kText,
       {},
       "image imageName=a b.png\n",
       "GET\t/image/a%20b.png\tGetImage\t"},
      {"GET http://h.example/x/../captcha?a=1 HTTP/1.1\r\n",
       301,
       "/captcha?a=1",
       kText,
       {},
       "",
       nullptr},
      {"GET /image/%zz HTTP/1.1\r\n", 400, nullptr, kText, {}, "400 Bad Request\n", nullptr},
      {"OPTIONS * HTTP/1.1\r\n", 404, nullptr, kText, {}, kNotFound, nullptr},
      {"get /captcha HTTP/1.1\r\n", 404, nullptr, kText, {}, kNotFound, nullptr},
      {"HEAD / HTTP/1.1\r\n", 404, nullptr, kText, {}, "", nullptr},
      {"GET /?x=1 HTTP/1.1\r\n",
       200,
       nullptr,
       kText,
       {},
       "ask for images in /r\n",
       "GET\t/?x=1\tIndex\t"},
      {"GET /captcha HTTP/1.0\r\n",
       200,
       nullptr,
       kText,
       {},
       "captcha\n",
       "GET\t/captcha\tGetCaptcha\t"},
      {"POST /answer HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       200,
       nullptr,
       kText,
       {},
       "answer\n",
       "POST\t/answer\tAnswerCaptcha\t"},
      {"GET /captcha HTTP/1.1\r\n" + std::string(kOrigin),
       200,
       nullptr,
       kText,
       {{"Access-Control-Allow-Origin", "https://a.example"}},
       "captcha\n",
       "GET\t/captcha\tGetCaptcha\t"},
      {"GET /nowhere HTTP/1.1\r\n" + std::string(kOrigin),
       404,
       nullptr,
       kText,
       {{"Access-Control-Allow-Origin", "https://a.example"}},
       kNotFound,
       nullptr},
      {"OPTIONS /nowhere HTTP/1.1\r\n" + std::string(kOrigin) +
           "Access-Control-Request-Method: PUT\r\n"
           "Access-Control-Request-Headers: x-requested-with, Accept\r\n",
       200,
       nullptr,
       kText,
       {{"Access-Control-Allow-Origin", "https://a.example"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Headers", "X-Requested-With"}},
       "",
       nullptr},
      {"OPTIONS /captcha HTTP/1.1\r\n" + std::string(kOrigin) +
           "Access-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: content-type\r\n",
       403,
       nullptr,
       kText,
       {},
       "",
       nullptr},
      {"OPTIONS /captcha HTTP/1.1\r\n" + std::string(kOrigin),
       400,
       nullptr,
       kText,
       {},
       "",
       nullptr},
      {"OPTIONS /captcha HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n",
       404,
       nullptr,
       kText,
       {},
       kNotFound,
       nullptr},
  };
  // Lives outside the lambda so that the position in the log carries over from case to case, and
  // each case is judged by the lines added since the one before.
  std::size_t seen = 0;
  auto check = [&](const Case& c) {
    std::string head = c.request;
    // A request without a blank line gets Host, Connection: close and the blank line appended. One
    // with a body already holds the blank line, so the fields go in two bytes after its start,
    // behind the last header's CRLF and in front of the empty line; the body stays last.
    size_t blank = head.find("\r\n\r\n");
    std::string raw = blank == std::string::npos
                          ? head + "Host: t\r\nConnection: close\r\n\r\n"
                          : head.insert(blank + 2, "Host: t\r\nConnection: close\r\n");
    HttpReply reply = httpExchange(server_->port(), raw);

    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.body, c.body);
    const std::string* location = reply.header("Location");
    EXPECT_EQ(location ? *location : "(unset)", c.location ? c.location : "(unset)");
    const std::string* type = reply.header("Content-Type");
    EXPECT_EQ(type ? *type : "(unset)", c.contentType);
    for (const auto& [name, value] : c.headers) {
      const std::string* got = reply.header(name);
      EXPECT_EQ(got ? *got : "(unset)", value) << name;
    }
    // Counts what CORS headers the reply has against those the case lists, so one too many fails
    // as well. Vary is counted on the reply's side but not on the expected side, so a Vary header
    // fails the case.
    size_t cors = 0;
    for (const auto& [name, value] : reply.headers) {
      if (headerNameEqual(name, "Vary") || name.starts_with("Access-Control-")) ++cors;
    }
    size_t expectedCors = 0;
    for (const auto& [name, value] : c.headers) {
      if (std::string_view(name).starts_with("Access-Control-")) ++expectedCors;
    }
    EXPECT_EQ(cors, expectedCors) << reply.raw;

    std::vector<std::string> lines = testing::logLinesSince(log_, seen);
    // Requests that reach a route log exactly one line. It is compared from its start up to the
    // tab behind the route's name; what follows is left open.
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    } else {
      // lines[0] is evaluated only when the expectation fails, and then there is at least one
      // line.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    check(c);
  }
}

}  // namespace
}  // namespace tessaly
