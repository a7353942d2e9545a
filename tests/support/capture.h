// Capturing what the code under test writes to a descriptor (standard output, the log).
#ifndef TESSALY_TESTS_SUPPORT_CAPTURE_H_
#define TESSALY_TESTS_SUPPORT_CAPTURE_H_

#include <string>

namespace tessaly::testing {

// While alive, descriptor `fd` (1 by default) writes into a temporary file
// instead; text() returns what was written so far.
class FdCapture {
 public:
  explicit FdCapture(int fd = 1);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  std::string text() const;

 private:
  int fd_;
  int saved_;
  int file_;
};

// While alive, the process log writes only into a temporary file.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;

 private:
  int file_;
};

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_CAPTURE_H_
