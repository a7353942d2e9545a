// The captcha floor's process part: one `uuidgen` run, started with
// posix_spawn and its output collected through a pipe, timed over many runs.
//   tessaly-floor-uuidgen RUNS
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
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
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

Error errnoError(const char* what, int err) { return Error::Of(std::string(what) + ": " + std::strerror(err)); }

// Runs `uuidgen` with empty standard input and returns what it printed.
Error runUuidgen(std::string& out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), 1);
  char name[] = "uuidgen";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, name, &fa.actions, nullptr, argv, environ)) return errnoError("spawn uuidgen", rc);
  writeEnd.reset();
  out.clear();
  char buffer[256];
  for (;;) {
    const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::Of("uuidgen failed");
  if (out.size() < 32) return Error::Of("uuidgen printed no identifier");
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc == 2 ? tessaly::bench::countArg(argv[1]) : 0;
  if (runs == 0) {
    std::fprintf(stderr, "usage: %s RUNS\n", argv[0]);
    return 2;
  }
  std::string out;
  std::vector<double> samples;
  for (long i = 0; i <= runs; ++i) {
    const auto start = tessaly::bench::Clock::now();
    Error err = runUuidgen(out);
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
