// IMF-fixdate formatting for the "Date" header.
#include "server/http_date.h"

#include <cstdio>
#include <ctime>

namespace tessaly {

std::string httpDate(std::chrono::system_clock::time_point t) {
  // Every reply carries the date: each thread formats a given second once.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs == cachedSecond) return cachedText;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  cachedSecond = secs;
  cachedText = buf;
  return cachedText;
}

}  // namespace tessaly
