// Writing and removing the PID file, each in one step.
#include "base/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.h"

namespace tessaly {
namespace {

std::string pidLine() { return std::to_string(::getpid()) + "\n"; }

}  // namespace

Error writePidFile(const std::string& path) {
  const std::string temp = path + ".tmp";
  const std::string line = pidLine();
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return Error::Of("pidFile: write " + path + ": " + errnoText(err));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::Of("pidFile: write " + path + ": " + errnoText(errno));
  // The umask may take read rights away; readers other than the owner need them.
  ::fchmod(fd, 0644);
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = n < 0 ? errno : (n != static_cast<ssize_t>(line.size()) ? EIO : 0);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return Error();
}

void removePidFile(const std::string& path) {
  std::string held;
  if (readRegularFile(path, 64, held)) return;
  if (held == pidLine()) ::unlink(path.c_str());
}

}  // namespace tessaly
