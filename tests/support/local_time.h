// Broken-down local times for tests of the texts made from them.
#ifndef TESSALY_TESTS_SUPPORT_LOCAL_TIME_H_
#define TESSALY_TESTS_SUPPORT_LOCAL_TIME_H_

#include <ctime>

namespace tessaly::testing {

// The local time `year`-`mon`-`day` `h`:`m`:`s` in a zone `gmtoff` seconds
// ahead of UTC whose abbreviation is `zone` (which may be null).
inline std::tm makeTm(int year, int mon, int day, int h, int m, int s, long gmtoff,
                      const char* zone) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_gmtoff = gmtoff;
  t.tm_zone = zone;
  return t;
}

}  // namespace tessaly::testing

#endif  // TESSALY_TESTS_SUPPORT_LOCAL_TIME_H_
