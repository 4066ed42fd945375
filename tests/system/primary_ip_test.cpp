/*
 * Checks which address SelectPrimaryIp picks from made-up interface lists. Small builders turn
 * bytes into addresses, and one table pairs each list with the expected text or with the expected
 * error.
 */
#include <gtest/gtest.h>

#include "lib/system/system.h"

namespace dz::system {
namespace {

// Pass false for `has_prefix` to get an address that must be passed over.
NetAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool has_prefix = true) {
  return {{a, b, c, d}, has_prefix};
}
NetAddress V6(std::vector<uint8_t> bytes) { return {std::move(bytes), true}; }
NetAddress Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}
// A link-local IPv6 address, here to be passed over in favour of IPv4.
const NetAddress kFe80 = V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0, 0xff, 0xfe, 0, 0, 1});
const NetAddress kLoop6 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(SelectPrimaryIp, FirstUsableIpv4InInterfaceOrder) {
  struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    const char* want;  // nullptr: "No valid net address"
  } cases[] = {
      {"loopback and down interfaces are passed over",
       {{"lo", true, std::vector{V4(127, 0, 0, 1), kLoop6}},
        {"eth0", false, std::vector{V4(10, 0, 0, 5)}},
        {"eth1", true, std::vector{kFe80, V4(192, 168, 1, 20), V4(192, 168, 1, 21)}},
        {"eth2", true, std::vector{V4(172, 16, 0, 1)}}},
       "192.168.1.20"},
      {"an IPv4-mapped address counts as IPv4",
       {{"eth0", true, std::vector{kFe80, Mapped(10, 1, 2, 3)}}},
       "10.1.2.3"},
      {"an address without a prefix is not an interface address",
       {{"eth0", true, std::vector{V4(10, 0, 0, 1, false), V4(10, 0, 0, 2)}}},
       "10.0.0.2"},
      {"an interface whose addresses cannot be listed is skipped",
       {{"eth0", true, Fail(Error("boom"))}, {"eth1", true, std::vector{V4(10, 9, 8, 7)}}},
       "10.9.8.7"},
      {"only loopback and IPv6",
       {{"lo", true, std::vector{V4(127, 0, 0, 1), kLoop6}}, {"eth0", true, std::vector{kFe80}}},
       nullptr},
      {"no interfaces", {}, nullptr},
  };
  for (const Case& c : cases) {
    auto ip = SelectPrimaryIp(c.interfaces);
    if (c.want) {
      // ASSERT stops the test here, since the next line dereferences the result.
      ASSERT_TRUE(ip) << c.name;
      EXPECT_EQ(*ip, c.want) << c.name;
    } else {
      ASSERT_FALSE(ip) << c.name;
      EXPECT_EQ(ip.error().message(), "No valid net address") << c.name;
    }
  }
}

}  // namespace
}  // namespace dz::system
