// The process log lines a test's code wrote, read from a LogCapture piece by piece.
#ifndef TESSALY_TESTS_SUPPORT_LOG_LINES_H_
#define TESSALY_TESTS_SUPPORT_LOG_LINES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "support/capture.h"

namespace tessaly::testing {

// The complete lines captured after the first `seen` bytes, without their
// date-and-time prefix and line feed; advances `seen` past them.
inline std::vector<std::string> logLinesSince(const LogCapture& log, std::size_t& seen) {
  constexpr std::size_t kPrefixSize = sizeof("2017/06/01 09:15:42 ") - 1;
  std::string text = log.text();
  std::vector<std::string> lines;
  std::size_t end;
  while ((end = text.find('\n', seen)) != std::string::npos) {
    std::string line = text.substr(seen, end - seen);
    lines.push_back(line.size() >= kPrefixSize ? line.substr(kPrefixSize) : line);
    seen = end + 1;
  }
  return lines;
}

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_LOG_LINES_H_
