// The error sink and the errno texts used in error values.
#include "base/error.h"

#include <cstring>

#include "base/ascii.h"
#include "base/log.h"

namespace tessaly {

std::string errnoText(int err) {
  char buf[256];
  // strerror_r in its GNU form may return a static string instead of buf.
  return lowerFirst(strerror_r(err, buf, sizeof buf));
}

void check(const Error& err) {
  if (err) logPrint(err.text());
}

}  // namespace tessaly
