// The shell run: popen, read to the end, pclose.
#include "support/shell_run.h"

#include <sys/wait.h>

#include <cstdio>

namespace tessaly::testing {

ShellRun runShell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  const int st = ::pclose(pipe);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

}  // namespace tessaly::testing
