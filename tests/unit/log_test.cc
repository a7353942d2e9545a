// The process log: line prefix, start-time text and the writing of one line to its outputs.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The log lines of `text` (its "stdout only" lines dropped), prefixes cut.
std::vector<std::string> messages(const std::string& text, bool keepStdoutOnly) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  const std::size_t prefix = std::string("2017/06/01 09:05:02 ").size();
  while (std::getline(in, line)) {
    bool stdoutOnly = line.rfind("plain ", 0) == 0;
    if (stdoutOnly && keepStdoutOnly) out.push_back(line);
    if (!stdoutOnly && line.size() >= prefix) out.push_back(line.substr(prefix));
  }
  return out;
}

// Each writer's lines, in the order `lines` holds them, must be its lines
// 0..count-1 in turn.
void expectEachWriterInOrder(const std::vector<std::string>& lines, const std::string& kind,
                             int writers, int count) {
  std::vector<int> next(static_cast<std::size_t>(writers), 0);
  for (const std::string& line : lines) {
    int writer = -1, index = -1;
    if (line.rfind(kind, 0) != 0 ||
        std::sscanf(line.c_str() + kind.size(), "%d %d", &writer, &index) != 2)
      continue;
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, writers);
    EXPECT_EQ(index, next[static_cast<std::size_t>(writer)]) << line;
    next[static_cast<std::size_t>(writer)] = index + 1;
  }
  for (int w = 0; w < writers; ++w) {
    SCOPED_TRACE(kind + std::to_string(w));
    EXPECT_EQ(next[static_cast<std::size_t>(w)], count);
  }
}

TEST(LogBackgroundWriter, ConcurrentLinesReachEveryOutputWholeAndInOneOrder) {
  constexpr int kWriters = 8;
  constexpr int kLines = 3000;
  testing::FdCapture out(STDOUT_FILENO);
  // Standard output first, then the log file's stand-in, as savelog sets them.
  int logFile = ::fileno(std::tmpfile());
  setLogOutputs({STDOUT_FILENO, logFile});
  startBackgroundLogWriter();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w] {
      for (int i = 0; i < kLines; ++i) {
        logPrint("log " + std::to_string(w) + " " + std::to_string(i));
        if (i % 3 == 0) stdoutLine("plain " + std::to_string(w) + " " + std::to_string(i / 3));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stopBackgroundLogWriter();
  logPrint("after the stop");  // written at once again
  setLogOutputs({STDOUT_FILENO});

  std::string fileText;
  char buf[65536];
  ssize_t n;
  for (off_t off = 0; (n = ::pread(logFile, buf, sizeof buf, off)) > 0; off += n)
    fileText.append(buf, static_cast<std::size_t>(n));
  ::close(logFile);
  const std::string stdoutText = out.text();

  std::vector<std::string> fileLines = messages(fileText, false);
  std::vector<std::string> stdoutLogLines = messages(stdoutText, false);
  ASSERT_EQ(fileLines.size(), static_cast<std::size_t>(kWriters * kLines + 1));
  EXPECT_EQ(fileLines.back(), "after the stop");
  // The same log lines in the same order on both outputs, and no plain line in the file.
  EXPECT_EQ(stdoutLogLines, fileLines);
  EXPECT_EQ(fileText.find("plain "), std::string::npos);
  expectEachWriterInOrder(fileLines, "log ", kWriters, kLines);
  // Standard output keeps each writer's plain lines whole and in order too.
  expectEachWriterInOrder(messages(stdoutText, true), "plain ", kWriters, kLines / 3);
}

}  // namespace
}  // namespace tessaly
