// Form bodies as verify libraries post them, and the page host taken from Origin and Referer.
#include "http/form_body.h"

#include <array>

#include <gtest/gtest.h>

#include "http/page_host.h"

namespace tessaly {
namespace {

// Both strings start empty, so a field the body lacks is expected to stay empty. In the first case
// the plus sign becomes a blank and the escapes become their bytes: "a+b%26c%2b" reads as "a
// b&c+", and the decoded & no longer ends the pair.
TEST(FormBody, FieldsAreDecodedByNameFirstPairWinningAndBrokenEscapesRefused) {
  struct Case {
    const char* body;
    bool fails;
    // A std::string and not a C string, because "%00end" decodes to four bytes of which the first
    // is NUL.
    std::string secret;
    std::string response;
  };
  const Case cases[] = {
      {"secret=a+b%26c%2b&response=x", false, "a b&c+", "x"},
      {"response=x&secret=s&secret=t", false, "s", "x"},
      {"se%63ret=s&other=1&&response", false, "s", ""},
      {"", false, "", ""},
      {"secret=%4", true, "", ""},
      {"secret=%zz", true, "", ""},
      {"%=1&secret=s", true, "", ""},
      {"secret=%00end", false, std::string("\0end", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string secret, response;
    const std::array fields{FormField{.key = "secret", .text = &secret},
                            FormField{.key = "response", .text = &response}};
    const Error err = readFormBody(c.body, fields);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    // After an error the two strings are not compared.
    if (c.fails) continue;
    EXPECT_EQ(secret, c.secret);
    EXPECT_EQ(response, c.response);
  }
}

// Origin wins over Referer, and an Origin of null falls through to Referer. The first case gives
// shop.example: letters lowered, port 8443 dropped.
TEST(PageHost, TheHostOfOriginOrElseRefererWithoutPortOrUserAndNothingDoubtful) {
  struct Case {
    const char* origin;
    const char* referer;
    const char* host;
  };
  const Case cases[] = {
      {"https://Shop.Example:8443", nullptr, "shop.example"},
      {"null", "https://shop.example/cart?a=b#c", "shop.example"},
      {nullptr, "http://user:pw@shop.example:80/", "shop.example"},
      {nullptr, "http://[::1]:8080/x", "[::1]"},
      {"https://a.example", "https://b.example/", "a.example"},
      {nullptr, "shop.example/cart", ""},
      {nullptr, "https:///cart", ""},
      {nullptr, "https://shop\".example/", ""},
      {nullptr, "https://[::1/", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin ? c.origin : "-") + " " + (c.referer ? c.referer : "-"));
    Headers h;
    // A null pointer leaves the header out, which is not the same input as an empty value.
    if (c.origin != nullptr) h.add("Origin", c.origin);
    if (c.referer != nullptr) h.add("Referer", c.referer);
    EXPECT_EQ(pageHost(h), c.host);
  }
  // A DNS name has at most 253 characters, so 254 is the first length refused.
  EXPECT_EQ(urlHost("https://" + std::string(254, 'a') + "/"), "") << "longer than DNS allows";
}

}  // namespace
}  // namespace tessaly
