// Runs the real service binary in a folder of its own, for black-box tests.
#ifndef TESSALY_TESTS_SUPPORT_SERVICE_PROCESS_H_
#define TESSALY_TESTS_SUPPORT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tessaly::testing {

class ServiceProcess {
 public:
  // Starts the binary (TESSALY_BINARY from the environment, else the one
  // built with the tests) with working folder `dir`, its standard output and
  // error going to dir/stdout.txt and dir/stderr.txt. `pathPrefix`, when
  // given, is put in front of PATH (for command stand-ins). A
  // `descriptorLimit` above 0 becomes its soft and hard RLIMIT_NOFILE.
  // `stdoutFd`, when given, is its standard output instead (stdoutText is
  // then empty).
  ServiceProcess(const std::string& dir, const std::string& pathPrefix = "",
                 std::size_t descriptorLimit = 0, int stdoutFd = -1);
  ~ServiceProcess();  // kills the process if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until standard output contains `text`; false on exit or time-out.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until some part of standard output matches `pattern`; false on exit or time-out.
  bool waitForOutputMatching(const std::regex& pattern,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the log file contains `text`; false on exit or time-out.
  bool waitForLogFile(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or -1 for a signal / time-out.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Whether the process has ended (by an exit or a signal); does not wait.
  bool exited();

  pid_t pid() const { return pid_; }
  // Sends `sig` to the process.
  void sendSignal(int sig) const;

  std::string stdoutText() const;
  std::string stderrText() const;
  // The contents of the one process log file (log-*) in dir/logs ("" when none).
  std::string logFileText() const;

 private:
  // Polls standard output (or what `read` gives) until `done` holds for
  // it, the process ends or `timeout` passes.
  bool waitForOutputWhere(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout,
                          const std::function<std::string()>& read = nullptr);

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_SERVICE_PROCESS_H_
