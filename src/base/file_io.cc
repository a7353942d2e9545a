// Whole-file reading for the configuration files and the pictures.
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace tessaly {

Error readWholeFile(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd = adoptFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::Of("open " + path + ": " + errnoText(errno));
  struct stat st;
  if (::fstat(fd.get().value(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // Read straight into the string once it has room, to avoid a copy per block.
    ssize_t n;
    if (out.capacity() - out.size() >= sizeof buf) {
      size_t old = out.size();
      out.resize(out.capacity());
      n = ::read(fd.get().value(), out.data() + old, out.size() - old);
      out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      n = ::read(fd.get().value(), buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Of("read " + path + ": " + errnoText(errno));
    }
  }
}

}  // namespace tessaly
