#include "oauth/client_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace brisk::oauth {
namespace {

constexpr const char* kUrl = "https://client.example/oauth/client.json";

TEST(ClientIdKind, DocumentUrlsAndOtherIds) {
  struct Case {
    const char* id;
    ClientIdKind kind;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", ClientIdKind::Registered},
      {"", ClientIdKind::Registered},
      {kUrl, ClientIdKind::Document},
      {"https://client.example:8443/c", ClientIdKind::Document},
      {"https://client.example/c?v=1", ClientIdKind::Document},
      {"http://client.example/client.json", ClientIdKind::BadUrl},
      {"https://client.example", ClientIdKind::BadUrl},
      {"https://client.example/", ClientIdKind::BadUrl},
      {"https://client.example/c#frag", ClientIdKind::BadUrl},
      {"https://user:pw@client.example/c", ClientIdKind::BadUrl},
      {"https://client.example/a/../c", ClientIdKind::BadUrl},
      {"https://client.example/./c", ClientIdKind::BadUrl},
      {"https://client.example/a/%2E%2E/c", ClientIdKind::BadUrl},
      {"https://", ClientIdKind::BadUrl},
      {"https://client.example/c\n[oauth] approved", ClientIdKind::BadUrl},
      {"https://client.example/a b", ClientIdKind::BadUrl},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyClientId(c.id).kind, c.kind) << c.id;
}

FetchResult ok(std::string body) {
  FetchResult r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

std::string doc(std::string extra = "", std::string id = kUrl) {
  return R"({"client_id":")" + id +
         R"(","client_name":"Example <Agent>","redirect_uris":["http://127.0.0.1:3000/cb","https://app.example/cb"])" +
         extra + "}";
}

TEST(MetadataDocument, AGoodDocumentBecomesAClientRecord) {
  auto v = validateMetadataDocument(kUrl, ok(doc(R"(,"token_endpoint_auth_method":"none","logo_uri":"x")")));
  ASSERT_TRUE(std::holds_alternative<ClientRecord>(v)) << std::get<std::string>(v);
  const auto& c = std::get<ClientRecord>(v);
  EXPECT_EQ(c.client_id, kUrl);
  EXPECT_EQ(c.client_name, "Example <Agent>");
  EXPECT_EQ(c.redirect_uris.size(), 2u);
  EXPECT_EQ(c.token_endpoint_auth_method, "none");
  ASSERT_TRUE(c.document);
  EXPECT_EQ(c.document->host, "client.example");
  EXPECT_FALSE(c.document->localRedirectsOnly);

  auto local = validateMetadataDocument(
      "https://x.example:8443/c", ok(R"({"client_id":"https://x.example:8443/c","redirect_uris":["http://localhost:1/cb"]})"));
  ASSERT_TRUE(std::holds_alternative<ClientRecord>(local));
  EXPECT_EQ(std::get<ClientRecord>(local).client_name, "Unnamed MCP client");
  EXPECT_EQ(std::get<ClientRecord>(local).document->host, "x.example:8443");
  EXPECT_TRUE(std::get<ClientRecord>(local).document->localRedirectsOnly);
}

TEST(MetadataDocument, RefusedDocuments) {
  FetchResult redirect;
  redirect.status = 302;
  FetchResult missing;
  missing.status = 404;
  FetchResult failed;
  failed.error = "timed out";
  struct Case {
    const char* what;
    FetchResult answer;
    const char* says;
  } cases[] = {
      {"a redirect", redirect, "redirects are not followed"},
      {"not found", missing, "status 404"},
      {"a failed fetch", failed, "timed out"},
      {"not JSON", ok("<html>hi</html>"), "not a JSON object"},
      {"a JSON array", ok("[1]"), "not a JSON object"},
      {"another client_id", ok(doc("", "https://client.example/other.json")), "client_id"},
      {"client_id differing by a trailing slash", ok(doc("", std::string(kUrl) + "/")), "client_id"},
      {"no redirect_uris", ok(R"({"client_id":")" + std::string(kUrl) + R"("})"), "redirect_uris"},
      {"empty redirect_uris", ok(R"({"client_id":")" + std::string(kUrl) + R"(","redirect_uris":[]})"), "redirect_uris"},
      {"a redirect_uris member not text", ok(R"({"client_id":")" + std::string(kUrl) + R"(","redirect_uris":[1]})"), "not text"},
      {"client_secret_basic", ok(doc(R"(,"token_endpoint_auth_method":"client_secret_basic")")), "other than none"},
      {"private_key_jwt", ok(doc(R"(,"token_endpoint_auth_method":"private_key_jwt")")), "other than none"},
      {"a client_secret", ok(doc(R"(,"client_secret":"s3cret")")), "shared secret"},
      {"an unknown application_type", ok(doc(R"(,"application_type":"desktop")")), "application_type"},
      {"a web client with a loopback redirect", ok(doc(R"(,"application_type":"web")")), "web client"},
  };
  for (const auto& c : cases) {
    auto v = validateMetadataDocument(kUrl, c.answer);
    ASSERT_TRUE(std::holds_alternative<std::string>(v)) << c.what;
    EXPECT_NE(std::get<std::string>(v).find(c.says), std::string::npos) << c.what << ": " << std::get<std::string>(v);
  }
}

TEST(MetadataCacheLifetime, HeadersWithinBounds) {
  const std::int64_t now = 1'800'000'000'000;
  auto with = [](std::string cc, std::string expires = "", std::string date = "", std::string age = "") {
    FetchResult r;
    r.cacheControl = std::move(cc);
    r.expires = std::move(expires);
    r.date = std::move(date);
    r.age = std::move(age);
    return r;
  };
  EXPECT_EQ(cacheLifetimeMs(with(""), now), METADATA_DEFAULT_CACHE_MS);
  EXPECT_EQ(cacheLifetimeMs(with("public, max-age=3600"), now), 3'600'000);
  EXPECT_EQ(cacheLifetimeMs(with("max-age=3600", "", "", "600"), now), 3'000'000);
  EXPECT_EQ(cacheLifetimeMs(with("max-age=5"), now), METADATA_MIN_CACHE_MS);
  EXPECT_EQ(cacheLifetimeMs(with("max-age=31536000"), now), METADATA_MAX_CACHE_MS);
  EXPECT_EQ(cacheLifetimeMs(with("no-store"), now), METADATA_MIN_CACHE_MS);
  EXPECT_EQ(cacheLifetimeMs(with("max-age=600, No-Cache"), now), METADATA_MIN_CACHE_MS);
  EXPECT_EQ(cacheLifetimeMs(with("", "Wed, 21 Oct 2026 08:28:00 GMT", "Wed, 21 Oct 2026 07:28:00 GMT"), now), 3'600'000);
  EXPECT_EQ(cacheLifetimeMs(with("", "0"), now), METADATA_MIN_CACHE_MS);
}

TEST(MetadataCacheStore, FreshUntilItsLifetimeEnds) {
  MetadataCache cache;
  ClientRecord c;
  c.client_id = kUrl;
  cache.put(c, 1000);
  EXPECT_NE(cache.fresh(kUrl, 1000), nullptr);
  EXPECT_EQ(cache.fresh(kUrl, 1001), nullptr);
  cache.put(c, 5000);  // a refetch replaces the entry
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.fresh(kUrl, 2000), nullptr);
  cache.drop(kUrl);
  EXPECT_EQ(cache.fresh(kUrl, 2000), nullptr);
}

}  // namespace
}  // namespace brisk::oauth
