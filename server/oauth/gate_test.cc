#include "oauth/gate.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <optional>
#include <string>

namespace brisk::oauth {
namespace {

namespace json = boost::json;

http::Request requestWith(http::Fields headers, std::string scheme = "http", std::string localHost = "") {
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/mcp";
  req.headers = std::move(headers);
  req.scheme = std::move(scheme);
  req.localHost = std::move(localHost);
  return req;
}

std::string headerOf(const http::Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers)
    if (k == name) return v;
  return "";
}

// One parameter of a WWW-Authenticate value, e.g. error="invalid_token".
std::optional<std::string> param(const std::string& header, const std::string& name) {
  std::string key = " " + name + "=\"";
  auto at = header.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  return header.substr(at, header.find('"', at) - at);
}

std::string messageOf(const http::Response& res) {
  return std::string(json::parse(res.body).as_object().at("error").as_object().at("message").as_string());
}

// ---- origin -------------------------------------------------------------------

struct OriginCase {
  const char* name;
  http::Fields headers;
  std::string scheme;
  std::string localHost;
  std::string expected;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class Origin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origin, AsTheClientSawIt) {
  const auto& c = GetParam();
  EXPECT_EQ(origin(requestWith(c.headers, c.scheme, c.localHost)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Origin,
    ::testing::Values(
        OriginCase{"HostOnly", {{"host", "a.test:8787"}}, "http", "", "http://a.test:8787"},
        OriginCase{"FirstForwardedProto", {{"x-forwarded-proto", "https, http"}, {"host", "a.test"}}, "http", "",
                   "https://a.test"},
        OriginCase{"ForwardedProtoTrimmed", {{"x-forwarded-proto", " https ,http"}, {"host", "a.test"}}, "http",
                   "", "https://a.test"},
        OriginCase{"ForwardedHostTakenWhole",
                   {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "pub.test, inner.test"}, {"host", "a.test"}},
                   "http", "", "https://pub.test, inner.test"},
        OriginCase{"EmptyForwardingIgnored",
                   {{"x-forwarded-proto", ""}, {"x-forwarded-host", ""}, {"host", "a.test"}}, "http", "",
                   "http://a.test"},
        OriginCase{"ConnectionScheme", {{"host", "a.test"}}, "https", "", "https://a.test"},
        OriginCase{"NoHostNamesListener", {}, "http", "127.0.0.1:9000", "http://127.0.0.1:9000"},
        OriginCase{"NoHostNoListener", {}, "http", "", "http://127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- challenge ----------------------------------------------------------------

struct ChallengeCase {
  const char* name;
  std::optional<std::string_view> error;
  std::optional<std::string_view> description;
  std::string header;
  std::string message;
};

void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class Challenge : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(Challenge, HeaderAndBody) {
  const auto& c = GetParam();
  auto res = challenge(requestWith({{"host", "a.test"}}), c.error, c.description);
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(headerOf(res, "WWW-Authenticate"), c.header);
  EXPECT_EQ(headerOf(res, "Content-Type"), "application/json");
  json::object expected{{"jsonrpc", "2.0"},
                        {"error", json::object{{"code", -32001}, {"message", c.message}}},
                        {"id", nullptr}};
  EXPECT_EQ(json::parse(res.body), expected);
}

#define META "Bearer resource_metadata=\"http://a.test/.well-known/oauth-protected-resource\""
INSTANTIATE_TEST_SUITE_P(
    Forms, Challenge,
    ::testing::Values(
        ChallengeCase{"Bare", std::nullopt, std::nullopt, META ", scope=\"mcp\"", "Unauthorized"},
        ChallengeCase{"Error", "invalid_token", std::nullopt, META ", error=\"invalid_token\", scope=\"mcp\"",
                      "Unauthorized"},
        ChallengeCase{"ErrorAndDescription", "invalid_token", "Token expired",
                      META ", error=\"invalid_token\", scope=\"mcp\", error_description=\"Token expired\"",
                      "Token expired"},
        ChallengeCase{"DescriptionOnly", std::nullopt, "Sign in first",
                      META ", scope=\"mcp\", error_description=\"Sign in first\"", "Sign in first"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef META

// ---- Gate::requireAuth --------------------------------------------------------

constexpr const char* kPass = "correct-horse-battery";
constexpr std::int64_t kStart = 1'700'000'000'000;

class GateTest : public ::testing::Test {
 protected:
  std::int64_t now_ = kStart;
  Gate gate_{kPass, [this] { return now_; }};

  std::optional<http::Response> call(std::optional<std::string> authorization,
                                     http::Fields more = {{"host", "a.test"}}) {
    if (authorization) more.emplace_back("authorization", *authorization);
    return gate_.requireAuth(requestWith(std::move(more)));
  }

  void addAccess(const std::string& token, std::string aud, std::int64_t expiresAt) {
    gate_.state().access[tokenKey(token)] = AccessRecord{"client-1", std::move(aud), SCOPE, expiresAt};
  }
};

// What a refusal looks like: its error parameter and its description.
struct Refusal {
  std::optional<std::string> error;
  std::optional<std::string> description;
};

void expectRefused(const std::optional<http::Response>& res, const Refusal& want, const std::string& message) {
  ASSERT_TRUE(res.has_value()) << "let through";
  EXPECT_EQ(res->status, 401u);
  std::string header = headerOf(*res, "WWW-Authenticate");
  EXPECT_EQ(param(header, "error"), want.error) << header;
  EXPECT_EQ(param(header, "error_description"), want.description) << header;
  EXPECT_EQ(messageOf(*res), message);
}

const Refusal kNoCredentials{std::nullopt, std::nullopt};
const Refusal kInvalid{"invalid_token", std::nullopt};

TEST_F(GateTest, Passphrase) {
  const std::string pass = kPass;
  std::string changed = pass;
  changed.back() = 'X';

  EXPECT_FALSE(call("Bearer " + pass).has_value());
  EXPECT_FALSE(call("Bearer    " + pass + "   ").has_value());

  struct Case {
    std::optional<std::string> header;
    Refusal refusal;
  };
  const Case refused[] = {
      {std::nullopt, kNoCredentials},
      {"bearer " + pass, kNoCredentials},
      {"BEARER " + pass, kNoCredentials},
      {"Basic " + pass, kNoCredentials},
      {"Bearer" + pass, kNoCredentials},
      {"Bearer " + changed, kInvalid},
      {"Bearer " + pass + "x", kInvalid},
      {"Bearer " + pass.substr(0, pass.size() - 1), kInvalid},
      {"Bearer ", kInvalid},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.header.value_or("(no header)"));
    expectRefused(call(c.header), c.refusal, "Unauthorized");
  }
}

TEST_F(GateTest, LiveAccessTokenForThisOrigin) {
  addAccess("tok-mcp", "http://a.test/mcp", kStart + 1000);
  addAccess("tok-origin", "http://a.test", kStart + 1000);
  addAccess("tok-edge", "http://a.test/mcp", kStart);  // expires exactly now: still live
  addAccess("tok-upper", "HTTP://A.Test/mcp", kStart + 1000);  // scheme and host ignore case
  for (const char* token : {"tok-mcp", "tok-origin", "tok-edge", "tok-upper"}) {
    EXPECT_FALSE(call(std::string("Bearer ") + token).has_value()) << token;
  }
  EXPECT_EQ(gate_.state().access.size(), 4u);
}

TEST_F(GateTest, AudienceFollowsForwardedOrigin) {
  addAccess("tok", "https://pub.test/mcp", kStart + 1000);
  http::Fields forwarded = {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "pub.test"}, {"host", "a.test"}};
  EXPECT_FALSE(call("Bearer tok", forwarded).has_value());
  expectRefused(call("Bearer tok"), {"invalid_token", "Token audience mismatch"}, "Token audience mismatch");
}

TEST_F(GateTest, ExpiredTokenReportedOnceThenForgotten) {
  addAccess("tok", "http://a.test/mcp", kStart - 1);
  expectRefused(call("Bearer tok"), {"invalid_token", "Token expired"}, "Token expired");
  EXPECT_EQ(gate_.state().access.count(tokenKey("tok")), 0u);
  expectRefused(call("Bearer tok"), kInvalid, "Unauthorized");
}

TEST_F(GateTest, ClockIsReadOnEveryRequest) {
  addAccess("tok", "http://a.test/mcp", kStart + 10);
  EXPECT_FALSE(call("Bearer tok").has_value());
  now_ = kStart + 11;
  expectRefused(call("Bearer tok"), {"invalid_token", "Token expired"}, "Token expired");
}

TEST_F(GateTest, OtherAudienceRefusedButKept) {
  const char* audiences[] = {"http://other.test/mcp", "https://a.test/mcp", "http://a.test/other", "http://a.test/MCP"};
  for (const char* aud : audiences) {
    SCOPED_TRACE(aud);
    addAccess("tok", aud, kStart + 1000);
    expectRefused(call("Bearer tok"), {"invalid_token", "Token audience mismatch"}, "Token audience mismatch");
    EXPECT_EQ(gate_.state().access.count(tokenKey("tok")), 1u);
  }
}

// ---- GateState::sweep ---------------------------------------------------------

TEST(GateState, SweepDropsOnlyExpiredCodesAndAccess) {
  constexpr std::int64_t now = 5000;
  GateState s;
  s.clients["c"] = ClientRecord{"c", "Client", {"https://cb.test"}};
  s.refresh["r"] = RefreshRecord{"c", "http://a.test/mcp", SCOPE};
  const std::pair<const char*, std::int64_t> stamps[] = {{"old", now - 1}, {"edge", now}, {"new", now + 1}};
  for (const auto& [suffix, at] : stamps) {
    s.codes[std::string("code-") + suffix] = CodeRecord{"c", "https://cb.test", "x", "", SCOPE, at};
    s.access[std::string("tok-") + suffix] = AccessRecord{"c", "http://a.test/mcp", SCOPE, at};
  }
  s.failures = 3;
  s.lockedUntil = now - 100;  // past, yet the sweep leaves the lock alone

  s.sweep(now);

  EXPECT_EQ(s.codes.count("code-old"), 0u);
  EXPECT_EQ(s.codes.count("code-edge"), 1u);
  EXPECT_EQ(s.codes.count("code-new"), 1u);
  EXPECT_EQ(s.access.count("tok-old"), 0u);
  EXPECT_EQ(s.access.count("tok-edge"), 1u);
  EXPECT_EQ(s.access.count("tok-new"), 1u);
  EXPECT_EQ(s.clients.size(), 1u);
  EXPECT_EQ(s.refresh.size(), 1u);
  EXPECT_EQ(s.failures, 3);
  EXPECT_EQ(s.lockedUntil, now - 100);
}

// A request's changes taken back (its save failed) after another request,
// whose change stands, moved or ended the same client: the pools hold
// exactly the clients there are, each charged what its record is.
TEST(GateState, UndoAfterAnotherRequestChangedTheClientKeepsThePoolsTrue) {
  const std::int64_t now = 1'000'000;
  const std::string id = "https://app.test/client.json";
  auto client = [&](std::string name) {
    ClientRecord r;
    r.client_id = id;
    r.client_name = std::move(name);
    r.redirect_uris = boost::json::array{"https://cb.test/"};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(GateState&)> before, request, meanwhile;
  };
  const Case cases[] = {
      {"approved, then ended from the page",
       [&](GateState& s) { s.addClient(client("App"), now); },
       [&](GateState& s) { s.promoteClient(id); },
       [&](GateState& s) { s.endClient(id, now); }},
      {"document refetched, then back to the pool",
       [&](GateState& s) {
         s.addClient(client("App"), now);
         s.promoteClient(id);
       },
       [&](GateState& s) { s.putClient(client(std::string(200, 'n')), now); },
       [&](GateState& s) { s.settleClients(now); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateState s;
    c.before(s);
    ChangeSet changes;
    {
      Recording recording(s, changes);
      c.request(s);
    }
    c.meanwhile(s);
    changes.undo();
    std::size_t charged = 0, held = 0;
    for (const auto& [key, record] : s.clients) {
      charged += chargedBytes(record);
      held += s.holdsGrant(key) ? 1 : 0;
    }
    EXPECT_EQ(s.poolSize() + held, s.clients.size());
    EXPECT_EQ(s.clientBytes(), charged);
  }
}

// A code redemption taken back after the user ended its client: the code
// does not come back (the client's document, fetched again, would redeem it).
TEST(GateState, AnUndoneRedemptionDoesNotBringBackTheCodeOfAnEndedClient) {
  const std::int64_t now = 1'000'000;
  GateState s;
  ClientRecord c;
  c.client_id = "https://app.test/client.json";
  c.client_name = "App";
  s.addClient(c, now);
  s.promoteClient(c.client_id);
  s.codes["code"] = CodeRecord{c.client_id, "https://cb.test/", "x", "r", "mcp", now + CODE_TTL_MS};
  ChangeSet changes;
  {
    Recording recording(s, changes);
    ASSERT_TRUE(s.takeCode("code"));
  }
  s.endClient(c.client_id, now);
  changes.undo();
  EXPECT_FALSE(s.codes.contains("code"));
}

}  // namespace
}  // namespace brisk::oauth

namespace brisk::oauth {
namespace {

// A family goes whole, others stay; the memory of rotated tokens is bounded
// however many refreshes a client makes.
TEST(GrantFamilies, RevokeTakesTheFamilyOnly) {
  GateState s;
  const std::int64_t now = 1'000;
  s.access["a1"] = AccessRecord{"c1", "aud", "mcp", now + 10, "F"};
  s.access["a2"] = AccessRecord{"c1", "aud", "mcp", now - 1, "F"};  // already expired: not counted as valid
  s.access["b1"] = AccessRecord{"c2", "aud", "mcp", now + 10, "G"};
  s.addRefresh("r1", RefreshRecord{"c1", "aud", "mcp", "F"});
  s.addRefresh("r2", RefreshRecord{"c2", "aud", "mcp", "G"});
  s.markRotated("old", {"F", "c1"});
  EXPECT_EQ(s.revokeFamily("F", now), 2u);
  EXPECT_EQ(s.access.size(), 1u);
  EXPECT_TRUE(s.access.contains("b1"));
  EXPECT_EQ(s.refresh.size(), 1u);
  EXPECT_TRUE(s.refresh.contains("r2"));
  EXPECT_TRUE(s.rotated.empty());

  for (std::size_t i = 0; i < 3 * MAX_REFRESH_TOKENS; ++i) s.markRotated("t" + std::to_string(i), {"H", "c3"});
  EXPECT_EQ(s.rotated.size(), MAX_REFRESH_TOKENS);
  EXPECT_TRUE(s.rotated.contains("t" + std::to_string(3 * MAX_REFRESH_TOKENS - 1)));
  EXPECT_FALSE(s.rotated.contains("t0"));
}

}  // namespace
}  // namespace brisk::oauth
