#include "oauth/routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/url.h"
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

  // The consent form sent with this scope and resource.
  http::Response approveWith(const std::string& clientId, const std::string& scope, const std::string& resource) {
    std::string form = authorizeForm(clientId, kPassphrase);
    form.replace(form.find("&scope=&resource="), 17,
                 "&scope=" + url::percentEncode(scope, url::EncodeSet::kComponent) +
                     "&resource=" + url::percentEncode(resource, url::EncodeSet::kComponent));
    return authorizePost(gate, formRequest("/oauth/authorize", form));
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
  // Another server, or a resource too long to be this one's, is refused and
  // changes nothing: the refresh token still works.
  for (std::string other : {std::string("https://elsewhere.example/mcp"),
                            "http://127.0.0.1:8787/mcp" + std::string(MAX_RESOURCE_BYTES, 'x')}) {
    auto refused = call({{"grant_type", "refresh_token"}, {"refresh_token", first.at("refresh_token")},
                         {"resource", other}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(bodyOf(refused).at("error"), "invalid_target");
    EXPECT_TRUE(f.gate.state().rotated.empty());
  }
  // This server named by its origin alone (host in another case) moves the audience.
  auto moved = call({{"grant_type", "refresh_token"}, {"refresh_token", first.at("refresh_token")},
                     {"resource", "HTTP://127.0.0.1:8787"}});
  ASSERT_EQ(moved.status, 200u);
  auto movedTokens = bodyOf(moved);
  EXPECT_EQ(f.gate.state().access.at(tokenKey(movedTokens.at("access_token").as_string())).aud,
            "HTTP://127.0.0.1:8787");
  // The next refresh token keeps the moved audience.
  auto kept = bodyOf(call({{"grant_type", "refresh_token"}, {"refresh_token", movedTokens.at("refresh_token")}}));
  EXPECT_EQ(f.gate.state().access.at(tokenKey(kept.at("access_token").as_string())).aud, "HTTP://127.0.0.1:8787");
  // A used refresh token is refused (and, used twice, gives its family away).
  EXPECT_EQ(call({{"grant_type", "refresh_token"}, {"refresh_token", first.at("refresh_token")}}).status, 400u);
  EXPECT_TRUE(f.gate.state().access.empty());
}

// What a code or token carries is this server's: `scope` is "mcp" and
// `resource` names this server, or the request is refused before anything
// is kept.
TEST(Bounds, ScopeAndResourceMustBeThisServers) {
  Fixture f;
  std::string client = f.registerClient();
  struct Case {
    std::string scope;
    std::string resource;
    const char* refusal;  // nullptr: approved
  } cases[] = {
      {"", "", nullptr},
      {"mcp", "http://127.0.0.1:8787/mcp", nullptr},
      {"mcp", "http://127.0.0.1:8787", nullptr},
      {"mcp offline_access", "", "invalid_scope"},
      {std::string(4096, 'm'), "", "invalid_scope"},
      {"mcp", "https://elsewhere.example/mcp", "invalid_target"},
      {"mcp", "http://127.0.0.1:8787/mcp" + std::string(2'000'000, '\n'), "invalid_target"},
  };
  for (const auto& c : cases) {
    const std::size_t codes = f.gate.state().codes.size();
    auto res = f.approveWith(client, c.scope, c.resource);
    if (!c.refusal) {
      EXPECT_EQ(res.status, 302u) << c.scope << " " << c.resource;
      EXPECT_EQ(f.gate.state().codes.size(), codes + 1);
    } else {
      EXPECT_EQ(res.status, 400u) << c.scope.substr(0, 60) << " " << c.resource.substr(0, 60);
      EXPECT_NE(res.body.find(c.refusal), std::string::npos) << res.body.substr(0, 300);
      EXPECT_EQ(f.gate.state().codes.size(), codes);
    }
  }
  for (const auto& [_, code] : f.gate.state().codes) {
    EXPECT_EQ(code.scope, "mcp");
    EXPECT_LE(code.resource.size(), MAX_RESOURCE_BYTES);
  }
  // A code grant naming another server uses the code up and issues nothing.
  auto res = token(f.gate, f.jsonRequest("POST", "/oauth/token",
                                         {{"grant_type", "authorization_code"}, {"code", f.approve(client)},
                                          {"client_id", client}, {"redirect_uri", kRedirect},
                                          {"code_verifier", kVerifier}, {"resource", "https://elsewhere.example"}}));
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(bodyOf(res).at("error"), "invalid_target");
  EXPECT_TRUE(f.gate.state().refresh.empty());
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

// The client store in two pools: strangers fill the pool of clients without
// a grant; a client the user consented to is never evicted by them.
TEST(ClientPools, Table) {
  auto fill = [](Fixture& f, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      f.gate.state().addClient(ClientRecord{crypto::randomHex(16), "filler", {kRedirect}}, f.now);
  };
  auto refresh = [](Fixture& f, const std::string& client, const json::value& refreshToken) {
    return token(f.gate, f.jsonRequest("POST", "/oauth/token",
                                       {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", client}}));
  };
  struct Case {
    const char* name;
    // Makes the client under test, floods, and says whether it must survive.
    std::function<bool(Fixture&, std::string&)> run;
  } cases[] = {
      {"a grant holder survives any number of registrations",
       [&](Fixture& f, std::string& c) {
         auto tokens = bodyOf(f.redeem(c, f.approve(c)));
         fill(f, 3 * MAX_POOL_CLIENTS);
         EXPECT_EQ(refresh(f, c, tokens.at("refresh_token")).status, 200u);
         return true;
       }},
      {"an approved client whose code is not yet redeemed survives",
       [&](Fixture& f, std::string& c) {
         std::string code = f.approve(c);
         fill(f, 2 * MAX_POOL_CLIENTS);
         EXPECT_EQ(f.redeem(c, code).status, 200u);
         return true;
       }},
      {"the pool's oldest go first",
       [&](Fixture& f, std::string& c) {
         std::string second = f.registerClient("second");
         fill(f, MAX_POOL_CLIENTS - 2);
         EXPECT_EQ(f.gate.state().poolSize(), MAX_POOL_CLIENTS);
         fill(f, 1);
         EXPECT_TRUE(f.gate.state().clients.contains(second));
         return false;
       }},
      {"a pool client is forgotten after its time, even with nobody registering",
       [&](Fixture& f, std::string&) {
         f.now += POOL_CLIENT_TTL_MS;
         f.gate.state().sweep(f.now);  // at exactly its time it is still there
         EXPECT_EQ(f.gate.state().poolSize(), 1u);
         f.now += 1;
         f.gate.state().sweep(f.now);
         return false;
       }},
      {"a grant holder does not expire",
       [&](Fixture& f, std::string& c) {
         auto tokens = bodyOf(f.redeem(c, f.approve(c)));
         f.now += 3 * POOL_CLIENT_TTL_MS;
         f.gate.state().sweep(f.now);
         EXPECT_EQ(refresh(f, c, tokens.at("refresh_token")).status, 200u);
         return true;
       }},
      {"a client whose grants all ended goes back to the pool",
       [&](Fixture& f, std::string& c) {
         auto first = bodyOf(f.redeem(c, f.approve(c)));
         EXPECT_EQ(refresh(f, c, first.at("refresh_token")).status, 200u);
         EXPECT_EQ(refresh(f, c, first.at("refresh_token")).status, 400u);  // replayed: the family is revoked
         EXPECT_FALSE(f.gate.state().holdsGrant(c));
         EXPECT_TRUE(f.gate.state().clients.contains(c));  // back in the pool, where a flood may evict it
         fill(f, MAX_POOL_CLIENTS);
         return false;
       }},
      {"an approved code left to expire sends its client back at the sweep",
       [&](Fixture& f, std::string& c) {
         f.approve(c);
         EXPECT_TRUE(f.gate.state().holdsGrant(c));
         f.now += CODE_TTL_MS + 1;
         f.gate.state().sweep(f.now);
         EXPECT_FALSE(f.gate.state().holdsGrant(c));
         fill(f, MAX_POOL_CLIENTS);
         return false;
       }},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    Fixture f;
    std::string client = f.registerClient("under test");
    const bool survives = c.run(f, client);
    EXPECT_EQ(f.gate.state().clients.contains(client), survives) << c.name;
    EXPECT_LE(f.gate.state().poolSize(), MAX_POOL_CLIENTS) << c.name;
    EXPECT_LE(f.gate.state().poolBytes(), MAX_POOL_BYTES) << c.name;
  }
  ::testing::internal::GetCapturedStdout();
}

TEST(ClientPools, HoldersStayBoundedByTheConsentsThatMadeThem) {
  Fixture f;
  ::testing::internal::CaptureStdout();
  std::string oldest = f.registerClient("first");
  f.approve(oldest);
  for (std::size_t i = 1; i < MAX_CLIENTS; ++i) {
    ClientRecord r{crypto::randomHex(16), "consented", {kRedirect}};
    std::string id = r.client_id;
    f.gate.state().addClient(std::move(r), f.now);
    f.gate.state().promoteClient(id);
  }
  EXPECT_TRUE(f.gate.state().clients.contains(oldest));
  std::string newest = f.registerClient("last");
  f.approve(newest);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(f.gate.state().clients.contains(oldest));  // the user's own oldest made room
  EXPECT_TRUE(f.gate.state().holdsGrant(newest));
  EXPECT_EQ(f.gate.state().clients.size(), MAX_CLIENTS);
}

// A registration as it arrives: the body text, parsed by the HTTP front.
http::Response registerRaw(Gate& gate, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/oauth/register";
  r.headers = {{"host", "127.0.0.1:8787"}, {"content-type", "application/json"}};
  r.body = body;
  EXPECT_FALSE(http::parseBody(r).has_value());
  return registerClient(gate, r);
}

// A registration body of exactly `bytes` bytes, padded with a member that
// registration ignores.
std::string bodyOfSize(std::size_t bytes) {
  std::string head = R"({"client_name":"pad","redirect_uris":["http://127.0.0.1:1/cb"],"x":")";
  std::string tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string urisOf(std::size_t count, std::size_t length) {
  std::string prefix = "https://cb.example/";
  json::array uris;
  for (std::size_t i = 0; i < count; ++i) {
    std::string uri = prefix + std::to_string(i) + "-";
    uri += std::string(length - uri.size(), 'u');
    uris.emplace_back(uri);
  }
  return json::serialize(uris);
}

TEST(Registration, BoundsAtAndPastEachLimit) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* error;  // nothing for a 201
    const char* description;
  } cases[] = {
      {"body at 64 KiB", bodyOfSize(MAX_REGISTRATION_BODY_BYTES), 201, nullptr, nullptr},
      {"body past 64 KiB", bodyOfSize(MAX_REGISTRATION_BODY_BYTES + 1), 413, "invalid_client_metadata",
       "the registration body is larger than 64 KiB"},
      {"10 redirect URIs", R"({"redirect_uris":)" + urisOf(MAX_REDIRECT_URIS, 40) + "}", 201, nullptr, nullptr},
      {"11 redirect URIs", R"({"redirect_uris":)" + urisOf(MAX_REDIRECT_URIS + 1, 40) + "}", 400,
       "invalid_redirect_uri", "at most 10 redirect_uris are accepted"},
      {"a URI of 2048 bytes", R"({"redirect_uris":)" + urisOf(1, MAX_REDIRECT_URI_BYTES) + "}", 201, nullptr, nullptr},
      {"a URI of 2049 bytes", R"({"redirect_uris":)" + urisOf(1, MAX_REDIRECT_URI_BYTES + 1) + "}", 400,
       "invalid_redirect_uri", "a redirect URI is longer than 2048 bytes"},
      {"a URI that is not a string", R"({"redirect_uris":["http://127.0.0.1:1/cb",{"u":1}]})", 400,
       "invalid_redirect_uri", "each redirect URI must be a string"},
      {"a name of 256 bytes", R"({"client_name":")" + std::string(MAX_CLIENT_NAME_BYTES, 'n') +
                                  R"(","redirect_uris":["http://127.0.0.1:1/cb"]})",
       201, nullptr, nullptr},
      {"a name of 257 bytes", R"({"client_name":")" + std::string(MAX_CLIENT_NAME_BYTES + 1, 'n') +
                                  R"(","redirect_uris":["http://127.0.0.1:1/cb"]})",
       400, "invalid_client_metadata", "client_name is longer than 256 bytes"},
      {"a name of 86 three-byte characters (258 bytes)",
       R"({"client_name":")" + repeat("\xE2\x98\x83", 86) + R"(","redirect_uris":["http://127.0.0.1:1/cb"]})",
       400, "invalid_client_metadata", "client_name is longer than 256 bytes"},
      {"no redirect_uris", R"({"client_name":"x"})", 400, "invalid_redirect_uri", "redirect_uris is required"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ::testing::internal::CaptureStdout();
    auto res = registerRaw(f.gate, c.body);
    std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.error) {
      EXPECT_EQ(bodyOf(res), (json::object{{"error", c.error}, {"error_description", c.description}})) << c.name;
      EXPECT_TRUE(f.gate.state().clients.empty()) << c.name;
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_EQ(f.gate.state().clients.size(), 1u) << c.name;
    }
  }
}

