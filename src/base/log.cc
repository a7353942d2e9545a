// The process log: prefixed lines written whole to standard output, then the log file.
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/error.h"

namespace tessaly {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by logMutex(); standard output until savelog adds the file.
std::vector<int>& outputs() {
  static std::vector<int> fds{STDOUT_FILENO};
  return fds;
}

// Writes all of `data` to `fd`; false when the descriptor refuses it.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::tm localNow(timespec* ts) {
  clock_gettime(CLOCK_REALTIME, ts);
  std::tm t{};
  localtime_r(&ts->tv_sec, &t);
  return t;
}

std::string formatLine(std::string_view msg) {
  // A busy server logs many lines a second: each thread forms a second's
  // prefix once.
  thread_local time_t cachedSecond = -1;
  thread_local std::string cachedPrefix;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cachedSecond) {
    std::tm t{};
    localtime_r(&ts.tv_sec, &t);
    cachedPrefix = logPrefix(t);
    cachedSecond = ts.tv_sec;
  }
  std::string line = cachedPrefix;
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex());
  for (int fd : outputs()) {
    if (!writeAll(fd, line)) break;
  }
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

std::string logPrefix(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string startTimeText(const std::tm& t, long nanos) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string text = buf;
  if (nanos > 0) {
    std::snprintf(buf, sizeof buf, "%09ld", nanos);
    std::string frac = buf;
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  long off = t.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string offset =
      sign + twoDigits(static_cast<int>(off / 3600)) + twoDigits(static_cast<int>(off % 3600 / 60));
  text += " " + offset + " ";
  text += (t.tm_zone != nullptr && t.tm_zone[0] != '\0') ? std::string(t.tm_zone) : offset;
  return text;
}

void logPrint(std::string_view msg) { writeLine(formatLine(msg)); }

void logFatal(std::string_view msg) {
  writeLine(formatLine(msg));
  std::_Exit(1);
}

void panicExit(std::string_view text) {
  std::string line = "panic: ";
  line.append(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  std::_Exit(2);
}

void stdoutLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  writeAll(STDOUT_FILENO, out);
}

void setLogOutputs(std::vector<int> fds) {
  std::lock_guard<std::mutex> lock(logMutex());
  outputs() = std::move(fds);
}

void savelog() {
  timespec ts;
  std::tm t = localNow(&ts);
  std::string path = "logs/log-" + startTimeText(t, ts.tv_nsec) + ".log";
  ::mkdir("logs", 0777);  // an existing folder, or any failure, is for open to judge
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) panicExit("open " + path + ": " + errnoText(errno));
  setLogOutputs({STDOUT_FILENO, fd});
}

}  // namespace tessaly
