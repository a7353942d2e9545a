// Raising RLIMIT_NOFILE and counting open descriptors through /proc.
#include "base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>

namespace tessaly {
namespace {

// The most descriptors the kernel lets one process have (fs.nr_open).
rlim_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t ceiling = 0;
  if (in >> ceiling && ceiling > 0) return ceiling;
  return 1024 * 1024;
}

}  // namespace

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t wanted = lim.rlim_max == RLIM_INFINITY ? kernelCeiling() : lim.rlim_max;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= wanted) {
    return static_cast<std::size_t>(lim.rlim_cur == RLIM_INFINITY ? wanted : lim.rlim_cur);
  }
  rlimit raised = lim;
  raised.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<std::size_t>(wanted);
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor was counted too.
  return count > 0 ? count - 1 : 0;
}

}  // namespace tessaly
