// Redirecting descriptors and the process log into temporary files.
#include "support/capture.h"

#include <stdio.h>
#include <unistd.h>

#include "base/log.h"

namespace tessaly::testing {
namespace {

// Sends a descriptor or the process log into an unnamed temporary file for an object's lifetime,
// and reads that file back on request.
int tempFile() { return fileno(tmpfile()); }

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  // Reading at an explicit offset leaves the file position alone; the redirected descriptor shares
  // it, so later writes still append.
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace

FdCapture::FdCapture(int fd) : fd_(fd), saved_(::dup(fd)), file_(tempFile()) { ::dup2(file_, fd_); }

FdCapture::~FdCapture() {
  ::dup2(saved_, fd_);
  ::close(saved_);
}

std::string FdCapture::text() const { return readAll(file_); }

LogCapture::LogCapture() : file_(tempFile()) { setLogOutputs({file_}); }

LogCapture::~LogCapture() { setLogOutputs({STDOUT_FILENO}); }

std::string LogCapture::text() const { return readAll(file_); }

}  // namespace tessaly::testing
