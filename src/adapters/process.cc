// Launching a child with posix_spawn and collecting its two output streams.
#include "adapters/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ascii.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tessaly {

void ChildReaper::operator()(Pid pid) const noexcept {
  int status;
  if (::waitpid(pid.value(), &status, WNOHANG) == 0) {
    ::kill(pid.value(), SIGKILL);
    while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Error signalGroup(Pid leader, int signal) {
  const pid_t pid = leader.value();
  if (pid <= 1) {
    return Error::Of("refusing to signal the process group of pid " + std::to_string(pid));
  }
  if (::kill(-pid, signal) != 0) return Error::Of("kill: " + errnoText(errno));
  return Error();
}

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = adoptFd(fds[0]);
  writeEnd = adoptFd(fds[1]);
  return true;
}

// How a run's reading ended.
enum class DrainEnd { kEnded, kDeadline, kTooMuch };

// One child under way: its pipes' read ends and what came out of them.
struct Run {
  UniqueChild child;
  UniqueFd out, err;
  Error error;  // set when the launch failed
  DrainEnd end = DrainEnd::kEnded;
};

// Stops reading `run` because of `why` and kills its process group, so
// that whatever the command started goes too.
void cutShort(Run& run, DrainEnd why) {
  run.end = why;
  run.out.reset();
  run.err.reset();
  // A child already reaped by then has left its group behind: nothing to do.
  (void)signalGroup(run.child.get(), SIGKILL);
}

// Reads every open pipe of `runs` until each reaches its end, whichever
// fills first, into the matching output. A run still open at the deadline,
// or whose two streams together grow past the cap, is cut short.
Error drain(std::vector<Run>& runs, std::vector<CommandOutput>& outputs, const RunLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const bool timed = limits.deadline.count() > 0;
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  char buf[4096];
  std::vector<pollfd> fds;
  std::vector<std::size_t> owners;  // the run of each entry of fds
  std::vector<UniqueFd*> pipes;
  std::vector<std::string*> sinks;
  for (;;) {
    fds.clear();
    owners.clear();
    pipes.clear();
    sinks.clear();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      for (auto [fd, sink] :
           {std::pair{&runs[i].out, &outputs[i].out}, std::pair{&runs[i].err, &outputs[i].err}}) {
        if (!*fd) continue;
        fds.push_back({fd->get().value(), POLLIN, 0});
        owners.push_back(i);
        pipes.push_back(fd);
        sinks.push_back(sink);
      }
    }
    if (fds.empty()) return Error();
    int wait = -1;
    if (timed) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        for (Run& run : runs) {
          if (run.out || run.err) cutShort(run, DrainEnd::kDeadline);
        }
        return Error();
      }
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      return Error::Of("poll: " + errnoText(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || !*pipes[i]) continue;  // its run may be cut short already
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        CommandOutput& output = outputs[owners[i]];
        const std::size_t total = output.out.size() + output.err.size();
        if (limits.maxOutputBytes > 0 && total + static_cast<size_t>(got) > limits.maxOutputBytes) {
          sinks[i]->append(buf, limits.maxOutputBytes - total);
          cutShort(runs[owners[i]], DrainEnd::kTooMuch);
          continue;
        }
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[i]->reset();
      }
    }
  }
}

// Starts one child of `args` with its output and error on fresh pipes, in
// a process group of its own.
Run launch(const std::vector<char*>& args, const std::string& quoted) {
  Run run;
  UniqueFd outWrite, errWrite;
  if (!makePipe(run.out, outWrite) || !makePipe(run.err, errWrite)) {
    run.error = Error::Of(quoted + "pipe: " + errnoText(errno));
    run.out.reset();
    run.err.reset();
    return run;
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, outWrite.get().value(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, errWrite.get().value(), STDERR_FILENO);
  // Whatever the rest of the process has open stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  // Its own process group, so that a run cut short takes with it whatever
  // the command started (a shell script's children hold the pipes too).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa.actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    run.error = rc == ENOENT ? Error::Of(quoted + "executable file not found in $PATH")
                             : Error::Of(quoted + errnoText(rc));
    run.out.reset();
    run.err.reset();
    return run;
  }
  run.child = UniqueChild(Pid{pid});
  return run;  // the write ends close here: the child holds the only copies
}

std::string commandName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Waits for a launched child to end and turns its status into an error.
Error reap(Run& run, const Error& drained, const std::string& name, const RunLimits& limits) {
  pid_t pid = run.child.get().value();
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  (void)run.child.release();  // reaped here
  if (done < 0) return Error::Of("wait: " + errnoText(errno));
  if (drained) return drained;
  if (run.end == DrainEnd::kDeadline) {
    return Error::Of(name + ": killed after " + std::to_string(limits.deadline.count()) +
                     " ms without ending");
  }
  if (run.end == DrainEnd::kTooMuch) {
    return Error::Of(name + ": killed after more than " + std::to_string(limits.maxOutputBytes) +
                     " bytes of output");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error::Of("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Error::Of("signal: " + lowerFirst(strsignal(WTERMSIG(status))));
  }
  return Error();
}

}  // namespace

std::vector<Error> runCommands(const std::vector<std::string>& argv, std::size_t count,
                               std::vector<CommandOutput>& outputs, const RunLimits& limits) {
  outputs.assign(count, CommandOutput{});
  if (argv.empty()) return std::vector<Error>(count, Error::Of("exec: no command"));
  const std::string quoted = "exec: \"" + argv[0] + "\": ";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Every child starts before any is waited for, so their run times overlap.
  std::vector<Run> runs;
  runs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) runs.push_back(launch(args, quoted));
  Error drained = drain(runs, outputs, limits);

  const std::string name = commandName(argv[0]);
  std::vector<Error> errors;
  errors.reserve(count);
  for (Run& run : runs) errors.push_back(run.child ? reap(run, drained, name, limits) : run.error);
  return errors;
}

Error runCommand(const std::vector<std::string>& argv, CommandOutput& output,
                 const RunLimits& limits) {
  std::vector<CommandOutput> outputs;
  Error err = runCommands(argv, 1, outputs, limits).front();
  output = std::move(outputs.front());
  return err;
}

}  // namespace tessaly
