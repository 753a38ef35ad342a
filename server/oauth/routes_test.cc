#include "oauth/routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "base/crypto.h"
#include "http/body.h"
#include "oauth/consent.h"

namespace brisk::oauth {
namespace {

namespace json = boost::json;

constexpr const char* kPassphrase = "correct-horse-battery-staple-42";
constexpr const char* kRedirect = "http://127.0.0.1:4567/cb";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// A gate whose clock the test moves by hand.
struct Fixture {
  std::int64_t now = 1'700'000'000'000;
  Gate gate{kPassphrase, [this] { return now; }};

  http::Request jsonRequest(std::string method, std::string target, json::object body) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.path = r.target.substr(0, r.target.find('?'));
    r.headers = {{"host", "127.0.0.1:8787"}, {"content-type", "application/json"}};
    r.bodyKind = http::BodyKind::Json;
    r.json = std::move(body);
    return r;
  }

  http::Request formRequest(std::string target, std::string body) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = std::move(target);
    r.headers = {{"host", "127.0.0.1:8787"}, {"content-type", "application/x-www-form-urlencoded"}};
    r.bodyKind = http::BodyKind::Form;
    r.form = http::parseForm(body);
    return r;
  }

  std::string registerClient(std::string name = "Test client") {
    auto res = oauth::registerClient(
        gate, jsonRequest("POST", "/oauth/register",
                          json::object{{"client_name", name}, {"redirect_uris", json::array{kRedirect}}}));
    EXPECT_EQ(res.status, 201u);
    return std::string(json::parse(res.body).as_object().at("client_id").as_string());
  }

  std::string authorizeForm(const std::string& clientId, const std::string& passphrase) {
    return "client_id=" + clientId + "&redirect_uri=" + "http%3A%2F%2F127.0.0.1%3A4567%2Fcb" +
           "&response_type=code&code_challenge=" + crypto::s256(kVerifier) +
           "&code_challenge_method=S256&state=xyz&scope=&resource=&passphrase=" + passphrase;
  }

  // Approves and returns the code from the redirect.
  std::string approve(const std::string& clientId) {
    auto res = authorizePost(gate, formRequest("/oauth/authorize", authorizeForm(clientId, kPassphrase)));
    EXPECT_EQ(res.status, 302u);
    std::string location = header(res, "Location");
    auto at = location.find("code=");
    return location.substr(at + 5, 48);
  }

  http::Response redeem(const std::string& clientId, const std::string& code, std::string resource = "") {
    json::object body{{"grant_type", "authorization_code"}, {"code", code}, {"client_id", clientId},
                      {"redirect_uri", kRedirect}, {"code_verifier", kVerifier}};
    if (!resource.empty()) body["resource"] = resource;
    return token(gate, jsonRequest("POST", "/oauth/token", body));
  }

  static std::string header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
};

json::object bodyOf(const http::Response& r) { return json::parse(r.body).as_object(); }

TEST(CodeLifetime, StillGoodAtExactlySixtySecondsGoneOneMillisecondLater) {
  for (std::int64_t wait : {CODE_TTL_MS, CODE_TTL_MS + 1}) {
    Fixture f;
    std::string client = f.registerClient();
    std::string code = f.approve(client);
    f.now += wait;
    auto res = f.redeem(client, code);
    if (wait == CODE_TTL_MS) {
      EXPECT_EQ(res.status, 200u) << res.body;
    } else {
      EXPECT_EQ(res.status, 400u);
      EXPECT_EQ(bodyOf(res), (json::object{{"error", "invalid_grant"}}));
    }
  }
}

TEST(AccessLifetime, TokenExpiresAfterItsHourAndIsThenForgotten) {
  Fixture f;
  std::string client = f.registerClient();
  auto tokens = bodyOf(f.redeem(client, f.approve(client)));
  EXPECT_EQ(tokens.at("expires_in"), 3600);
  http::Request call;
  call.method = "POST";
  call.target = call.path = "/mcp";
  call.headers = {{"host", "127.0.0.1:8787"},
                  {"authorization", "Bearer " + std::string(tokens.at("access_token").as_string())}};

  f.now += ACCESS_TTL_MS;  // the last live millisecond
  EXPECT_FALSE(f.gate.requireAuth(call).has_value());
  f.now += 1;
  auto expired = f.gate.requireAuth(call);
  ASSERT_TRUE(expired.has_value());
  EXPECT_NE(Fixture::header(*expired, "WWW-Authenticate").find("error_description=\"Token expired\""),
            std::string::npos);
  auto unknown = f.gate.requireAuth(call);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(Fixture::header(*unknown, "WWW-Authenticate").find("error_description"), std::string::npos);
}

