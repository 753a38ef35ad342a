// Which addresses and ports the gate may fetch client metadata documents
// from. The URL comes from whoever calls /oauth/authorize, so without these
// rules it would reach the machine's own services and the user's network.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::oauth {

struct FetchPolicy {
  // Test setting: admits loopback addresses and any port, so a local test
  // server can stand in for a client's web site. Private ranges stay closed.
  bool admitLoopback = false;
  bool anyPort = false;
};

// True for addresses on the public internet; false for loopback, private,
// link-local, unique-local, CGNAT, multicast, unspecified, reserved and
// documentation ranges, and for IPv6 forms that embed such an IPv4 address.
bool isPublicAddress(const boost::asio::ip::address& address);

// Why an address may not be fetched from under the policy, or nothing.
std::optional<std::string> refuseAddress(const boost::asio::ip::address& address, const FetchPolicy& policy);

// Why a port may not be fetched from under the policy, or nothing.
std::optional<std::string> refusePort(std::uint16_t port, const FetchPolicy& policy);

// Screens what a name resolved to: one refused address refuses the name, so
// a name that mixes public and private answers cannot be steered inward.
std::optional<std::string> refuseResolved(std::string_view host,
                                          const std::vector<boost::asio::ip::address>& addresses,
                                          const FetchPolicy& policy);

}  // namespace brisk::oauth
