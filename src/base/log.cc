// The process log: prefixed lines written whole to standard output, then the log file.
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

// One output of the log. Each is written on its own: a failing or full
// output never keeps a line from another.
struct Output {
  int fd = -1;       // as given
  int writeFd = -1;  // what is written to: a non-blocking opening of a pipe, else fd
  bool ownsWriteFd = false;
  bool socket = false;    // written with send, which can be told not to wait
  bool stuck = false;     // it has not taken lines for a while: no more waiting on it
  bool reported = false;  // its failure has been told to the other outputs
  std::string pending;    // the tail of a write it did not take yet
};

// Outputs for `fds`. A pipe is written through a non-blocking opening of
// its own, so that a reader that stops reading can be given up on without
// touching the descriptor others share; a socket is sent to without waiting.
std::vector<Output> makeOutputs(const std::vector<int>& fds) {
  std::vector<Output> outputs;
  for (int fd : fds) {
    Output o{.fd = fd, .writeFd = fd};
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      std::string path = "/proc/self/fd/" + std::to_string(fd);
      int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (own >= 0) {
        o.writeFd = own;
        o.ownsWriteFd = true;
      }
    }
    o.socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    outputs.push_back(std::move(o));
  }
  return outputs;
}

void closeOutputs(std::vector<Output>& outputs) {
  for (Output& o : outputs) {
    if (o.ownsWriteFd) ::close(o.writeFd);
  }
  outputs.clear();
}

// The queue in front of the outputs. Lock order: writeMu, then queueMu.
struct LogState {
  Mutex writeMu ACQUIRED_BEFORE(queueMu);  // one writer at a time, in queue order
  std::vector<Output> outputs GUARDED_BY(writeMu) = makeOutputs({STDOUT_FILENO});
  std::string filePath GUARDED_BY(writeMu);  // the log file's path, once savelog opened it
  int fileFd GUARDED_BY(writeMu) = -1;       // its descriptor among the outputs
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

// How long a write waits for an output that does not take lines before
// that output counts as stuck, and how much of its text is then kept for
// when it takes lines again.
constexpr int kStuckWaitMs = 100;
constexpr std::size_t kMaxPendingBytes = 1 << 20;

ssize_t writeOnce(const Output& o, const char* data, std::size_t size) {
  if (o.socket) return ::send(o.writeFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  return ::write(o.writeFd, data, size);
}

// Writes what `o` still holds and then `text`. An output that takes
// nothing for kStuckWaitMs is stuck: later writes try it once without
// waiting, and lines beyond kMaxPendingBytes are dropped for it, whole.
// Returns 0, the errno of a failed write (the text is then lost for this
// output), or EAGAIN when lines were dropped.
int writeOutput(Output& o, std::string_view text) {
  o.pending.append(text);
  std::size_t done = 0;
  int err = 0;
  while (done < o.pending.size()) {
    ssize_t n = writeOnce(o, o.pending.data() + done, o.pending.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
    if (!o.stuck) {
      pollfd ready{.fd = o.writeFd, .events = POLLOUT, .revents = 0};
      if (::poll(&ready, 1, kStuckWaitMs) > 0) continue;
      o.stuck = true;
    }
    break;
  }
  o.pending.erase(0, done);
  if (err != 0) {
    o.pending.clear();
    return err;
  }
  if (o.pending.empty()) {
    o.stuck = false;
    return 0;
  }
  if (o.pending.size() <= kMaxPendingBytes) return 0;
  // The line it has begun stays whole; the rest goes.
  std::size_t firstEnd = o.pending.find('\n');
  if (firstEnd != std::string::npos) o.pending.erase(firstEnd + 1);
  return EAGAIN;
}

std::string outputName(const Output& o) {
  return o.fd == STDOUT_FILENO ? "standard output" : "the log file";
}

// Writes `lines` in order, each output's share in one call and each output
// on its own. The first failure of an output since it last took everything
// is told, as one log line, to the others.
void writeLines(std::vector<Output>& outputs, const std::vector<QueuedLine>& lines) {
  std::string all, logOnly, stdoutOnly;
  bool stdoutIsOutput = false;
  for (const Output& o : outputs) stdoutIsOutput = stdoutIsOutput || o.fd == STDOUT_FILENO;
  for (const QueuedLine& line : lines) {
    if (line.stdoutOnly) {
      (stdoutIsOutput ? all : stdoutOnly).append(line.text);
    } else {
      all.append(line.text);
      logOnly.append(line.text);
    }
  }
  if (!stdoutOnly.empty()) writeAll(STDOUT_FILENO, stdoutOnly);
  std::vector<std::pair<const Output*, std::string>> reports;  // the failed output, the line
  for (Output& o : outputs) {
    std::string_view text = o.fd == STDOUT_FILENO ? all : logOnly;
    if (text.empty() && o.pending.empty()) continue;
    int err = writeOutput(o, text);
    if (err == 0) {
      if (o.pending.empty()) o.reported = false;
      continue;
    }
    if (o.reported) continue;
    o.reported = true;
    reports.emplace_back(
        &o, formatLine("log: " + outputName(o) +
                       (err == EAGAIN
                            ? " does not take lines: the lines it has no room for are dropped there"
                            : " failed: " + errnoText(err) + "; its lines are lost there")));
  }
  for (const auto& [failed, line] : reports) {
    for (Output& o : outputs) {
      if (&o != failed) writeOutput(o, line);
    }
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
  closeOutputs(s.outputs);
  s.outputs = makeOutputs(fds);
  // Outputs given here are not savelog's file: nothing to reopen.
  s.filePath.clear();
  s.fileFd = -1;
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
  LogState& s = state();
  MutexLock lock(s.writeMu);
  s.filePath = path;
  s.fileFd = fd;
}

Error reopenLogFile(bool& reopened) {
  reopened = false;
  LogState& s = state();
  MutexLock lock(s.writeMu);
  if (s.fileFd < 0) return Error();
  // What is queued belongs to the file it was logged while.
  std::vector<QueuedLine> batch;
  drainQueue(s, batch);
  struct stat atPath, written;
  if (::stat(s.filePath.c_str(), &atPath) == 0 && ::fstat(s.fileFd, &written) == 0 &&
      atPath.st_dev == written.st_dev && atPath.st_ino == written.st_ino) {
    return Error();
  }
  int fd = ::open(s.filePath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Of("process log: open " + s.filePath + ": " + errnoText(errno));
  for (Output& o : s.outputs) {
    if (o.fd != s.fileFd) continue;
    // A tail the old file did not take yet goes to the new one.
    std::string pending = std::move(o.pending);
    if (o.ownsWriteFd) ::close(o.writeFd);
    o = std::move(makeOutputs({fd}).front());
    o.pending = std::move(pending);
  }
  ::close(s.fileFd);
  s.fileFd = fd;
  reopened = true;
  return Error();
}

}  // namespace tessaly