TEST(Bounds, ClientStoreStaysWithinItsBytes) {
  Fixture f;
  // The largest records registration lets through.
  std::string body = R"({"client_name":")" + std::string(MAX_CLIENT_NAME_BYTES, 'n') +
                     R"(","redirect_uris":)" + urisOf(MAX_REDIRECT_URIS, MAX_REDIRECT_URI_BYTES) + "}";
  ::testing::internal::CaptureStdout();
  std::string first = std::string(bodyOf(registerRaw(f.gate, body)).at("client_id").as_string());
  std::size_t perRecord = f.gate.state().poolBytes();
  EXPECT_GT(perRecord, MAX_REDIRECT_URIS * MAX_REDIRECT_URI_BYTES);
  const std::size_t fit = MAX_POOL_BYTES / perRecord;
  for (std::size_t i = 1; i < fit; ++i) registerRaw(f.gate, body);
  EXPECT_TRUE(f.gate.state().clients.contains(first));
  EXPECT_EQ(f.gate.state().clients.size(), fit);
  std::string last = std::string(bodyOf(registerRaw(f.gate, body)).at("client_id").as_string());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(f.gate.state().clients.contains(first));  // the oldest made room
  EXPECT_TRUE(f.gate.state().clients.contains(last));
  EXPECT_EQ(f.gate.state().clients.size(), fit);
  EXPECT_LE(f.gate.state().poolBytes(), MAX_POOL_BYTES);
}

