// Client addresses: reading addresses and trusted ranges, the X-Forwarded-For walk, /64 grouping.
#include "http/client_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

TEST(ClientAddress, ReadsAddressesWithOrWithoutPorts) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not an address
  };
  // Ports are dropped, IPv6 comes out in brackets, lower case and shortened, and an IPv4-mapped
  // address becomes plain IPv4, so one client cannot appear under several spellings. Brackets are
  // for IPv6 alone, and a colon after an IPv4 address must be followed by a port number.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"192.0.2.1:8080", "192.0.2.1"},
      {"2001:db8::1", "[2001:db8::1]"},
      {"[2001:DB8:0::1]", "[2001:db8::1]"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:1", "192.0.2.1"},
      {"", nullptr},
      {"unknown", nullptr},
      {"192.0.2.256", nullptr},
      {"192.0.2.1:", nullptr},
      {"192.0.2.1:x", nullptr},
      {"[192.0.2.1]", nullptr},
      {"[2001:db8::1", nullptr},
      {"[2001:db8::1]x", nullptr},
      {"_hidden", nullptr},
      {"192.0.2.1/24", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IpAddress> a = IpAddress::parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(a.has_value());
    } else {
      // Stops the test here on failure, since the next line dereferences the optional.
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->text(), c.want);
    }
  }
}

