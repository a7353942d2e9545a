// The Date header form.
#include "server/http_date.h"

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(HttpDateTest, WritesImfFixdateInUtc) {
  using namespace std::chrono;
  struct Case {
    sys_seconds at;
    const char* text;
  };
  // The first case needs the zero in front of a one-digit day, the second is the last second of a
  // leap day, and the third is the epoch itself, a time count of zero.
  const Case cases[] = {
      {sys_days{1994y / 11 / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {sys_days{1970y / 1 / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(httpDate(c.at), c.text);
  }
}

}  // namespace
}  // namespace tessaly