TEST(Consent, NamesWhereTheCodeGoes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://claude.ai/api/mcp/auth_callback?x=1", "claude.ai"},
      {"https://cb.example:8443/cb", "cb.example:8443"},
      {"HTTPS://CB.Example:443/cb", "cb.example"},
      {"http://127.0.0.1:8976/callback", "http://127.0.0.1:8976"},
      {"http://[::1]/cb", "http://[::1]"},
      {"http://B\xC3\x9C" "CHER.example/cb", "http://xn--bcher-kva.example"},  // never a look-alike
      {"myapp://callback/path?x=1", "myapp://callback"},
      {"com.example.app:/oauth2redirect?q#f", "com.example.app:/oauth2redirect"},
      {"urn:ietf:wg:oauth:2.0:oob", "urn:ietf:wg:oauth:2.0:oob"},
      {"not a url", "not a url"},
      {"bad\nline", "bad\\nline"},
  };
  for (const auto& [uri, named] : cases) EXPECT_EQ(codeDestination(uri), named) << uri;
}

TEST(Consent, EscapesEveryInsertedValue) {
  AuthzFields fields{{{"client_id", "a\"b"}, {"redirect_uri", "x'y"}, {"response_type", "code"},
                      {"code_challenge", "c"}, {"code_challenge_method", "S256"}, {"state", "<s>&"},
                      {"scope", "mcp"}, {"resource", ""}}};
  std::string page = consentPage("<b>Evil & \"Co\"</b>", "http://h", "<dest>", fields, "<err>");
  EXPECT_EQ(page.find("<b>Evil"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;Evil &amp; &quot;Co&quot;&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("value=\"a&quot;b\""), std::string::npos);
  EXPECT_NE(page.find("value=\"x&#39;y\""), std::string::npos);
  EXPECT_NE(page.find("value=\"&lt;s&gt;&amp;\""), std::string::npos);
  EXPECT_NE(page.find("&lt;err&gt;"), std::string::npos);
  EXPECT_NE(page.find("&lt;dest&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace brisk::oauth
