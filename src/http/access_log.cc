// The access log: combined-format lines with the duration, written to a file logrotate can rotate.
#include "http/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "server/status_watcher.h"

namespace tessaly {
namespace {

// `text` with the bytes that would break a quoted field or the line as \xHH.
void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    // `c` is unsigned, so bytes from 0x80 up compare as large and are escaped too. A double quote
    // becomes \x22 and a line feed \x0A.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void appendField(std::string& out, std::string_view text) {
  appendQuoted(out, text.empty() ? "-" : text);
}

}  // namespace

std::string accessLine(const AccessEntry& e) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Seconds east of UTC. The sign is split off first, since division would carry a minus into both
  // hours and minutes: -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, written -0330.
  long off = e.time.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char time[64];
  std::snprintf(time, sizeof time, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", e.time.tm_mday,
                kMonths[e.time.tm_mon % 12], e.time.tm_year + 1900, e.time.tm_hour, e.time.tm_min,
                e.time.tm_sec, sign, off / 3600, off % 3600 / 60);
  std::string line = e.client.empty() ? "-" : e.client;
  line += " - - ";
  line += time;
  line += ' ';
  // The three parts are joined before quoting, so a quote or control byte in the method or target
  // cannot end the field early.
  appendQuoted(line, e.method + " " + e.target + (e.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));
  line += ' ' + std::to_string(e.status) + ' ';
  line += e.bodyBytes == 0 ? "-" : std::to_string(e.bodyBytes);
  line += ' ';
  appendField(line, e.referer);
  line += ' ';
  appendField(line, e.userAgent);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " %.6f", std::chrono::duration<double>(e.elapsed).count());
  line += seconds;
  if (e.site) {
    line += ' ';
    appendField(line, *e.site);
  }
  return line;
}

Error AccessLog::open(const std::string& path) {
  {
    // The lock covers only the assignment, because reopen() takes mu_ itself. The path stays set
    // even if opening fails, so a later reopen() tries it again.
    MutexLock lock(mu_);
    path_ = path;
  }
  return reopen();
}

Error AccessLog::reopen() {
  MutexLock lock(mu_);
  // O_CREAT makes the new file once the old one was renamed away. On failure fd_ is not touched,
  // so lines keep going to the file already open.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Error::Of("access log: open " + path_ + ": " + errnoText(errno));
  fd_ = adoptFd(fd);
  // A fresh file starts with a clean record, so its first failed write is reported again.
  failing_ = false;
  return Error();
}

void AccessLog::write(std::string_view line) {
  // Line and line feed share one buffer, so a single write normally carries both.
  std::string out(line);
  out.push_back('\n');
  MutexLock lock(mu_);
  // Until an open has succeeded, lines are dropped without a message.
  if (!fd_) return;
  std::string_view rest = out;
  while (!rest.empty()) {
    // A write may take only part of the buffer; the loop sends the rest while still holding mu_,
    // so no other thread's line lands in between.
    ssize_t n = ::write(fd_.get().value(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!failing_) logPrint("access log: write " + path_ + ": " + errnoText(errno));
      failing_ = true;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  failing_ = false;
}

Handler accessLogged(Handler inner, AccessLog& log, ClientOf client, bool siteField) {
  return [inner = std::move(inner), &log, client = std::move(client), siteField](ResponseWriter& w,
                                                                                 Request& r) {
    // Taken first: the line shows the request as received even if a handler edits it.
    AccessEntry e{
        .client = client(r), .method = r.method, .target = r.target, .version = r.version};
    if (const std::string* v = r.headers.get("Referer")) e.referer = *v;
    if (const std::string* v = r.headers.get("User-Agent")) e.userAgent = *v;
    time_t now = ::time(nullptr);
    localtime_r(&now, &e.time);
    // `inner` writes through this wrapper instead of `w`, which is how the status and body size
    // are known afterwards.
    StatusWatcher watched(w);
    // The steady clock measures the duration, so setting the system time during a request does not
    // distort it.
    auto start = std::chrono::steady_clock::now();
    inner(watched, r);
    e.elapsed = std::chrono::steady_clock::now() - start;
    e.status = watched.status();
    // A HEAD reply carries no body, whatever the handler wrote.
    e.bodyBytes = r.method == "HEAD" ? 0 : watched.bodyBytes();
    // Read after `inner` has run, unlike the fields above, so a tag set while handling the request
    // is included.
    if (siteField) e.site = r.logTag;
    log.write(accessLine(e));
  };
}

}  // namespace tessaly
