// Elapsed times as text: the largest fitting unit, exact to the nanosecond.
#include "server/duration_text.h"

namespace tessaly {
namespace {

// Appends `whole`.`frac`, `frac` having `digits` places, with its
// trailing zeros (and a bare point) dropped.
void appendFixed(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
  out += std::to_string(whole);
  std::string decimals(digits, '0');
  for (int i = digits - 1; i >= 0; --i, frac /= 10) {
    decimals[i] = static_cast<char>('0' + frac % 10);
  }
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  if (!decimals.empty()) out += "." + decimals;
}

}  // namespace

std::string durationText(std::int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string out = nanos < 0 ? "-" : "";
  // Unsigned magnitude so that the most negative value still negates.
  std::uint64_t n = static_cast<std::uint64_t>(nanos);
  if (nanos < 0) n = 0 - n;
  if (n < 1'000) {
    out += std::to_string(n) + "ns";
  } else if (n < 1'000'000) {
    appendFixed(out, n / 1'000, n % 1'000, 3);
    out += "\u00b5s";
  } else if (n < 1'000'000'000) {
    appendFixed(out, n / 1'000'000, n % 1'000'000, 6);
    out += "ms";
  } else {
    std::uint64_t secs = n / 1'000'000'000;
    std::uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    appendFixed(out, secs % 60, n % 1'000'000'000, 9);
    out += "s";
  }
  return out;
}

}  // namespace tessaly
