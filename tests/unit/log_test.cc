// The process log: line prefix, start-time text and the writing of one line to its outputs.
#include "base/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/local_time.h"

namespace tessaly {
namespace {

// What the descriptor `fd` holds, from its start.
std::string wholeFile(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  for (off_t off = 0; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

TEST(LogFormat, PrefixHoldsTheLocalDateAndTimeOnly) {
  EXPECT_EQ(logPrefix(testing::makeTm(2017, 6, 1, 9, 5, 2, 7200, "CEST")), "2017/06/01 09:05:02 ");
  EXPECT_EQ(logPrefix(testing::makeTm(999, 12, 31, 23, 59, 59, 0, "UTC")), "0999/12/31 23:59:59 ");
}

TEST(LogFormat, StartTimeText) {
  struct Case {
    std::tm t;
    long nanos;
    const char* want;
  };
  const Case cases[] = {
      {testing::makeTm(2017, 6, 1, 9, 15, 42, 7200, "CEST"), 500000000,
       "2017-06-01 09:15:42.5 +0200 CEST"},
      // A start at a whole second has no fraction and no ".".
      {testing::makeTm(2017, 6, 1, 9, 15, 42, 7200, "CEST"), 0, "2017-06-01 09:15:42 +0200 CEST"},
      {testing::makeTm(2020, 1, 2, 3, 4, 5, 0, "UTC"), 1,
       "2020-01-02 03:04:05.000000001 +0000 UTC"},
      {testing::makeTm(2020, 1, 2, 3, 4, 5, 0, "UTC"), 123456780,
       "2020-01-02 03:04:05.12345678 +0000 UTC"},
      {testing::makeTm(2020, 1, 2, 3, 4, 5, -(3 * 3600 + 30 * 60), "NST"), 0,
       "2020-01-02 03:04:05 -0330 NST"},
      // A zone without an abbreviation shows its offset a second time.
      {testing::makeTm(2020, 1, 2, 3, 4, 5, 4 * 3600, ""), 0, "2020-01-02 03:04:05 +0400 +0400"},
      {testing::makeTm(2020, 1, 2, 3, 4, 5, -5 * 3600, nullptr), 0,
       "2020-01-02 03:04:05 -0500 -0500"},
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

// How the failing output of LogWrite.AFailingOutput... fails.
enum class Fault { kReaderGone, kReaderStalled, kClosedDescriptor };

// An output that fails as `fault` says; `keep` holds what must stay open.
int failingOutput(Fault fault, std::vector<int>& keep) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  switch (fault) {
    case Fault::kReaderGone: ::close(fds[0]); break;
    case Fault::kReaderStalled: {
      // Full to the last byte, its reader alive and reading nothing.
      int flags = ::fcntl(fds[1], F_GETFL);
      ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
      std::string block(4096, 'x');
      while (::write(fds[1], block.data(), block.size()) > 0) {
      }
      ::write(fds[1], "x", 1);
      ::fcntl(fds[1], F_SETFL, flags);
      keep.push_back(fds[0]);
      break;
    }
    case Fault::kClosedDescriptor:
      ::close(fds[0]);
      ::close(fds[1]);
      break;
  }
  keep.push_back(fds[1]);
  return fds[1];
}

TEST(LogWrite, AFailingOutputNeverKeepsALineFromTheOtherAndIsToldThereOnce) {
  // As in the service: a reader gone shows as a failed write.
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    Fault fault;
    bool failingFirst;
    const char* report;  // in the working output's one report line
  };
  const Case cases[] = {
      {"the reader of the first output went away", Fault::kReaderGone, true, "failed: broken pipe"},
      {"the reader of the second output went away", Fault::kReaderGone, false,
       "failed: broken pipe"},
      {"the first output's reader reads nothing", Fault::kReaderStalled, true,
       "does not take lines"},
      {"the first output is a closed descriptor", Fault::kClosedDescriptor, true,
       "failed: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = std::tmpfile();
    int working = ::fileno(file);
    std::vector<int> keep;
    int failing = failingOutput(c.fault, keep);
    setLogOutputs(c.failingFirst ? std::vector<int>{failing, working}
                                 : std::vector<int>{working, failing});
    // More than the stalled reader's pipe is kept for, so lines are dropped there.
    const std::string big(700 * 1024, 'b');
    logPrint("one");
    logPrint(big);
    logPrint(big);
    logPrint("three");
    setLogOutputs({STDOUT_FILENO});
    const std::string got = wholeFile(working);
    std::fclose(file);
    for (int fd : keep) ::close(fd);

    std::vector<std::string> lines;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(std::string("2017/06/01 09:05:02 ").size()));
    std::vector<std::string> logged, reports;
    for (const std::string& line : lines)
      (line.rfind("log: ", 0) == 0 ? reports : logged).push_back(line);
    EXPECT_EQ(logged, (std::vector<std::string>{"one", big, big, "three"}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
  }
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

  const std::string fileText = wholeFile(logFile);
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
