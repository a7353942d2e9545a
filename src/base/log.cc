// The process log: prefixed lines written whole to standard output, then the log file.
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace tessaly {
namespace {

// A line waiting for the background writer; `stdoutOnly` marks a line that
// goes to standard output alone.
struct QueuedLine {
  std::string text;
  bool stdoutOnly = false;
};

// The queue in front of the outputs. Lock order: writeMu, then queueMu.
struct LogState {
  Mutex writeMu ACQUIRED_BEFORE(queueMu);  // one writer at a time, in queue order
  std::vector<int> outputs GUARDED_BY(writeMu){STDOUT_FILENO};
  Mutex queueMu;
  std::condition_variable wake;  // the writer waits on it when idle
  std::vector<QueuedLine> queue GUARDED_BY(queueMu);
  std::size_t queuedBytes GUARDED_BY(queueMu) = 0;
  bool background GUARDED_BY(queueMu) = false;
  bool writerIdle GUARDED_BY(queueMu) = false;
  bool stopping GUARDED_BY(queueMu) = false;
  std::thread writer GUARDED_BY(queueMu);
};

LogState& state() {
  static LogState s;
  return s;
}

// Beyond this much waiting text a caller writes its line itself: an output
// that does not take text slows the callers down instead of filling memory.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// How long the writer lets lines gather between batches while lines keep
// coming: a busy server writes many lines with one call per output.
constexpr auto kGatherTime = std::chrono::microseconds(200);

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

// Writes `lines` in order, each output's share in one call; when a write
// fails the later outputs are skipped. Needs writeMu.
void writeLines(const std::vector<int>& outputs, const std::vector<QueuedLine>& lines) {
  std::string all, logOnly, stdoutOnly;
  bool stdoutIsOutput = false;
  for (int fd : outputs) stdoutIsOutput = stdoutIsOutput || fd == STDOUT_FILENO;
  for (const QueuedLine& line : lines) {
    if (line.stdoutOnly) {
      (stdoutIsOutput ? all : stdoutOnly).append(line.text);
    } else {
      all.append(line.text);
      logOnly.append(line.text);
    }
  }
  if (!stdoutOnly.empty()) writeAll(STDOUT_FILENO, stdoutOnly);
  if (logOnly.empty() && !stdoutIsOutput) return;
  for (int fd : outputs) {
    std::string_view text = fd == STDOUT_FILENO ? all : logOnly;
    if (text.empty()) continue;
    if (!writeAll(fd, text)) break;
  }
}

// Takes what is queued and writes it.
void drainQueue(LogState& s, std::vector<QueuedLine>& batch) REQUIRES(s.writeMu)
    EXCLUDES(s.queueMu) {
  {
    MutexLock lock(s.queueMu);
    batch.swap(s.queue);
    s.queuedBytes = 0;
  }
  if (!batch.empty()) writeLines(s.outputs, batch);
  batch.clear();
}

void runWriter(LogState& s) {
  std::vector<QueuedLine> batch;
  for (;;) {
    {
      MutexLock lock(s.queueMu);
      if (s.queue.empty()) {
        if (s.stopping) return;
        s.writerIdle = true;
        while (s.queue.empty() && !s.stopping) lock.wait(s.wake);
        s.writerIdle = false;
        continue;
      }
    }
    {
      MutexLock lock(s.writeMu);
      drainQueue(s, batch);
    }
    std::this_thread::sleep_for(kGatherTime);
  }
}

// Writes `line` now, after whatever is queued, on the calling thread.
void writeNow(LogState& s, QueuedLine line) {
  MutexLock lock(s.writeMu);
  std::vector<QueuedLine> lines;
  {
    MutexLock queueLock(s.queueMu);
    lines.swap(s.queue);
    s.queuedBytes = 0;
  }
  lines.push_back(std::move(line));
  writeLines(s.outputs, lines);
}

void emit(QueuedLine line) {
  LogState& s = state();
  {
    MutexLock lock(s.queueMu);
    if (s.background && s.queuedBytes + line.text.size() <= kMaxQueuedBytes) {
      s.queuedBytes += line.text.size();
      s.queue.push_back(std::move(line));
      // Only an idle writer needs waking: a busy one comes back for more.
      bool wakeWriter = s.writerIdle;
      s.writerIdle = false;
      lock.unlock();
      if (wakeWriter) s.wake.notify_one();
      return;
    }
  }
  writeNow(s, std::move(line));
}

// Writes what is queued; the background writer, if any, keeps running.
void flushQueue() {
  LogState& s = state();
  MutexLock lock(s.writeMu);
  std::vector<QueuedLine> batch;
  drainQueue(s, batch);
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

void logPrint(std::string_view msg) { emit(QueuedLine{formatLine(msg)}); }

void logFatal(std::string_view msg) {
  writeNow(state(), QueuedLine{formatLine(msg)});
  std::_Exit(1);
}

void panicExit(std::string_view text) {
  flushQueue();
  std::string line = "panic: ";
  line.append(text);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  std::_Exit(2);
}

void stdoutLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  emit(QueuedLine{std::move(out), true});
}

void setLogOutputs(std::vector<int> fds) {
  LogState& s = state();
  MutexLock lock(s.writeMu);
  std::vector<QueuedLine> batch;
  drainQueue(s, batch);
  s.outputs = std::move(fds);
}

void startBackgroundLogWriter() {
  LogState& s = state();
  MutexLock lock(s.queueMu);
  if (s.background) return;
  s.background = true;
  s.stopping = false;
  s.writer = std::thread([&s] { runWriter(s); });
}

void stopBackgroundLogWriter() {
  LogState& s = state();
  std::thread writer;
  {
    MutexLock lock(s.queueMu);
    if (!s.background) return;
    s.background = false;
    s.stopping = true;
    writer = std::move(s.writer);
  }
  s.wake.notify_one();
  writer.join();
  flushQueue();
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
