#include "oauth/state_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>


namespace brisk::oauth {
namespace {

constexpr const char* kPass = "correct-horse-battery-staple-42";
constexpr std::int64_t kNow = 1'700'000'000'000;

// A state with something in every store the file keeps, and things it
// leaves out: a code, the failure count and an expired access token.
GateState sample() {
  GateState s;
  s.addClient(ClientRecord{"0123456789abcdef0123456789abcdef", "Editor \"one\"", {"http://127.0.0.1:9/cb"}}, kNow);
  ClientRecord second{"fedcba9876543210fedcba9876543210", "Second", {"https://a.test/cb", "myapp:/cb"}};
  second.application_type = "native";
  s.addClient(second, kNow);
  ClientRecord doc{"https://docs.test/client.json", "Doc client", {"https://docs.test/cb"}};
  doc.document = DocumentIdentity{"docs.test", true};
  s.addClient(doc, kNow);
  s.addClient(ClientRecord{"00000000000000000000000000000000", "Never consented", {"http://127.0.0.1:9/cb"}}, kNow);
  s.addRefresh(tokenKey("r1"), RefreshRecord{"0123456789abcdef0123456789abcdef", "http://a.test/mcp", "mcp", "F1"});
  // Texts as a form may carry them: quotes, backslashes, control bytes, bytes that are not UTF-8.
  s.addRefresh(tokenKey("r2"),
               RefreshRecord{"fedcba9876543210fedcba9876543210", "https://b.test/\"m\\c\x01p\xff", "mcp", "F2"});
  s.addRefresh(tokenKey("r3"), RefreshRecord{"https://docs.test/client.json", "http://a.test/mcp", "mcp", "F3"});
  s.markRotated(tokenKey("r0"), {"F1", "0123456789abcdef0123456789abcdef"});
  s.access[tokenKey("a1")] = AccessRecord{"0123456789abcdef0123456789abcdef", "http://a.test/mcp", "mcp", kNow, "F1"};
  s.access[tokenKey("a0")] = AccessRecord{"0123456789abcdef0123456789abcdef", "http://a.test/mcp", "mcp", kNow - 1, "F1"};
  s.codes["code"] = CodeRecord{"0123456789abcdef0123456789abcdef", "http://127.0.0.1:9/cb", "x", "", "mcp", kNow};
  s.failures = 3;
  s.settleClients(kNow);
  return s;
}

std::string sealedSample() {
  return sealStateFile(StateKeys::fresh(kPass), encodeStores(sample(), kNow));
}

TEST(StateFile, RoundTripKeepsWhatAClientNeedsAndNothingElse) {
  DecodedState d = decodeStateFile(sealedSample(), kPass, kNow);
  ASSERT_EQ(d.outcome, DecodedState::Outcome::Restored) << d.why;
  const GateState& s = *d.state;
  ASSERT_EQ(s.clients.size(), 3u);  // the client without a grant is not kept
  EXPECT_FALSE(s.clients.contains("00000000000000000000000000000000"));
  const ClientRecord& doc = s.clients.at("https://docs.test/client.json");
  ASSERT_TRUE(doc.document.has_value());
  EXPECT_EQ(doc.document->host, "docs.test");
  EXPECT_TRUE(doc.document->localRedirectsOnly);
  EXPECT_FALSE(s.clients.at("fedcba9876543210fedcba9876543210").document.has_value());
  const ClientRecord& second = s.clients.at("fedcba9876543210fedcba9876543210");
  EXPECT_EQ(second.client_name, "Second");
  EXPECT_EQ(second.redirect_uris.size(), 2u);
  EXPECT_EQ(second.application_type, "native");
  EXPECT_EQ(s.clients.at("0123456789abcdef0123456789abcdef").client_name, "Editor \"one\"");
  // Oldest first, as the bounds evict.
  EXPECT_EQ(s.clientsToKeep(kNow).front()->client_id, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(s.holdsGrant("https://docs.test/client.json"));
  EXPECT_EQ(s.refreshOrder().front(), tokenKey("r1"));

  ASSERT_EQ(s.refresh.size(), 3u);
  EXPECT_EQ(s.refresh.at(tokenKey("r2")).aud, "https://b.test/\"m\\c\x01p\xff");
  EXPECT_EQ(s.refresh.at(tokenKey("r2")).family, "F2");
  ASSERT_EQ(s.rotated.size(), 1u);
  EXPECT_EQ(s.rotated.at(tokenKey("r0")).family, "F1");
  ASSERT_EQ(s.access.size(), 1u);  // the expired one is left out
  EXPECT_EQ(s.access.at(tokenKey("a1")).expiresAt, kNow);
  EXPECT_TRUE(s.codes.empty());
  EXPECT_EQ(s.failures, 0);
}

TEST(StateFile, AFloodOfRegistrationsAddsNothingToTheFile) {
  GateState s = sample();
  const std::string before = encodeStores(s, kNow);
  for (std::size_t i = 0; i < 2 * MAX_POOL_CLIENTS; ++i)
    s.addClient(ClientRecord{std::to_string(i), std::string(MAX_CLIENT_NAME_BYTES, 'n'), {"http://127.0.0.1:9/cb"}}, kNow);
  EXPECT_EQ(encodeStores(s, kNow), before);
}

TEST(StateFile, HoldsNoTokenAndNoPassphrase) {
  std::string file = sealedSample();
  for (const char* secret : {"r1", "r2", "a1", kPass}) {
    // Tokens are short here: look for them as JSON texts.
    EXPECT_EQ(file.find("\"" + std::string(secret) + "\""), std::string::npos) << secret;
  }
  EXPECT_EQ(file.find(kPass), std::string::npos);
  EXPECT_NE(file.find(tokenKey("r1")), std::string::npos);
}

TEST(StateFile, AccessTokensExpiredByTheTimeOfReadingAreDropped) {
  DecodedState d = decodeStateFile(sealedSample(), kPass, kNow + 1);
  ASSERT_EQ(d.outcome, DecodedState::Outcome::Restored);
  EXPECT_TRUE(d.state->access.empty());
  EXPECT_EQ(d.state->refresh.size(), 3u);  // refresh tokens do not expire
}

// ---- files that are not used ---------------------------------------------------

struct Unusable {
  std::string name;
  std::function<std::string(std::string)> spoil;  // from a good file
  DecodedState::Outcome outcome;
  std::string why;  // part of the reason given
};
void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Seals stores of our own making under the right passphrase: what only a
// writer holding the key could produce.
std::string sealedStores(std::string stores) { return sealStateFile(StateKeys::fresh(kPass), stores); }

class UnusableFiles : public testing::TestWithParam<Unusable> {};

TEST_P(UnusableFiles, AreRefusedWithTheirReason) {
  const Unusable& c = GetParam();
  DecodedState d = decodeStateFile(c.spoil(sealedSample()), kPass, kNow);
  EXPECT_EQ(d.outcome, c.outcome);
  EXPECT_NE(d.why.find(c.why), std::string::npos) << d.why;
  EXPECT_EQ(d.state, nullptr);
}

using O = DecodedState::Outcome;
INSTANTIATE_TEST_SUITE_P(
    StateFile, UnusableFiles,
    testing::Values(
        Unusable{"Empty", [](std::string) { return std::string(); }, O::SetAside, "empty"},
        Unusable{"NotOurs", [](std::string) { return std::string("{\"clients\":[]}\n"); }, O::SetAside, "not a state file"},
        Unusable{"UnknownVersion", [](std::string f) { return replaced(f, "version 1\n", "version 2\n"); }, O::SetAside,
                 "version 2"},
        Unusable{"VersionNotANumber", [](std::string f) { return replaced(f, "version 1\n", "version 01\n"); },
                 O::SetAside, "version line"},
        Unusable{"CutInTheHeader", [](std::string f) { return f.substr(0, 40); }, O::SetAside, "header"},
        Unusable{"CutInTheStores", [](std::string f) { return f.substr(0, f.find("\"refresh\"")); }, O::SetAside,
                 "cut short"},
        Unusable{"CutInTheSeal", [](std::string f) { return f.substr(0, f.size() - 10); }, O::SetAside, "cut short"},
        Unusable{"LastLineFeedMissing", [](std::string f) { return f.substr(0, f.size() - 1); }, O::SetAside,
                 "cut short"},
        Unusable{"Unsealed", [](std::string f) { return f.substr(0, f.rfind("seal ")); }, O::SetAside, "unsealed"},
        Unusable{"AlteredByte", [](std::string f) { return replaced(f, "Second", "Secönd"); }, O::SetAside, "altered"},
        Unusable{"AlteredExpiry",
                 [](std::string f) { return replaced(f, std::to_string(kNow), std::to_string(kNow + 9)); },
                 O::SetAside, "altered"},
        Unusable{"TrailingBytes", [](std::string f) { return f + "x"; }, O::SetAside, "cut short"},
        Unusable{"SealedButNotJson", [](std::string) { return sealedStores("{\"clients\":["); }, O::SetAside,
                 "unreadable"},
        Unusable{"SealedWithABadDigest",
                 [](std::string) {
                   return sealedStores("{\"clients\":[],\"refresh\":[[\"abc\",\"c\",\"a\",\"mcp\",\"F\"]],"
                                       "\"rotated\":[],\"access\":[]}");
                 },
                 O::SetAside, "digest"},
        Unusable{"SealedWithAListMissing",
                 [](std::string) { return sealedStores("{\"clients\":[],\"refresh\":[],\"rotated\":[]}"); },
                 O::SetAside, "\"access\""},
        Unusable{"OtherPassphrase",
                 [](std::string) {
                   return sealStateFile(StateKeys::fresh("another-passphrase-of-length"), encodeStores(sample(), kNow));
                 },
                 O::OtherPassphrase, ""}),
    [](const testing::TestParamInfo<Unusable>& info) { return info.param.name; });

TEST(StateFile, EntriesPastTheBoundsGiveWayOldestFirst) {
  std::string stores = "{\"clients\":[],\"refresh\":[";
  const std::size_t n = MAX_REFRESH_TOKENS + 3;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) stores += ',';
    stores += "[\"" + tokenKey(std::to_string(i)) + "\",\"c\",\"aud\",\"mcp\",\"F" + std::to_string(i) + "\"]";
  }
  stores += "],\"rotated\":[],\"access\":[]}";
  DecodedState d = decodeStateFile(sealedStores(stores), kPass, kNow);
  ASSERT_EQ(d.outcome, DecodedState::Outcome::Restored) << d.why;
  EXPECT_EQ(d.state->refresh.size(), MAX_REFRESH_TOKENS);
  EXPECT_FALSE(d.state->refresh.contains(tokenKey("0")));
  EXPECT_TRUE(d.state->refresh.contains(tokenKey(std::to_string(n - 1))));
}

TEST(StateFile, KeysDependOnPassphraseAndSalt) {
  StateKeys a(kPass, "00112233445566778899aabbccddeeff");
  StateKeys same(kPass, "00112233445566778899aabbccddeeff");
  StateKeys otherSalt(kPass, "ffeeddccbbaa99887766554433221100");
  StateKeys otherPass("another-passphrase-of-length", "00112233445566778899aabbccddeeff");
  EXPECT_EQ(a.check(), same.check());
  EXPECT_EQ(a.seal("x"), same.seal("x"));
  EXPECT_NE(a.check(), otherSalt.check());
  EXPECT_NE(a.check(), otherPass.check());
  EXPECT_NE(a.seal("x"), otherPass.seal("x"));
  EXPECT_NE(a.seal("x"), a.check());
}

}  // namespace
}  // namespace brisk::oauth
