// File reading for the configuration files and the pictures.
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/unique_fd.h"

namespace tessaly {
namespace {

// "OPERATION PATH: CAUSE" for the errno value `err`.
Error systemError(const char* operation, const std::string& path, int err) {
  return Error::Of(std::string(operation) + " " + path + ": " + errnoText(err));
}

Error tooLargeError(const std::string& path, std::size_t maxBytes) {
  return Error::Of(path + ": larger than " + std::to_string(maxBytes) + " bytes");
}

}  // namespace

Error readWholeFile(const std::string& path, std::string& out) {
  out.clear();
  UniqueFd fd = adoptFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open", path, errno);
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
      return systemError("read", path, errno);
    }
  }
}

namespace {

// Opens the regular file at `path` without waiting on anything else, and
// checks its kind and size; the descriptor is left blocking.
Error openRegularFile(const std::string& path, std::size_t maxBytes, UniqueFd& fd,
                      std::size_t& size) {
  fd = adoptFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return systemError("open", path, errno);
  const int raw = fd.get().value();
  struct stat st;
  if (::fstat(raw, &st) != 0) return systemError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::Of(path + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLargeError(path, maxBytes);
  // Regular files never block; the flag only had to keep open() from waiting.
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemError("open", path, errno);
  }
  size = static_cast<std::size_t>(st.st_size);
  return Error();
}

}  // namespace

Error readRegularFile(const std::string& path, std::size_t maxBytes, std::string& out) {
  out.clear();
  UniqueFd fd;
  std::size_t size = 0;
  if (Error err = openRegularFile(path, maxBytes, fd, size)) return err;
  const int raw = fd.get().value();
  // One byte past the bound shows a file that grew since fstat.
  out.resize(size + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > maxBytes) {
        out.clear();
        return tooLargeError(path, maxBytes);
      }
      out.resize(std::min(maxBytes + 1, out.size() + 65536));
    }
    const ssize_t n = ::read(raw, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return systemError("read", path, err);
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) {
    out.clear();
    return tooLargeError(path, maxBytes);
  }
  out.resize(got);
  return Error();
}

Error readRegularFileInPieces(const std::string& path, std::size_t maxBytes,
                              const std::function<void(std::string_view)>& piece) {
  UniqueFd fd;
  std::size_t size = 0;
  if (Error err = openRegularFile(path, maxBytes, fd, size)) return err;
  const int raw = fd.get().value();
  // On the stack: a buffer from the heap this size would be a fresh mapping,
  // faulted in page by page, on every call.
  char buffer[64 * 1024];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(raw, buffer, sizeof buffer);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    got += static_cast<std::size_t>(n);
    if (got > maxBytes) return tooLargeError(path, maxBytes);  // it grew since fstat
    piece(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

std::optional<FileIdentity> regularFileIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .modifiedNs = ns(st.st_mtim),
                      .changedNs = ns(st.st_ctim)};
}

}  // namespace tessaly
