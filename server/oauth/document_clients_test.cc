#include "oauth/document_clients.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "test_support.h"

namespace brisk::oauth {
namespace {

// No test here reaches the network: every document URL names a loopback
// address or a port that the default policy refuses before any connection.
constexpr const char* kRefusedUrl = "https://127.0.0.1/client.json";

struct Fixture {
  std::int64_t now = 1'000'000;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>("passphrase-0123456789", [this] { return now; });
  ChangeSet changes;
  Fixture() { gate->setDocuments(std::make_shared<DocumentClients>(FetchSettings{})); }
};

http::Request authorizeGetFor(std::string clientId) {
  http::Request req;
  req.method = "GET";
  req.target = "/oauth/authorize?client_id=" + url::percentEncode(clientId, url::EncodeSet::kComponent);
  req.path = "/oauth/authorize";
  return req;
}

http::Request tokenFor(std::string clientId, std::string code) {
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/oauth/token";
  req.bodyKind = http::BodyKind::Form;
  req.form = {{"grant_type", "authorization_code"}, {"code", std::move(code)}, {"client_id", std::move(clientId)}};
  return req;
}

TEST(DocumentClients, AuthorizeLeavesIssuedIdsAloneAndRefusesBadDocumentUrlsAsText) {
  Fixture f;
  auto run = [&](std::string id) { return testing::runAwaitable(admitAuthorizeClient(*f.gate, authorizeGetFor(id), f.changes)); };
  EXPECT_FALSE(run("0123456789abcdef0123456789abcdef"));
  auto http = run("http://client.example/c.json");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->status, 400u);
  EXPECT_EQ(http->body, "Authorization error: a client_id URL must use https");
  auto loopback = run(kRefusedUrl);
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->status, 400u);
  EXPECT_NE(loopback->body.find("client metadata document refused: the address 127.0.0.1 is not on the public internet"),
            std::string::npos)
      << loopback->body;
  EXPECT_FALSE(f.gate->state().clients.contains(kRefusedUrl));
}

TEST(DocumentClients, ACachedDocumentIsRegisteredWithoutFetchingUntilItExpires) {
  Fixture f;
  ClientRecord c;
  c.client_id = kRefusedUrl;
  c.client_name = "Cached";
  c.redirect_uris = {"http://127.0.0.1:1/cb"};
  f.gate->documents()->cache().put(c, f.now + 60'000);
  EXPECT_FALSE(testing::runAwaitable(admitAuthorizeClient(*f.gate, authorizeGetFor(kRefusedUrl), f.changes)));
  EXPECT_EQ(f.gate->state().clients.at(kRefusedUrl).client_name, "Cached");

  // Past its lifetime the document is fetched again; that fails here, and
  // the client is no longer registered.
  f.now += 60'001;
  EXPECT_TRUE(testing::runAwaitable(admitAuthorizeClient(*f.gate, authorizeGetFor(kRefusedUrl), f.changes)));
  EXPECT_FALSE(f.gate->state().clients.contains(kRefusedUrl));
}

TEST(DocumentClients, TheTokenEndpointRechecksOnlyForALiveCodeOfThatClient) {
  Fixture f;
  auto& codes = f.gate->state().codes;
  codes["c1"] = CodeRecord{kRefusedUrl, "http://127.0.0.1:1/cb", "x", "r", "mcp", f.now + CODE_TTL_MS};
  codes["c2"] = CodeRecord{"https://other.example/c.json", "http://127.0.0.1:1/cb", "x", "r", "mcp", f.now + CODE_TTL_MS};

  // A code of another client, or an unknown code: left to the token handler.
  EXPECT_FALSE(testing::runAwaitable(admitTokenClient(*f.gate, tokenFor(kRefusedUrl, "c2"), f.changes)));
  EXPECT_FALSE(testing::runAwaitable(admitTokenClient(*f.gate, tokenFor(kRefusedUrl, "nope"), f.changes)));
  EXPECT_TRUE(codes.contains("c2"));

  // The code's own client, whose document cannot be had: invalid_client, and
  // the code is used up.
  auto refusal = testing::runAwaitable(admitTokenClient(*f.gate, tokenFor(kRefusedUrl, "c1"), f.changes));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400u);
  EXPECT_NE(refusal->body.find("\"error\":\"invalid_client\""), std::string::npos) << refusal->body;
  EXPECT_FALSE(codes.contains("c1"));
}

}  // namespace
}  // namespace brisk::oauth
