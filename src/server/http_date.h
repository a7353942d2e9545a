// The date form that HTTP headers carry.
#ifndef TESSALY_SERVER_HTTP_DATE_H_
#define TESSALY_SERVER_HTTP_DATE_H_

#include <chrono>
#include <string>

namespace tessaly {

// `t` in IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (UTC,
// English names whatever the locale).
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace tessaly

#endif  // TESSALY_SERVER_HTTP_DATE_H_
