// The text form of an elapsed time used by the request log and the server's diagnostics.
#ifndef TESSALY_SERVER_DURATION_TEXT_H_
#define TESSALY_SERVER_DURATION_TEXT_H_

#include <cstdint>
#include <string>

namespace tessaly {

// "0s", "850ns", "1.5µs", "1.234567ms", "2s", "1m1.5s", "1h0m0s", exact to
// the nanosecond with trailing zeros dropped; negative values get a "-".
std::string durationText(std::int64_t nanos);

}  // namespace tessaly

#endif  // TESSALY_SERVER_DURATION_TEXT_H_
