// Running a shell command line from a test and keeping what it printed and its exit status.
#ifndef TESSALY_TESTS_SUPPORT_SHELL_RUN_H_
#define TESSALY_TESTS_SUPPORT_SHELL_RUN_H_

#include <string>

namespace tessaly::testing {

struct ShellRun {
  int status = -1;     // the exit status; -1 when it did not exit or could not start
  std::string output;  // what it wrote to the pipe
};

// Runs `command` with /bin/sh and reads its standard output to the end;
// add "2>&1" to keep its standard error too.
ShellRun runShell(const std::string& command);

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_SHELL_RUN_H_