TEST(Lock, CountsDownFromSixtyToOneSecondAndOpensAtItsEnd) {
  Fixture f;
  std::string client = f.registerClient();
  auto attempt = [&](const std::string& pass) {
    return authorizePost(f.gate, f.formRequest("/oauth/authorize", f.authorizeForm(client, pass)));
  };
  for (int i = 0; i < MAX_FAILURES; ++i) EXPECT_EQ(attempt("wrong").status, 401u);
  const std::int64_t lockedAt = f.now;

  struct Step {
    std::int64_t after;
    unsigned status;
    const char* text;
  } steps[] = {
      {0, 429, "Try again in 60s."},
      {1, 429, "Try again in 60s."},
      {59'000, 429, "Try again in 1s."},
      {59'999, 429, "Try again in 1s."},
      {60'000, 302, nullptr},
  };
  for (const auto& s : steps) {
    f.now = lockedAt + s.after;
    auto res = attempt(kPassphrase);
    EXPECT_EQ(res.status, s.status) << "after " << s.after << " ms";
    if (s.text) {
      EXPECT_NE(res.body.find(s.text), std::string::npos) << res.body;
    }
  }
}

TEST(Refresh, RotatesAndCarriesAMovedAudienceForward) {
  Fixture f;
  std::string client = f.registerClient();
  auto first = bodyOf(f.redeem(client, f.approve(client)));
  auto call = [&](json::object body) { return token(f.gate, f.jsonRequest("POST", "/oauth/token", body)); };
  auto moved = call({{"grant_type", "refresh_token"}, {"refresh_token", first.at("refresh_token")},
                     {"resource", "https://elsewhere.example/mcp"}});
  ASSERT_EQ(moved.status, 200u);
  auto movedTokens = bodyOf(moved);
  EXPECT_EQ(f.gate.state().access.at(std::string(movedTokens.at("access_token").as_string())).aud,
            "https://elsewhere.example/mcp");
  // The used refresh token is gone; the next one keeps the moved audience.
  EXPECT_EQ(call({{"grant_type", "refresh_token"}, {"refresh_token", first.at("refresh_token")}}).status, 400u);
  auto kept = bodyOf(call({{"grant_type", "refresh_token"}, {"refresh_token", movedTokens.at("refresh_token")}}));
  EXPECT_EQ(f.gate.state().access.at(std::string(kept.at("access_token").as_string())).aud,
            "https://elsewhere.example/mcp");
}

TEST(Refresh, AClientUnknownAfterARestartIsToldToRegisterAgain) {
  Fixture before;
  std::string client = before.registerClient();
  auto tokens = bodyOf(before.redeem(client, before.approve(client)));
  // A fresh gate is the server after a restart: the client still holds its tokens.
  Fixture after;
  auto call = [&](json::object body) { return token(after.gate, after.jsonRequest("POST", "/oauth/token", body)); };
  auto refreshed = call({{"grant_type", "refresh_token"}, {"refresh_token", tokens.at("refresh_token")}, {"client_id", client}});
  EXPECT_EQ(refreshed.status, 400u);
  EXPECT_EQ(bodyOf(refreshed).at("error").as_string(), "invalid_client");
  // Without a client_id only the grant is judged; a known client with a dead grant is invalid_grant.
  EXPECT_EQ(bodyOf(call({{"grant_type", "refresh_token"}, {"refresh_token", tokens.at("refresh_token")}})).at("error").as_string(),
            "invalid_grant");
  std::string known = after.registerClient();
  EXPECT_EQ(bodyOf(call({{"grant_type", "refresh_token"}, {"refresh_token", tokens.at("refresh_token")}, {"client_id", known}}))
                .at("error").as_string(),
            "invalid_grant");
}

TEST(Bounds, OldestClientMakesRoomPastTheBound) {
  Fixture f;
  std::string oldest = f.registerClient("first");
  ::testing::internal::CaptureStdout();  // one log line per registration
  for (std::size_t i = 1; i < MAX_CLIENTS; ++i) f.registerClient("filler");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.gate.state().clients.size(), MAX_CLIENTS);
  EXPECT_TRUE(f.gate.state().clients.contains(oldest));
  std::string newest = f.registerClient("last");
  EXPECT_EQ(f.gate.state().clients.size(), MAX_CLIENTS);
  EXPECT_FALSE(f.gate.state().clients.contains(oldest));
  EXPECT_TRUE(f.gate.state().clients.contains(newest));
}

TEST(Consent, EscapesEveryInsertedValue) {
  AuthzFields fields{{{"client_id", "a\"b"}, {"redirect_uri", "x'y"}, {"response_type", "code"},
                      {"code_challenge", "c"}, {"code_challenge_method", "S256"}, {"state", "<s>&"},
                      {"scope", "mcp"}, {"resource", ""}}};
  std::string page = consentPage("<b>Evil & \"Co\"</b>", "http://h", fields, "<err>");
  EXPECT_EQ(page.find("<b>Evil"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;Evil &amp; &quot;Co&quot;&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("value=\"a&quot;b\""), std::string::npos);
  EXPECT_NE(page.find("value=\"x&#39;y\""), std::string::npos);
  EXPECT_NE(page.find("value=\"&lt;s&gt;&amp;\""), std::string::npos);
  EXPECT_NE(page.find("&lt;err&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace brisk::oauth
