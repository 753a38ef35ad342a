#include "base/host_name.h"

#include <gtest/gtest.h>

namespace brisk::hostname {
namespace {

TEST(HostValue, TakenApart) {
  struct Case {
    const char* value;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"LocalHost", "localhost", std::nullopt},
      {"localhost.:8787", "localhost", 8787},
      {"Mcp.Example.COM", "mcp.example.com", std::nullopt},
      {"mcp.example.com.", "mcp.example.com", std::nullopt},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::1]:65535", "[::1]", 65535},
      {"[0:0:0:0:0:0:0:1]", "[0:0:0:0:0:0:0:1]", std::nullopt},
      {" box.example:9000 ", "box.example", 9000},
      // Not a host and a port.
      {"", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},                  // IPv6 without brackets
      {"[::1", std::nullopt, std::nullopt},
      {"[::1]x", std::nullopt, std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt, std::nullopt},     // zone ids are not sent in Host
      {"[evil.example]", std::nullopt, std::nullopt},
      {"localhost:", std::nullopt, std::nullopt},
      {"localhost:65536", std::nullopt, std::nullopt},
      {"localhost:+80", std::nullopt, std::nullopt},
      {"localhost:8787:1", std::nullopt, std::nullopt},
      {"evil.example@localhost", std::nullopt, std::nullopt},
      {"localhost/evil", std::nullopt, std::nullopt},
      {"a.example, b.example", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"a..example", std::nullopt, std::nullopt},
      {"l\xC3\xB6calhost", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseHostValue(c.value);
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.value;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host) << c.value;
    EXPECT_EQ(parsed->port, c.port) << c.value;
  }
}

TEST(HostValue, Loopback) {
  for (const char* yes : {"localhost", "LOCALHOST:8787", "localhost.", "app.localhost:3000", "127.0.0.1", "127.1.2.3:80",
                          "127.255.255.255.", "[::1]", "[::1]:8787", "[0:0::1]", "[::ffff:127.0.0.1]:8787",
                          "[::FFFF:7f00:1]"})
    EXPECT_TRUE(isLoopbackHostValue(yes)) << yes;
  for (const char* no : {"127.example.org", "127.0.0.1.nip.io", "localhost.example", "evillocalhost", ".localhost",
                         "127.1", "2130706433", "0x7f.0.0.1", "0.0.0.0", "[::]", "[::2]", "[::ffff:10.0.0.1]",
                         "10.0.0.1", "128.0.0.1", "evil.example", "localhost:99999", "::1", ""})
    EXPECT_FALSE(isLoopbackHostValue(no)) << no;
}

TEST(HostValue, SettingNames) {
  EXPECT_EQ(normaliseHostName("Tunnel.Example.NET."), "tunnel.example.net");
  EXPECT_EQ(normaliseHostName("[::1]"), "[::1]");
  for (const char* bad : {"https://tunnel.example.net", "tunnel.example.net:443", "tunnel.example.net/mcp", ""})
    EXPECT_FALSE(normaliseHostName(bad)) << bad;
}

}  // namespace
}  // namespace brisk::hostname
