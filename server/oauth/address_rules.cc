#include "oauth/address_rules.h"

#include <array>

namespace brisk::oauth {
namespace ip = boost::asio::ip;

namespace {

struct V4Range {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Everything that is not plain unicast on the public internet.
constexpr std::array<V4Range, 16> kClosedV4 = {{
    {v4(0, 0, 0, 0), 8},        // "this network", the unspecified address
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast included
    {v4(255, 255, 255, 255), 32},
}};

bool inV4(std::uint32_t a, const V4Range& r) {
  std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
  return (a & mask) == (r.base & mask);
}

bool publicV4(const ip::address_v4& a) {
  std::uint32_t n = a.to_uint();
  for (const auto& r : kClosedV4)
    if (inV4(n, r)) return false;
  return true;
}

using Bytes = ip::address_v6::bytes_type;

bool prefix(const Bytes& b, std::initializer_list<unsigned> head, int bits) {
  int i = 0;
  for (unsigned byte : head) {
    int left = bits - 8 * i;
    if (left <= 0) break;
    unsigned mask = left >= 8 ? 0xFF : (0xFF << (8 - left)) & 0xFF;
    if ((b[i] & mask) != (byte & mask)) return false;
    ++i;
  }
  return true;
}

ip::address_v4 v4At(const Bytes& b, int offset) {
  return ip::address_v4(ip::address_v4::bytes_type{b[offset], b[offset + 1], b[offset + 2], b[offset + 3]});
}

bool publicV6(const ip::address_v6& a) {
  const Bytes b = a.to_bytes();
  if (a.is_unspecified() || a.is_loopback()) return false;
  // IPv4-mapped and IPv4-compatible forms reach the embedded IPv4 address.
  if (a.is_v4_mapped()) return publicV4(v4At(b, 12));
  if (prefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return false;
  // NAT64 (64:ff9b::/96 and the local-use 64:ff9b:1::/48) and 6to4 (2002::/16)
  // carry an IPv4 destination inside.
  if (prefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return publicV4(v4At(b, 12));
  if (prefix(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return false;
  if (prefix(b, {0x20, 0x02}, 16)) return publicV4(v4At(b, 2));
  if (prefix(b, {0xfc}, 7)) return false;          // unique-local
  if (prefix(b, {0xfe, 0x80}, 10)) return false;   // link-local
  if (prefix(b, {0xfe, 0xc0}, 10)) return false;   // old site-local
  if (prefix(b, {0xff}, 8)) return false;          // multicast
  if (prefix(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;  // discard-only
  if (prefix(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;        // documentation
  if (prefix(b, {0x20, 0x01, 0x00, 0x00}, 32)) return false;        // Teredo: hides its IPv4 peer
  // Only global unicast (2000::/3) is on the public internet.
  return prefix(b, {0x20}, 3);
}

bool isLoopback(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  const auto& v6 = a.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && v6.to_bytes()[12] == 127);
}

}  // namespace

bool isPublicAddress(const ip::address& address) {
  return address.is_v4() ? publicV4(address.to_v4()) : publicV6(address.to_v6());
}

std::optional<std::string> refuseAddress(const ip::address& address, const FetchPolicy& policy) {
  if (isPublicAddress(address)) return std::nullopt;
  if (policy.admitLoopback && isLoopback(address)) return std::nullopt;
  return "the address " + address.to_string() + " is not on the public internet";
}

std::optional<std::string> refusePort(std::uint16_t port, const FetchPolicy& policy) {
  if (port == 443 || policy.anyPort) return std::nullopt;
  return "port " + std::to_string(port) + " is not allowed (only 443)";
}

std::optional<std::string> refuseResolved(std::string_view host, const std::vector<ip::address>& addresses,
                                          const FetchPolicy& policy) {
  if (addresses.empty()) return std::string(host) + " has no address";
  for (const auto& a : addresses)
    if (auto why = refuseAddress(a, policy)) return std::string(host) + " resolves to an address that is refused: " + *why;
  return std::nullopt;
}

}  // namespace brisk::oauth
