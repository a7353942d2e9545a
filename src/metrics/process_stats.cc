// Reading the process's memory and descriptor use at scrape time.
#include "metrics/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tessaly {

std::optional<double> residentMemoryBytes() {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen("/proc/self/statm", "re"),
                                                    &std::fclose);
  if (!f) return std::nullopt;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f.get(), "%lu %lu", &size, &resident) != 2) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(page);
}

std::optional<double> openDescriptors() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), &::closedir);
  if (!dir) return std::nullopt;
  double count = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] != '.') ++count;
  }
  // The listing's own descriptor is among the entries and not the process's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace tessaly
