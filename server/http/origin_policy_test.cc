#include "http/origin_policy.h"

#include <gtest/gtest.h>

namespace brisk::http {
namespace {

TEST(LoopbackHost, NamesAndAddresses) {
  for (const char* yes : {"localhost", "app.localhost", "127.0.0.1", "127.255.3.9", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  for (const char* no : {"127.example.org", "127.0.0.1.nip.io", "localhost.example", "evillocalhost", "[::2]",
                         "10.0.0.1", "128.0.0.1", "0.0.0.0", ".localhost"})
    EXPECT_FALSE(isLoopbackHost(no)) << no;
}

TEST(OriginPolicy, Table) {
  OriginPolicy policy({"https://chat.example.com", "http://tools.example:8080"});
  const std::string here = "https://tunnel.example.net";
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},                          // server-side clients send none
      {"http://127.0.0.1:6274", true},               // a local tool such as an inspector
      {"http://localhost:3000", true},
      {"https://localhost", true},
      {"http://[::1]:5173", true},
      {"https://tunnel.example.net", true},          // the request origin
      {"https://TUNNEL.example.net:443", true},
      {"https://chat.example.com", true},            // configured
      {"http://tools.example:8080", true},
      {"http://tunnel.example.net", false},          // same host, other scheme
      {"https://chat.example.com:8443", false},      // other port
      {"http://tools.example", false},
      {"https://evil.example", false},
      {"http://127.0.0.1.evil.example", false},      // a rebinding name
      {"null", false},
      {"", false},
      {"chrome-extension://abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy.allows(c.origin, here), c.allowed) << (c.origin ? *c.origin : "(absent)");
}

}  // namespace
}  // namespace brisk::http
