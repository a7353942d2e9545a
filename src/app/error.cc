// The error sink and the errno texts used in error values.
#include "app/error.h"

#include <cctype>
#include <cstring>

#include "app/log.h"

namespace tessaly {

std::string errnoText(int err) {
  char buf[256];
  // strerror_r in its GNU form may return a static string instead of buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void check(const Error& err) {
  if (err) logPrint(err.text());
}

}  // namespace tessaly
