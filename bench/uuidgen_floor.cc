// The captcha floor's process part: one `uuidgen` run, started with
// posix_spawn and its output collected through a pipe, timed over many runs;
// or TOGETHER runs started one after the other and then awaited together.
//   tessaly-floor-uuidgen RUNS [TOGETHER]
// prints "median_ms=M".
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "stats.h"

extern char** environ;

namespace {

using tessaly::Error;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

Error errnoError(const char* what, int err) {
  return Error::Of(std::string(what) + ": " + std::strerror(err));
}

// One started `uuidgen`: its pid and the read end of its output.
struct Child {
  pid_t pid = 0;
  Fd out;
};

// Starts `uuidgen` with empty standard input.
Error startUuidgen(Child& child) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  child.out.reset(ends[0]);
  Fd writeEnd(ends[1]);
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), 1);
  char name[] = "uuidgen";
  char* argv[] = {name, nullptr};
  if (int rc = posix_spawnp(&child.pid, name, &fa.actions, nullptr, argv, environ)) {
    return errnoError("spawn uuidgen", rc);
  }
  return Error();
}

// Reads what a started `uuidgen` printed and waits for it to end.
Error finishUuidgen(Child& child, std::string& out) {
  out.clear();
  char buffer[256];
  for (;;) {
    const ssize_t n = read(child.out.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::Of("uuidgen failed");
  if (out.size() < 32) return Error::Of("uuidgen printed no identifier");
  return Error();
}

// Runs `together` copies of `uuidgen`, all started before any is awaited.
Error runUuidgens(long together, std::string& out) {
  std::vector<Child> children(static_cast<std::size_t>(together));
  Error first;
  for (Child& c : children) {
    if (Error err = startUuidgen(c)) return err;
  }
  for (Child& c : children) {
    if (Error err = finishUuidgen(c, out); err && !first) first = err;
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc == 2 || argc == 3 ? tessaly::bench::countArg(argv[1]) : 0;
  const long together = argc == 3 ? tessaly::bench::countArg(argv[2]) : 1;
  if (runs == 0 || together == 0) {
    std::fprintf(stderr, "usage: %s RUNS [TOGETHER]\n", argv[0]);
    return 2;
  }
  std::string out;
  std::vector<double> samples;
  for (long i = 0; i <= runs; ++i) {
    const auto start = tessaly::bench::Clock::now();
    Error err = runUuidgens(together, out);
    const double ms = tessaly::bench::millisSince(start);
    if (err) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    if (i > 0) samples.push_back(ms);  // the first run warms the caches
  }
  std::printf("median_ms=%.4f\n", tessaly::bench::median(samples));
  return 0;
}