TEST(ClientAddress, ReadsTrustedListsAndRefusesWhatIsNoRange) {
  struct Case {
    const char* list;
    bool ok;
    std::vector<const char*> trusted, untrusted;
  };
  const Case cases[] = {
      {"", true, {}, {"127.0.0.1", "[::1]"}},
      {"  ", true, {}, {"127.0.0.1"}},
      {"127.0.0.1", true, {"127.0.0.1"}, {"127.0.0.2", "[::1]"}},
      {" 10.0.0.0/8 , ::1", true, {"10.255.0.1", "[::1]"}, {"11.0.0.1", "[::2]"}},
      {"192.168.1.128/25", true, {"192.168.1.200"}, {"192.168.1.127"}},
      {"0.0.0.0/0", true, {"203.0.113.9"}, {"[2001:db8::1]"}},
      {"fd00::/8", true, {"[fd12::1]"}, {"[fe80::1]", "10.0.0.1"}},
      {"2001:db8::/127", true, {"[2001:db8::1]"}, {"[2001:db8::2]"}},
      {"::/0", true, {"[2001:db8::1]", "10.0.0.1"}, {}},
      {"10.0.0.1,", false, {}, {}},
      {"10.0.0.0/33", false, {}, {}},
      {"::/129", false, {}, {}},
      {"10.0.0.0/", false, {}, {}},
      {"10.0.0.0/-1", false, {}, {}},
      {"proxy.example", false, {}, {}},
      {"10.0.0.1:80", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    TrustedProxies proxies;
    Error err = TrustedProxies::parse(c.list, proxies);
    // An Error is true when something went wrong, so !err means the list was accepted.
    ASSERT_EQ(!err, c.ok) << err.text();
    for (const char* a : c.trusted) EXPECT_TRUE(proxies.trusts(*IpAddress::parse(a))) << a;
    for (const char* a : c.untrusted) EXPECT_FALSE(proxies.trusts(*IpAddress::parse(a))) << a;
  }
}

TEST(ClientAddress, TakesTheLastUntrustedForwardedEntryFromATrustedPeerOnly) {
  TrustedProxies proxies;
  ASSERT_FALSE(TrustedProxies::parse("127.0.0.1, 10.0.0.0/8, ::1", proxies));
  TrustedProxies none;
  struct Case {
    const char* what;
    const TrustedProxies* proxies;
    const char* peer;
    // Each element becomes a header field of its own; commas inside one separate entries of the
    // same field.
    std::vector<const char*> forwarded;  // X-Forwarded-For fields in order
    const char* want;
  };
  const Case cases[] = {
      {"an untrusted peer's header is ignored",
       &proxies,
       "203.0.113.5",
       {"198.51.100.1"},
       "203.0.113.5"},
      {"no list trusts no one", &none, "127.0.0.1", {"198.51.100.1"}, "127.0.0.1"},
      {"a trusted peer without the header is the client", &proxies, "127.0.0.1", {}, "127.0.0.1"},
      {"one hop", &proxies, "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"a client's own forged entries before it are not believed",
       &proxies,
       "127.0.0.1",
       {"6.6.6.6, 198.51.100.1"},
       "198.51.100.1"},
      {"trusted hops are walked past",
       &proxies,
       "127.0.0.1",
       {"6.6.6.6, 198.51.100.1, 10.1.2.3, 10.0.0.9"},
       "198.51.100.1"},
      {"several fields are one list",
       &proxies,
       "[::1]",
       {"6.6.6.6", "198.51.100.1, 10.0.0.9"},
       "198.51.100.1"},
      {"blanks and ports",
       &proxies,
       "127.0.0.1",
       {" 198.51.100.1:5555 ,10.0.0.9 "},
       "198.51.100.1"},
      {"IPv6 entries", &proxies, "127.0.0.1", {"2001:db8::7, [::1]:80"}, "[2001:db8::7]"},
      {"every entry trusted: the first", &proxies, "127.0.0.1", {"10.0.0.7, 10.0.0.8"}, "10.0.0.7"},
      // What is behind a hop that names no address is not the hop itself,
      // nor anyone the text could name: one unknown client per hop.
      {"garbage stops at the hop that wrote it",
       &proxies,
       "127.0.0.1",
       {"198.51.100.1, unknown, 10.0.0.9"},
       "unknown@10.0.0.9"},
      {"garbage last stops at the peer",
       &proxies,
       "127.0.0.1",
       {"198.51.100.1, junk"},
       "unknown@127.0.0.1"},
      {"other garbage is the same unknown client",
       &proxies,
       "127.0.0.1",
       {"198.51.100.1, other junk"},
       "unknown@127.0.0.1"},
      {"garbage behind an IPv6 peer", &proxies, "[::1]", {"_hidden"}, "unknown@[::1]"},
      {"an empty entry stops the walk",
       &proxies,
       "127.0.0.1",
       {"198.51.100.1,,10.0.0.9"},
       "unknown@10.0.0.9"},
      {"an empty field", &proxies, "127.0.0.1", {""}, "unknown@127.0.0.1"},
      {"garbage an untrusted peer sends changes nothing",
       &proxies,
       "203.0.113.5",
       {"junk"},
       "203.0.113.5"},
      {"a mapped peer counts as IPv4",
       &proxies,
       "[::ffff:127.0.0.1]",
       {"198.51.100.1"},
       "198.51.100.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h;
    h.add("Host", "x");
    // The name is added in lower case on purpose: the lookup has to find the field whatever its
    // letter case.
    for (const char* f : c.forwarded) h.add("x-forwarded-for", f);
    EXPECT_EQ(clientAddress(*c.proxies, c.peer, h), c.want);
  }
}

TEST(ClientAddress, GroupsIPv6ByItsSlash64) {
  EXPECT_EQ(clientGroup("192.0.2.1"), "192.0.2.1");
  // The first four groups, 2001:db8:1:2, are the /64 and stay; the last four become zero. Both
  // addresses below therefore share one group, while 2001:db8:1:3 has another.
  EXPECT_EQ(clientGroup("[2001:db8:1:2:aaaa::1]"), "[2001:db8:1:2::]/64");
  EXPECT_EQ(clientGroup("[2001:db8:1:2:ffff:ffff:ffff:ffff]"), "[2001:db8:1:2::]/64");
  EXPECT_NE(clientGroup("[2001:db8:1:3::1]"), clientGroup("[2001:db8:1:2::1]"));
  // Text that is no address is its own group, so it can still serve as a key.
  EXPECT_EQ(clientGroup("not an address"), "not an address");
}

TEST(ClientAddress, NetworksAreIPv4Slash24AndIPv6Slash48) {
  struct Case {
    const char* address;
    const char* network;
  };
  // IPv4 loses its last byte and IPv6 keeps its first three groups, so 2001:db8:1:2 and
  // 2001:db8:1:ffff are two /64s of one network.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.0/24"},
      {"192.0.2.255", "192.0.2.0/24"},
      {"192.0.3.1", "192.0.3.0/24"},
      {"[::ffff:192.0.2.7]", "192.0.2.0/24"},  // the mapped form is its IPv4 address
      {"[2001:db8:1:2:aaaa::1]", "[2001:db8:1::]/48"},
      {"[2001:db8:1:ffff::1]", "[2001:db8:1::]/48"},  // another /64 of the same /48
      {"[2001:db8:2::1]", "[2001:db8:2::]/48"},
      {"unknown@127.0.0.1", "unknown@127.0.0.1"},  // the clients a proxy did not name
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(networkGroup(c.address), c.network);
  }
}

}  // namespace
}  // namespace tessaly
