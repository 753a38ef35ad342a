#include "oauth/connections.h"

#include <gtest/gtest.h>

#include "oauth/state_file.h"
#include "test_support.h"

namespace brisk::oauth {
namespace {

constexpr const char* kPass = "correct-horse-battery-staple-42";

ClientRecord client(std::string id, std::string name, std::int64_t approvedAt) {
  ClientRecord c;
  c.client_id = std::move(id);
  c.client_name = std::move(name);
  c.redirect_uris.emplace_back("http://127.0.0.1:1/cb");
  c.approvedAt = approvedAt;
  return c;
}

struct TwoClients {
  std::int64_t now = 1'700'000'000'000;
  Gate gate{kPass, [this] { return now; }};
  const std::string a = std::string(32, 'a'), b = std::string(32, 'b'), idle = std::string(32, 'c');
  TwoClients() {
    GateState& s = gate.state();
    s.addClient(client(a, "Chat A", now - 2000), now);
    s.addClient(client(b, "Laptop B", now - 1000), now);
    s.addClient(client(idle, "Registered only", 0), now);
    for (const auto& [id, n] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
      s.access[tokenKey(std::string("access-") + n)] = AccessRecord{id, "http://127.0.0.1:8787/mcp", "mcp", now + 1000, std::string("f") + n};
      s.addRefresh(tokenKey(std::string("refresh-") + n), RefreshRecord{id, "aud", "mcp", std::string("f") + n});
      s.markRotated(tokenKey(std::string("old-") + n), {std::string("f") + n, id});
      s.codes[std::string("code-") + n] = CodeRecord{id, "http://127.0.0.1:1/cb", "x", "aud", "mcp", now + 1000};
    }
  }
};

TEST(Connections, ListsClientsHoldingAGrantLatestApprovalFirst) {
  TwoClients t;
  auto list = connections(t.gate);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Laptop B");
  EXPECT_EQ(list[1].name, "Chat A");
  EXPECT_EQ(list[1].liveTokens, 2u);
  // An expired access token alone is no grant.
  t.gate.state().refresh.clear();
  t.now += 2000;
  EXPECT_TRUE(connections(t.gate).empty());
}

TEST(Connections, EndingOneTakesEverythingOfItAndNothingElse) {
  TwoClients t;
  Ended ended = testing::runAwaitable(endConnection(t.gate, t.b));
  EXPECT_TRUE(ended.found);
  EXPECT_EQ(ended.liveTokens, 2u);
  const GateState& s = t.gate.state();
  EXPECT_FALSE(s.clients.contains(t.b));
  EXPECT_FALSE(s.codes.contains("code-b")) << "a code issued before the end would bring it back";
  EXPECT_FALSE(s.access.contains(tokenKey("access-b")));
  EXPECT_FALSE(s.refresh.contains(tokenKey("refresh-b")));
  EXPECT_FALSE(s.rotated.contains(tokenKey("old-b")));
  EXPECT_TRUE(s.clients.contains(t.a));
  EXPECT_TRUE(s.codes.contains("code-a"));
  EXPECT_TRUE(s.access.contains(tokenKey("access-a")));
  EXPECT_TRUE(s.refresh.contains(tokenKey("refresh-a")));
  EXPECT_TRUE(s.rotated.contains(tokenKey("old-a")));

  // Its access token now meets the challenge.
  http::Request req;
  req.headers = {{"host", "127.0.0.1:8787"}, {"authorization", "Bearer access-b"}};
  EXPECT_TRUE(t.gate.requireAuth(req).has_value());
  EXPECT_FALSE(testing::runAwaitable(endConnection(t.gate, t.b)).found);
}

TEST(Connections, TimesOutliveARestart) {
  TwoClients t;
  http::Request req;
  req.headers = {{"host", "127.0.0.1:8787"}, {"authorization", "Bearer access-a"}};
  t.now += 5;
  std::string clientId;
  EXPECT_FALSE(t.gate.requireAuth(req, nullptr, &clientId).has_value());
  EXPECT_EQ(clientId, t.a);
  auto keys = StateKeys::fresh(kPass);
  auto decoded = decodeStateFile(sealStateFile(keys, encodeStores(t.gate.state(), t.now)), kPass, t.now);
  ASSERT_EQ(decoded.outcome, DecodedState::Outcome::Restored);
  const ClientRecord& a = decoded.state->clients.at(t.a);
  EXPECT_EQ(a.approvedAt, t.now - 2005);
  EXPECT_EQ(a.lastUsedAt, t.now);
  // A client that never reached a grant lives in the pool, which no restart keeps.
  EXPECT_FALSE(decoded.state->clients.contains(t.idle));
}

}  // namespace
}  // namespace brisk::oauth
