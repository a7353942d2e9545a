// Reading addresses and ranges, and walking X-Forwarded-For back to the first untrusted hop.
#include "http/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tessaly {
namespace {

constexpr std::string_view kUnknownBehind = "unknown@";

// Turns address text into one 16-byte form and uses it to decide which client a request belongs
// to. IPv4 sits behind the mapped prefix below, so one bit comparison serves both families.
// TrustedProxies::parse fills a list of ranges, trusts scans it, and clientAddress walks from the
// peer back through the X-Forwarded-For entries for as long as trusts accepts the hop. clientGroup
// parses address text again to make the key that clients are counted by.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// inet_pton wants a terminated string; addresses are short.
std::optional<IpAddress> parseBare(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  if (::inet_pton(AF_INET, buf, a.bytes.data() + 12) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.v4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    return a;
  }
  return std::nullopt;
}

// Whether the first `prefix` bits of `a` and `b` agree.
bool samePrefix(const IpAddress& a, const IpAddress& b, int prefix) {
  int whole = prefix / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
  int rest = prefix % 8;
  // Returning here also keeps a prefix of 128, where whole is 16, from reading past the array.
  if (rest == 0) return true;
  // Keeps the high bits of the next byte: prefix 100 gives whole 12, rest 4 and mask 0xf0.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && allDigits(after.substr(1)))) {
      return std::nullopt;
    }
    std::optional<IpAddress> a = parseBare(text.substr(1, close - 1));
    // Brackets hold an IPv6 address, never a dotted one.
    if (!a || text.substr(1, close - 1).find(':') == std::string_view::npos) return std::nullopt;
    return a;
  }
  // One colon: an IPv4 address and a port. More: an IPv6 address.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (!allDigits(text.substr(colon + 1))) return std::nullopt;
    std::optional<IpAddress> a = parseBare(text.substr(0, colon));
    if (!a || !a->v4) return std::nullopt;
    return a;
  }
  return parseBare(text);
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return std::string("[") + buf + "]";
}

std::string clientGroup(std::string_view address) {
  std::optional<IpAddress> a = IpAddress::parse(address);
  if (!a) return std::string(address);
  if (a->v4) return a->text();
  // The first 8 bytes are the network: [2001:db8:1:2:3:4:5:6] becomes [2001:db8:1:2::]/64.
  std::fill(a->bytes.begin() + 8, a->bytes.end(), std::uint8_t{0});
  return a->text() + "/64";
}

std::string networkGroup(std::string_view address) {
  std::optional<IpAddress> a = IpAddress::parse(address);
  if (!a) return std::string(address);
  // The mapped form of IPv4 holds the address in the last four bytes.
  const std::size_t kept = a->v4 ? 15 : 6;
  std::fill(a->bytes.begin() + static_cast<std::ptrdiff_t>(kept), a->bytes.end(), std::uint8_t{0});
  return a->text() + (a->v4 ? "/24" : "/48");
}

Error TrustedProxies::parse(std::string_view list, TrustedProxies& out) {
  out.ranges_.clear();
  // Only a wholly blank list may be empty; a blank entry before or after a comma fails in
  // parseBare below.
  if (trimmed(list).empty()) return {};
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = trimmed(list.substr(0, comma));
    Range r;
    size_t slash = entry.find('/');
    // parseBare takes neither brackets nor a port, so both are refused here. Without a slash,
    // substr yields the whole entry.
    std::optional<IpAddress> a = parseBare(entry.substr(0, slash));
    if (!a) return Error::Of("\"" + std::string(entry) + "\" is not an address or a range");
    r.network = *a;
    r.prefix = 128;
    if (slash != std::string_view::npos) {
      std::string_view bits = entry.substr(slash + 1);
      int n = -1;
      int most = a->v4 ? 32 : 128;
      // Digits are checked first, so n cannot be negative, and three of them cannot overflow it.
      if (!allDigits(bits) || bits.size() > 3 ||
          std::from_chars(bits.data(), bits.data() + bits.size(), n).ec != std::errc() ||
          n > most) {
        return Error::Of("\"" + std::string(entry) + "\" has no prefix length from 0 to " +
                         std::to_string(most));
      }
      r.prefix = a->v4 ? 96 + n : n;
    }
    out.ranges_.push_back(r);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return {};
}

bool TrustedProxies::trusts(const IpAddress& a) const {
  for (const Range& r : ranges_) {
    if (samePrefix(a, r.network, r.prefix)) return true;
  }
  return false;
}

std::string clientAddress(const TrustedProxies& proxies, std::string_view peer,
                          const Headers& headers) {
  if (proxies.empty()) return std::string(peer);
  std::optional<IpAddress> hop = IpAddress::parse(peer);
  if (!hop || !proxies.trusts(*hop)) return std::string(peer);
  // The entries of every field in order, as one list.
  std::vector<std::string_view> entries;
  for (const Headers::Field& f : headers.fields()) {
    if (!headerNameEqual(f.first, "X-Forwarded-For")) continue;
    std::string_view rest = f.second;
    while (true) {
      size_t comma = rest.find(',');
      entries.push_back(trimmed(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::optional<IpAddress> a = IpAddress::parse(*it);
    // Whoever is behind the trusted hop that wrote it is unknown. Counting
    // them as the hop itself would let any one of them spend the budget of
    // everyone the hop stands for; keyed by the hop alone, and not by the
    // text, they share one budget of their own and cannot make themselves
    // fresh ones.
    if (!a) return std::string(kUnknownBehind) + hop->text();
    hop = a;
    if (!proxies.trusts(*a)) break;
  }
  return hop->text();
}

}  // namespace tessaly
