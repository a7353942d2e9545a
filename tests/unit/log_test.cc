// The process log: line prefix, start-time text and the writing of one line to its outputs.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/capture.h"

namespace tessaly {
namespace {

std::tm makeTm(int year, int mon, int day, int h, int m, int s, long gmtoff, const char* zone) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_gmtoff = gmtoff;
  t.tm_zone = zone;
  return t;
}

TEST(LogFormat, PrefixHoldsTheLocalDateAndTimeOnly) {
  EXPECT_EQ(logPrefix(makeTm(2017, 6, 1, 9, 5, 2, 7200, "CEST")), "2017/06/01 09:05:02 ");
  EXPECT_EQ(logPrefix(makeTm(999, 12, 31, 23, 59, 59, 0, "UTC")), "0999/12/31 23:59:59 ");
}

TEST(LogFormat, StartTimeText) {
  struct Case {
    std::tm t;
    long nanos;
    const char* want;
  };
  const Case cases[] = {
      {makeTm(2017, 6, 1, 9, 15, 42, 7200, "CEST"), 500000000, "2017-06-01 09:15:42.5 +0200 CEST"},
      // A start at a whole second has no fraction and no ".".
      {makeTm(2017, 6, 1, 9, 15, 42, 7200, "CEST"), 0, "2017-06-01 09:15:42 +0200 CEST"},
      {makeTm(2020, 1, 2, 3, 4, 5, 0, "UTC"), 1, "2020-01-02 03:04:05.000000001 +0000 UTC"},
      {makeTm(2020, 1, 2, 3, 4, 5, 0, "UTC"), 123456780, "2020-01-02 03:04:05.12345678 +0000 UTC"},
      {makeTm(2020, 1, 2, 3, 4, 5, -(3 * 3600 + 30 * 60), "NST"), 0,
       "2020-01-02 03:04:05 -0330 NST"},
      // A zone without an abbreviation shows its offset a second time.
      {makeTm(2020, 1, 2, 3, 4, 5, 4 * 3600, ""), 0, "2020-01-02 03:04:05 +0400 +0400"},
      {makeTm(2020, 1, 2, 3, 4, 5, -5 * 3600, nullptr), 0, "2020-01-02 03:04:05 -0500 -0500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(startTimeText(c.t, c.nanos), c.want);
  }
}

TEST(LogWrite, EachMessageBecomesOnePrefixedLine) {
  testing::LogCapture log;
  logPrint("Tessaly started");
  logPrint("ends in a line feed\n");
  logPrint("two\nlines");
  logPrint("");
  std::regex want(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Tessaly started\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ends in a line feed\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d two\nlines\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \n");
  EXPECT_TRUE(std::regex_match(log.text(), want)) << log.text();
}

TEST(LogWrite, AFailedFirstOutputKeepsTheLineFromTheLaterOnes) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  int closedFd = ::dup(pipeFds[1]);
  ::close(closedFd);  // writing to it fails with EBADF
  setLogOutputs({closedFd, pipeFds[1]});
  logPrint("lost");
  setLogOutputs({pipeFds[1], pipeFds[1]});
  logPrint("kept");
  setLogOutputs({STDOUT_FILENO});
  ::close(pipeFds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  EXPECT_EQ(got.find("lost"), std::string::npos);
  EXPECT_EQ(got.size(), 2 * std::string("2017/06/01 09:05:02 kept\n").size()) << got;
}

}  // namespace
}  // namespace tessaly
