// Which address a request comes from: the peer's, or the one a trusted proxy forwarded.
#ifndef TESSALY_HTTP_CLIENT_ADDRESS_H_
#define TESSALY_HTTP_CLIENT_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/headers.h"

namespace tessaly {

// An IPv4 or IPv6 address; IPv4 is held as its IPv4-mapped IPv6 form, so
// that ranges of either family compare the same way.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // "192.0.2.1", "2001:db8::1", "[2001:db8::1]", and with a port after
  // either ("192.0.2.1:443", "[2001:db8::1]:443"); an IPv4-mapped IPv6
  // address is read as the IPv4 address. Nothing for any other text.
  static std::optional<IpAddress> parse(std::string_view text);
  // "192.0.2.1" or "[2001:db8::1]": the form the server names connections by.
  std::string text() const;
};

// The text clients are counted by: an IPv4 address itself; for IPv6 its
// /64 network ("[2001:db8:1:2::]/64"), which one subscriber usually holds
// whole. `address` as IpAddress::text writes it; any other text unchanged.
std::string clientGroup(std::string_view address);

// The network a client group belongs to, as the network limits count it:
// for IPv4 its /24 ("192.0.2.0/24"); for IPv6 its /48
// ("[2001:db8:1::]/48"), the level above the /64 a client is counted by,
// which a site or a subscriber is usually handed whole. Any other text
// (such as "unknown@HOP") unchanged.
std::string networkGroup(std::string_view address);

// The proxies whose X-Forwarded-For is believed: addresses and CIDR ranges.
class TrustedProxies {
 public:
  // Reads a comma-separated list such as "127.0.0.1, 10.0.0.0/8, ::1,
  // fd00::/8"; blanks around entries are ignored, an empty list trusts
  // nothing. An error names the first entry that is not an address or a
  // range (prefix within the family's length).
  static Error parse(std::string_view list, TrustedProxies& out);

  bool empty() const { return ranges_.empty(); }
  bool trusts(const IpAddress& a) const;

 private:
  struct Range {
    IpAddress network;
    int prefix = 0;  // over the 128 bits of the mapped form
  };
  std::vector<Range> ranges_;
};

// The address a request comes from, in IpAddress::text form. A connection
// from an address `proxies` does not trust is its own client; `peer` is
// returned unchanged. From a trusted proxy, the entries of every
// X-Forwarded-For field, in order, are read from the last one backwards,
// each hop's own address standing for whoever is behind it: the first
// entry no proxy on the list holds is the client. An entry that is not an
// address (empty ones included) ends the walk at the hop that wrote it
// (the trusted address seen last, HOP), and the client is then
// "unknown@HOP": one client for every request whose origin that hop did
// not name, apart from HOP's own. A field missing altogether makes the
// peer the client; when every entry is a trusted proxy, the first entry is.
std::string clientAddress(const TrustedProxies& proxies, std::string_view peer,
                          const Headers& headers);

}  // namespace tessaly

#endif  // TESSALY_HTTP_CLIENT_ADDRESS_H_
