// Which requests the service's front answers from memory, without a worker.
#include "http/routes.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

// Runs a table of request lines through answeredFromMemory and compares its verdict with the one
// each row expects. The rows pin that a query string is ignored, that HEAD counts like GET, that
// method and path match exactly ("get", "//" and "/widget.jsx" all fail), and that OPTIONS passes
// on a path where POST does not.
TEST(RoutesTest, OnlyTheIndexTheWebFilesAndPreflightsAreAnsweredFromMemory) {
  struct Case {
    const char* method;
    const char* target;
    bool fromMemory;
  };
  const Case cases[] = {
      {"GET", "/", true},
      {"GET", "/?a=1", true},
      {"HEAD", "/", true},
      {"POST", "/", false},
      {"get", "/", false},
      {"GET", "//", false},
      {"GET", "/captcha", false},
      {"GET", "/image/a.png", false},
      {"POST", "/answer", false},
      {"GET", "http://h/", false},
      {"OPTIONS", "/", true},
      {"OPTIONS", "/answer", true},
      {"GET", "/widget.js", true},
      {"HEAD", "/widget.css?v=2", true},
      {"GET", "/pow-worker.js", true},
      {"POST", "/widget.js", false},
      {"GET", "/widget.jsx", false},
      {"GET", "/audio", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    EXPECT_EQ(answeredFromMemory(r), c.fromMemory);
  }
}

}  // namespace
}  // namespace tessaly
