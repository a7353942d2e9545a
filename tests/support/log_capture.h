// Diverts the process log into a pipe for the life of the object, for tests.
#ifndef TESSALY_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESSALY_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "adapters/unique_fd.h"
#include "app/log.h"

namespace tessaly {

class LogCapture {
 public:
  LogCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = adoptFd(fds[0]);
    write_ = adoptFd(fds[1]);
    setLogOutputs({fds[1]});
  }
  ~LogCapture() { setLogOutputs({STDOUT_FILENO}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written since the last call, without the date-and-time prefix
  // and the line feed.
  std::vector<std::string> take() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_.get().value(), buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      lines.push_back(line.size() >= kPrefixSize ? line.substr(kPrefixSize) : line);
    }
    return lines;
  }

 private:
  static constexpr size_t kPrefixSize = sizeof("2017/06/01 09:15:42 ") - 1;
  UniqueFd read_;
  UniqueFd write_;
  std::string pending_;
};

}  // namespace tessaly

#endif  // TESSALY_TESTS_SUPPORT_LOG_CAPTURE_H_
