// Boost's assertions in the harnesses that use Boost: each failure ends the run, but one.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

// Beast 1.81's chunk parser asserts that a buffer resumed after the last
// chunk's line holds at least 5 bytes, which a read boundary inside the
// final "0\r\n\r\n" breaks although the code after it copes (it asks for
// more bytes, as release builds do with the assertion compiled out). That
// one is let through; any other stops the run.
void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  const char* base = std::strrchr(file, '/');
  if (std::strcmp(expr, "n >= 5") == 0 && base != nullptr &&
      std::strcmp(base, "/basic_parser.ipp") == 0) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: assertion \"%s\" failed\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: assertion \"%s\" failed: %s\n", file, line, function, expr,
               msg);
  std::abort();
}

}  // namespace boost
