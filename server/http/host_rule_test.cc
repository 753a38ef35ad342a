#include "http/host_rule.h"

#include <gtest/gtest.h>

namespace brisk::http {
namespace {

TEST(HostRule, Table) {
  HostRule rule({"tunnel.example.net"});
  using V = std::vector<std::string_view>;
  struct Case {
    V hosts, forwarded;
    bool allowed;
  } cases[] = {
      {{"127.0.0.1:8787"}, {}, true},
      {{"localhost"}, {}, true},
      {{"[::1]:8787"}, {}, true},
      {{"tunnel.example.net"}, {}, true},
      {{"TUNNEL.Example.net.:443"}, {}, true},     // case, trailing dot and any port
      {{}, {}, true},                               // HTTP/1.0 without Host: the listener's own
      {{""}, {}, true},
      {{"evil.example.com"}, {}, false},            // a rebinding page's own name
      {{"evil.example.com:8787"}, {}, false},
      {{"tunnel.example.net.evil.example"}, {}, false},
      {{"sub.tunnel.example.net"}, {}, false},
      {{"127.0.0.1"}, {"tunnel.example.net"}, true},  // the tunnel's forwarding
      {{"tunnel.example.net"}, {"tunnel.example.net"}, true},
      {{"127.0.0.1"}, {""}, true},                    // empty: not used for the origin either
      {{"127.0.0.1"}, {"evil.example.com"}, false},   // the gate would build its URLs on it
      {{"evil.example.com"}, {"localhost"}, false},   // a page may add the header; Host still counts
      {{"127.0.0.1"}, {"tunnel.example.net, evil.example"}, false},
      {{"localhost", "evil.example.com"}, {}, false},  // every Host counts
      {{"bad host"}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule.allows(c.hosts, c.forwarded), c.allowed)
        << (c.hosts.empty() ? "(none)" : std::string(c.hosts[0])) << " / "
        << (c.forwarded.empty() ? "(none)" : std::string(c.forwarded[0]));
  }
}

TEST(HostRule, LoopbackOnlyWithoutSettings) {
  HostRule rule;
  EXPECT_TRUE(rule.allows({"localhost:8787"}, {}));
  EXPECT_FALSE(rule.allows({"tunnel.example.net"}, {}));
}

TEST(HostRule, CheckReadsTheHeaderAndAnswers421) {
  HostRule rule({"tunnel.example.net"});
  boost::beast::http::fields ok, forged;
  ok.set(boost::beast::http::field::host, "tunnel.example.net");
  ok.set("X-Forwarded-Host", "tunnel.example.net");
  forged.set(boost::beast::http::field::host, "127.0.0.1:8787");
  forged.set("x-FORWARDED-host", "evil.example.com");
  EXPECT_FALSE(rule.check(ok));
  auto refused = rule.check(forged);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 421u);
  EXPECT_EQ(refused->body.find('\n'), refused->body.size() - 1);  // one line
}

}  // namespace
}  // namespace brisk::http
