#include "oauth/address_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisk::oauth {
namespace {

namespace ip = boost::asio::ip;

ip::address addr(const char* text) { return ip::make_address(text); }

struct AddressCase {
  const char* address;
  bool isPublic;
  const char* why;
};

TEST(AddressRules, RangesOnAndOffThePublicInternet) {
  const AddressCase cases[] = {
      {"93.184.216.34", true, "public IPv4"},
      {"8.8.8.8", true, "public IPv4"},
      {"2606:4700::6810:84e5", true, "global unicast IPv6"},
      {"127.0.0.1", false, "loopback"},
      {"127.255.255.254", false, "loopback, top of the /8"},
      {"0.0.0.0", false, "unspecified"},
      {"10.1.2.3", false, "private 10/8"},
      {"172.16.0.1", false, "private 172.16/12, bottom"},
      {"172.31.255.255", false, "private 172.16/12, top"},
      {"172.32.0.1", true, "just past 172.16/12"},
      {"192.168.1.1", false, "private 192.168/16"},
      {"169.254.169.254", false, "link-local (cloud metadata)"},
      {"100.64.0.1", false, "CGNAT, bottom"},
      {"100.127.255.255", false, "CGNAT, top"},
      {"100.128.0.1", true, "just past CGNAT"},
      {"224.0.0.251", false, "multicast"},
      {"239.255.255.250", false, "multicast"},
      {"240.0.0.1", false, "reserved"},
      {"255.255.255.255", false, "broadcast"},
      {"192.0.2.10", false, "documentation"},
      {"198.18.0.1", false, "benchmarking"},
      {"::", false, "IPv6 unspecified"},
      {"::1", false, "IPv6 loopback"},
      {"fe80::1", false, "IPv6 link-local"},
      {"febf::1", false, "IPv6 link-local, top"},
      {"fc00::1", false, "unique-local fc00::/7"},
      {"fd12:3456::1", false, "unique-local fd"},
      {"ff02::1", false, "IPv6 multicast"},
      {"2001:db8::1", false, "IPv6 documentation"},
      {"::ffff:127.0.0.1", false, "IPv4-mapped loopback"},
      {"::ffff:10.0.0.1", false, "IPv4-mapped private"},
      {"::ffff:93.184.216.34", true, "IPv4-mapped public"},
      {"::127.0.0.1", false, "IPv4-compatible"},
      {"64:ff9b::a00:1", false, "NAT64 of 10.0.0.1"},
      {"64:ff9b::5db8:d822", true, "NAT64 of a public address"},
      {"2002:7f00:1::", false, "6to4 of 127.0.0.1"},
      {"2002:c0a8:101::1", false, "6to4 of 192.168.1.1"},
      {"2001:0:4136:e378::1", false, "Teredo"},
      {"4000::1", false, "outside global unicast"},
  };
  for (const auto& c : cases) EXPECT_EQ(isPublicAddress(addr(c.address)), c.isPublic) << c.address << " (" << c.why << ")";
}

TEST(AddressRules, TheTestSettingAdmitsLoopbackButNoOtherRefusedRange) {
  FetchPolicy closed;
  FetchPolicy test{.admitLoopback = true, .anyPort = true};
  for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(refuseAddress(addr(a), closed).has_value()) << a;
    EXPECT_FALSE(refuseAddress(addr(a), test).has_value()) << a;
  }
  for (const char* a : {"10.0.0.1", "169.254.169.254", "fd00::1", "100.64.0.1", "0.0.0.0", "::"})
    EXPECT_TRUE(refuseAddress(addr(a), test).has_value()) << a;
}

TEST(AddressRules, OnlyPort443UnlessTheSettingAllowsAny) {
  FetchPolicy closed;
  EXPECT_FALSE(refusePort(443, closed));
  for (std::uint16_t p : {80, 8443, 22, 6379}) EXPECT_TRUE(refusePort(p, closed)) << p;
  EXPECT_FALSE(refusePort(8443, FetchPolicy{.anyPort = true}));
}

TEST(AddressRules, ANameIsRefusedWhenAnyOfItsAddressesIs) {
  FetchPolicy closed;
  EXPECT_FALSE(refuseResolved("client.example", {addr("93.184.216.34"), addr("2606:4700::1")}, closed));
  // A name that resolves to a private address, alone or beside a public one
  // (the rebinding trick that hopes the dialler picks the second answer).
  auto alone = refuseResolved("inside.example", {addr("192.168.0.10")}, closed);
  ASSERT_TRUE(alone);
  EXPECT_NE(alone->find("inside.example"), std::string::npos);
  EXPECT_NE(alone->find("192.168.0.10"), std::string::npos);
  EXPECT_TRUE(refuseResolved("mixed.example", {addr("93.184.216.34"), addr("10.0.0.7")}, closed));
  EXPECT_TRUE(refuseResolved("localhost", {addr("127.0.0.1"), addr("::1")}, closed));
  EXPECT_TRUE(refuseResolved("nothing.example", {}, closed));
  EXPECT_FALSE(refuseResolved("localhost", {addr("127.0.0.1"), addr("::1")}, FetchPolicy{.admitLoopback = true}));
}

}  // namespace
}  // namespace brisk::oauth
