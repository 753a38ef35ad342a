#include "oauth/redirect_rules.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brisk::oauth {
namespace {

namespace json = boost::json;

TEST(RedirectRules, WebAndNativeClients) {
  struct Case {
    const char* type;
    const char* uri;
    bool ok;
  } cases[] = {
      {"web", "https://app.example/callback", true},
      {"web", "https://app.example/cb?x=1", true},
      {"web", "http://app.example/callback", false},
      {"web", "https://localhost/callback", false},
      {"web", "https://127.0.0.1/callback", false},
      {"web", "https://app.example/cb#frag", false},
      {"web", "com.example.app:/callback", false},
      {"native", "http://127.0.0.1:33418/callback", true},
      {"native", "http://localhost:8976/cb", true},
      {"native", "http://[::1]:8976/cb", true},
      {"native", "com.example.app:/oauth", true},
      {"native", "cursor://anysphere.cursor-retrieval/oauth/callback", true},
      {"native", "https://app.example/callback", false},
      {"native", "http://app.example/callback", false},
      {"native", "javascript:alert(1)", false},
      {"native", "not a url", false},
  };
  for (const auto& c : cases) {
    json::array uris{c.uri};
    EXPECT_EQ(!refuseRedirectUris(c.type, uris).has_value(), c.ok) << c.type << " " << c.uri;
  }
}

TEST(RedirectRules, RegistrationDeclaringNoApplicationTypeIsTakenAsBefore) {
  auto body = [](const char* text) { return json::parse(text).as_object(); };
  EXPECT_FALSE(refuseRegistration(body(R"({"redirect_uris":["not a url","http://app.example/cb"]})")));
  EXPECT_FALSE(refuseRegistration(body(R"({"application_type":"native","redirect_uris":["http://127.0.0.1:1/cb"]})")));
  auto badType = refuseRegistration(body(R"({"application_type":"desktop","redirect_uris":["http://127.0.0.1:1/cb"]})"));
  ASSERT_TRUE(badType);
  EXPECT_EQ(badType->error, "invalid_client_metadata");
  auto notText = refuseRegistration(body(R"({"application_type":1,"redirect_uris":["http://127.0.0.1:1/cb"]})"));
  ASSERT_TRUE(notText);
  EXPECT_EQ(notText->error, "invalid_client_metadata");
  auto mixed = refuseRegistration(body(R"({"application_type":"web","redirect_uris":["https://a.example/cb","http://localhost:1/cb"]})"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->error, "invalid_redirect_uri");
  EXPECT_NE(mixed->description.find("http://localhost:1/cb"), std::string::npos);
}

TEST(RedirectRules, LoopbackOnly) {
  EXPECT_TRUE(onlyLoopbackRedirects(json::array{"http://localhost:1/a", "http://127.0.0.1:2/b", "http://[::1]/c"}));
  EXPECT_FALSE(onlyLoopbackRedirects(json::array{"http://localhost:1/a", "https://app.example/cb"}));
  EXPECT_FALSE(onlyLoopbackRedirects(json::array{}));
}

}  // namespace
}  // namespace brisk::oauth
