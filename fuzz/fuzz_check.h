// What every harness uses: a failed property ends the run as a crash libFuzzer records.
#ifndef TESSALY_FUZZ_FUZZ_CHECK_H_
#define TESSALY_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tessaly::fuzz {

// Prints what broke and aborts, so that libFuzzer saves the input.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void require(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

// True when `s` holds no CR, LF or NUL, which would end or split a header line.
inline bool fitsOneHeaderLine(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace tessaly::fuzz

#endif  // TESSALY_FUZZ_FUZZ_CHECK_H_
