// Running an external command found through the search path and collecting its output.
#ifndef TESSALY_ADAPTERS_PROCESS_H_
#define TESSALY_ADAPTERS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaly {

// A child process as a nullable handle: 0 and below are the null value.
class Pid {
 public:
  Pid() = default;
  Pid(std::nullptr_t) {}  // NOLINT: the null handle
  explicit Pid(pid_t value) : value_(value > 0 ? value : 0) {}
  pid_t value() const { return value_; }
  explicit operator bool() const { return value_ > 0; }
  friend bool operator==(Pid a, Pid b) { return a.value_ == b.value_; }

 private:
  pid_t value_ = 0;
};

// Kills a child that is still running and reaps it, so none is left behind.
struct ChildReaper {
  using pointer = Pid;
  void operator()(Pid pid) const noexcept;
};
using UniqueChild = std::unique_ptr<Pid, ChildReaper>;

// Sends `signal` to the process group of `leader`, a child started as the
// leader of a group of its own. Refuses, sending nothing, a leader of 1 or
// below: the signal would go to this process's own group (0) or to every
// process it may signal (1, as -1). The error: "refusing to signal the
// process group of pid N".
Error signalGroup(Pid leader, int signal);

struct CommandOutput {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error, kept apart
};

// Bounds on one run. A child still running at the deadline, or writing more
// than `maxOutputBytes` to its two streams together, is killed and the run
// fails; zero values mean no bound.
struct RunLimits {
  std::chrono::milliseconds deadline{0};
  std::size_t maxOutputBytes = 0;
};

// Runs `argv[0]` looked up through PATH with the given arguments, no shell,
// an empty standard input, this process's environment and working folder,
// and waits for it to end. Only standard input, output and error reach the
// child. Errors: `exec: "NAME": executable file not found in $PATH`,
// "exit status N", "signal: N", and with limits "NAME: killed after N ms
// without ending" or "NAME: killed after more than N bytes of output";
// `output` holds what was collected anyway (at most the cap).
Error runCommand(const std::vector<std::string>& argv, CommandOutput& output,
                 const RunLimits& limits = {});

// Runs `count` copies of the same command as runCommand does, all started
// before any is waited for, under one deadline. `outputs` gets one entry
// per run and the result one error per run, in the same order; a run that
// could not start does not keep the others from running.
std::vector<Error> runCommands(const std::vector<std::string>& argv, std::size_t count,
                               std::vector<CommandOutput>& outputs, const RunLimits& limits = {});

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_PROCESS_H_
