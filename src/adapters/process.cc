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

enum class DrainEnd { kEnded, kDeadline, kTooMuch };

// Reads both pipes until each reaches its end, whichever fills first, or
// until the deadline passes or the output grows past the cap.
Error drain(UniqueFd& out, UniqueFd& err, CommandOutput& output, const RunLimits& limits,
            DrainEnd& end) {
  using Clock = std::chrono::steady_clock;
  const bool timed = limits.deadline.count() > 0;
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  end = DrainEnd::kEnded;
  char buf[4096];
  while (out || err) {
    pollfd fds[2];
    nfds_t n = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out) fds[n] = {out.get().value(), POLLIN, 0}, owners[n] = &out, sinks[n++] = &output.out;
    if (err) fds[n] = {err.get().value(), POLLIN, 0}, owners[n] = &err, sinks[n++] = &output.err;
    int wait = -1;
    if (timed) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        end = DrainEnd::kDeadline;
        return Error();
      }
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    const int ready = ::poll(fds, n, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::Of("poll: " + errnoText(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        const std::size_t total = output.out.size() + output.err.size();
        if (limits.maxOutputBytes > 0 && total + static_cast<size_t>(got) > limits.maxOutputBytes) {
          sinks[i]->append(buf, limits.maxOutputBytes - total);
          end = DrainEnd::kTooMuch;
          return Error();
        }
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return Error();
}

std::string commandName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error runCommand(const std::vector<std::string>& argv, CommandOutput& output,
                 const RunLimits& limits) {
  output = {};
  if (argv.empty()) return Error::Of("exec: no command");
  const std::string quoted = "exec: \"" + argv[0] + "\": ";

  UniqueFd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    return Error::Of(quoted + "pipe: " + errnoText(errno));
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, outWrite.get().value(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, errWrite.get().value(), STDERR_FILENO);
  // Whatever the rest of the process has open stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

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
    if (rc == ENOENT) return Error::Of(quoted + "executable file not found in $PATH");
    return Error::Of(quoted + errnoText(rc));
  }
  UniqueChild child(Pid{pid});
  outWrite.reset();
  errWrite.reset();
  DrainEnd end = DrainEnd::kEnded;
  Error drained = drain(outRead, errRead, output, limits, end);
  if (end != DrainEnd::kEnded) ::kill(-pid, SIGKILL);
  outRead.reset();
  errRead.reset();

  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  child.release();  // reaped here
  if (done < 0) return Error::Of("wait: " + errnoText(errno));
  if (drained) return drained;
  if (end == DrainEnd::kDeadline) {
    return Error::Of(commandName(argv[0]) + ": killed after " +
                     std::to_string(limits.deadline.count()) + " ms without ending");
  }
  if (end == DrainEnd::kTooMuch) {
    return Error::Of(commandName(argv[0]) + ": killed after more than " +
                     std::to_string(limits.maxOutputBytes) + " bytes of output");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error::Of("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Error::Of("signal: " + lowerFirst(strsignal(WTERMSIG(status))));
  }
  return Error();
}

}  // namespace tessaly
