#include "base/url.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brisk::url {
namespace {

namespace json = boost::json;

// ---- Web Platform Tests data ----------------------------------------------

#ifndef BRISK_WPT_URL_DIR
#define BRISK_WPT_URL_DIR ""
#endif

std::optional<json::value> loadWpt(const std::string& name) {
  std::filesystem::path file = std::filesystem::path(BRISK_WPT_URL_DIR) / name;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string str(const json::value& v) { return std::string(v.as_string()); }

// Compares one urltestdata.json case; returns why it fails, or "" if it passes.
std::string checkUrlCase(const json::object& t) {
  const std::string input = str(t.at("input"));
  std::optional<Url> url;
  if (t.at("base").is_null()) url = parse(input);
  else url = parse(input, std::string_view(str(t.at("base"))));
  if (t.contains("failure")) return url ? "parsed as " + url->href() + ", expected failure" : "";
  if (!url) return "failed, expected " + str(t.at("href"));
  std::string why;
  auto expect = [&](const char* field, const std::string& got) {
    if (!t.contains(field)) return;
    std::string want = str(t.at(field));
    if (got != want) why += std::string(field) + "=" + got + " (want " + want + ") ";
  };
  expect("href", url->href());
  expect("protocol", url->protocol());
  expect("username", url->username);
  expect("password", url->password);
  expect("host", url->hostWithPort());
  expect("hostname", url->hostname());
  expect("port", url->portString());
  expect("pathname", url->pathname());
  expect("search", url->search());
  expect("hash", url->hash());
  expect("origin", url->origin());
  expect("searchParams", SearchParams::of(*url).toString());
  return why;
}

TEST(UrlConformance, UrlTestData) {
  auto data = loadWpt("urltestdata.json");
  if (!data) GTEST_SKIP() << "urltestdata.json not found in " << BRISK_WPT_URL_DIR << ": conformance run skipped";
  int total = 0, passed = 0;
  std::ostringstream failures;
  for (const auto& item : data->as_array()) {
    if (!item.is_object()) continue;  // plain strings are comments
    ++total;
    std::string why = checkUrlCase(item.as_object());
    if (why.empty()) {
      ++passed;
    } else {
      failures << "  input=" << json::serialize(item.at("input")) << " base=" << json::serialize(item.at("base"))
               << ": " << why << "\n";
    }
  }
  std::cout << "[ WPT      ] urltestdata.json: " << passed << " of " << total << " passed\n" << failures.str();
  ASSERT_GT(total, 0);
  EXPECT_GE(passed * 100, total * 98) << "below 98%:\n" << failures.str();
}

TEST(UrlConformance, ToAscii) {
  auto data = loadWpt("toascii.json");
  if (!data) GTEST_SKIP() << "toascii.json not found in " << BRISK_WPT_URL_DIR << ": conformance run skipped";
  // libidn2 2.3.3 carries an older Unicode IDNA table: U+180E and U+206B
  // are refused instead of ignored, U+04C0, U+2183 and U+2F868 are refused
  // instead of mapped, and U+1E9E maps to "ss" instead of U+00DF.
  const std::set<std::string> kOlderIdnaTable = {
      "look\u180Eout.net", "look\u206Bout.net", "\u04C0.com", "\U0002F868.com", "\u2183.com", "\u1E9E.com",
      "\u1E9E.foo.com"};
  std::set<std::string> failing;
  int total = 0, passed = 0;
  std::ostringstream failures;
  for (const auto& item : data->as_array()) {
    if (!item.is_object()) continue;
    ++total;
    const auto& t = item.as_object();
    const std::string input = str(t.at("input"));
    auto url = parse("https://" + input + "/x");
    std::string why;
    if (t.at("output").is_null()) {
      if (url) why = "parsed to host " + url->hostname() + ", expected failure";
    } else {
      const std::string want = str(t.at("output"));
      if (!url) why = "failed, expected " + want;
      else if (url->hostname() != want || url->hostWithPort() != want || url->pathname() != "/x" ||
               url->href() != "https://" + want + "/x")
        why = "host " + url->hostname() + ", expected " + want;
    }
    if (why.empty()) {
      ++passed;
    } else {
      failures << "  " << json::serialize(item.at("input")) << ": " << why << "\n";
      if (!kOlderIdnaTable.contains(input)) failing.insert(input);
    }
  }
  std::cout << "[ WPT      ] toascii.json: " << passed << " of " << total << " passed\n" << failures.str();
  ASSERT_GT(total, 0);
  EXPECT_EQ(failing, std::set<std::string>{}) << "fail beyond the known libidn2 differences";
}

TEST(UrlConformance, PercentEncoding) {
  auto data = loadWpt("percent-encoding.json");
  if (!data) GTEST_SKIP() << "percent-encoding.json not found in " << BRISK_WPT_URL_DIR << ": conformance run skipped";
  int total = 0;
  for (const auto& item : data->as_array()) {
    if (!item.is_object()) continue;
    const auto& t = item.as_object();
    const auto& outputs = t.at("output").as_object();
    if (!outputs.contains("utf-8")) continue;  // only UTF-8 documents concern us
    ++total;
    const std::string input = str(t.at("input")), want = str(outputs.at("utf-8"));
    // The way the WPT page embeds the value: in both the query and the fragment.
    auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->search(), "?" + want) << json::serialize(item.at("input"));
    EXPECT_EQ(url->hash(), "#" + want) << json::serialize(item.at("input"));
  }
  EXPECT_GT(total, 0);
}


TEST(UrlConformance, SerialisedUrlsReadBackUnchanged) {
  // The parser and serializer together are idempotent: every href the
  // WPT inputs produce parses again to the same href.
  auto data = loadWpt("urltestdata.json");
  if (!data) GTEST_SKIP() << "urltestdata.json not found in " << BRISK_WPT_URL_DIR << ": conformance run skipped";
  int checked = 0;
  for (const auto& item : data->as_array()) {
    if (!item.is_object() || item.as_object().contains("failure")) continue;
    const auto& t = item.as_object();
    auto url = t.at("base").is_null() ? parse(str(t.at("input")))
                                      : parse(str(t.at("input")), std::string_view(str(t.at("base"))));
    if (!url) continue;
    ++checked;
    auto again = parse(url->href());
    ASSERT_TRUE(again) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
  EXPECT_GT(checked, 500);
}

using brisk::testing::quoted;

// ---- Hosts ----------------------------------------------------------------

struct HostCase {
  const char* input;
  std::optional<std::string> expected;  // null: failure
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << quoted(c.input); }

class SpecialHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(SpecialHost, ParsesAndSerialises) {
  EXPECT_EQ(parseHost(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Ipv4NumericForms, SpecialHost, ::testing::Values(
    HostCase{"127.0.0.1", "127.0.0.1"},
    HostCase{"0x7f.1", "127.0.0.1"},          // hex part, fewer parts
    HostCase{"0177.0.0.1", "127.0.0.1"},      // octal part
    HostCase{"127.1", "127.0.0.1"},           // the last part fills the rest
    HostCase{"1.256", "1.0.1.0"},
    HostCase{"0.0x300", "0.0.3.0"},
    HostCase{"2130706433", "127.0.0.1"},      // one 32-bit number
    HostCase{"0X7F000001", "127.0.0.1"},
    HostCase{"4294967295", "255.255.255.255"},
    HostCase{"0x", "0.0.0.0"},                // an empty hex number is zero
    HostCase{"1.2.3.4.", "1.2.3.4"},          // one trailing dot is dropped
    HostCase{"4294967296", std::nullopt},     // 2^32
    HostCase{"256.0.0.1", std::nullopt},      // only the last part may exceed 255
    HostCase{"1.2.65536", std::nullopt},      // last of three parts must fit 16 bits
    HostCase{"1.2.3.4.5", std::nullopt},      // too many parts
    HostCase{"1..2", std::nullopt},           // empty part
    HostCase{"09", std::nullopt},             // not octal, yet ends in a number
    HostCase{"foo.0x", std::nullopt},         // ends in a number, the rest is not one
    HostCase{"example.255", std::nullopt},
    HostCase{"99999999999999999999", std::nullopt},
    HostCase{"00x1", "00x1"},                 // not a number at all: a domain
    HostCase{"1.2.3.4x", "1.2.3.4x"}));

INSTANTIATE_TEST_SUITE_P(Ipv6, SpecialHost, ::testing::Values(
    HostCase{"[::1]", "[::1]"},
    HostCase{"[0:0::1]", "[::1]"},
    HostCase{"[::]", "[::]"},
    HostCase{"[ABCD::]", "[abcd::]"},
    HostCase{"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},      // the longest zero run
    HostCase{"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},    // the first of equal runs
    HostCase{"[1:2:3:4:5:6:7:0]", "[1:2:3:4:5:6:7:0]"}, // a lone zero stays
    HostCase{"[0001:002:03:4::]", "[1:2:3:4::]"},
    HostCase{"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
    HostCase{"[::127.0.0.1]", "[::7f00:1]"},
    HostCase{"[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]"},
    HostCase{"[1::2::3]", std::nullopt},
    HostCase{"[:1]", std::nullopt},
    HostCase{"[1:]", std::nullopt},
    HostCase{"[1:2:3]", std::nullopt},
    HostCase{"[1:2:3:4:5:6:7:8:9]", std::nullopt},
    HostCase{"[12345::]", std::nullopt},
    HostCase{"[::1.2.3]", std::nullopt},
    HostCase{"[::1.2.3.4.5]", std::nullopt},
    HostCase{"[::01.2.3.4]", std::nullopt},
    HostCase{"[::1.2.3.256]", std::nullopt},
    HostCase{"[1:2:3:4:5:6:7:1.2.3.4]", std::nullopt},
    HostCase{"[0:0::%31]", std::nullopt},
    HostCase{"[::1", std::nullopt},
    HostCase{"[www.example.com]", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Domains, SpecialHost, ::testing::Values(
    HostCase{"EXAMPLE.com", "example.com"},
    HostCase{"exa%41mple", "exaample"},       // percent-decoded, then lowercased
    HostCase{"xn--ZCA", "xn--zca"},
    HostCase{"faß.example", "xn--fa-hia.example"},   // nontransitional: ß kept
    HostCase{"☕.example", "xn--53h.example"},       // UTS #46 allows symbols
    HostCase{"例え.テスト", "xn--r8jz45g.xn--zckzah"},
    HostCase{"ＥＸＡＭＰＬＥ．ｃｏｍ", "example.com"},    // full-width letters and dot
    HostCase{"a\u3002b", "a.b"},                   // ideographic full stop
    HostCase{"a-.ß", "a-.xn--zca"},           // CheckHyphens is off
    HostCase{"-ß-", "xn-----gia"},
    HostCase{"%C3%9F", "xn--zca"},            // decoded before mapping
    HostCase{"a%25b", std::nullopt},          // decodes to a forbidden '%'
    HostCase{"a b", std::nullopt},
    HostCase{"a<b", std::nullopt},
    HostCase{"%C3", std::nullopt},            // bad UTF-8 turns into U+FFFD
    HostCase{"a\u200Db", std::nullopt},            // ZWJ outside its context
    HostCase{"\u064Aa", std::nullopt},              // right-to-left label ending in L
    HostCase{"xn--a.ß", std::nullopt},        // A-label that decodes to nothing valid
    HostCase{"xn--zca.ß", "xn--zca.xn--zca"}));

class OpaqueHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(OpaqueHost, ParsesAndSerialises) {
  EXPECT_EQ(parseHost(GetParam().input, true), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(NonSpecialSchemes, OpaqueHost, ::testing::Values(
    HostCase{"EXAMPLE.COM", "EXAMPLE.COM"},  // no lowercasing
    HostCase{"exa%2Emple", "exa%2Emple"},    // no decoding
    HostCase{"0x7f.1", "0x7f.1"},            // no IPv4 reading
    HostCase{"ñ", "%C3%B1"},
    HostCase{"a\x7F", "a%7F"},
    HostCase{"[::1]", "[::1]"},
    HostCase{"a b", std::nullopt},
    HostCase{"a^b", std::nullopt},
    HostCase{"a|b", std::nullopt},
    HostCase{"a<b", std::nullopt}));

// ---- Percent-encode sets --------------------------------------------------

struct EncodeCase {
  EncodeSet set;
  const char* input;
  const char* expected;
  bool spaceAsPlus = false;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << static_cast<int>(c.set) << ' ' << quoted(c.input); }

class PercentEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncode, EncodesExactlyItsSet) {
  const auto& c = GetParam();
  EXPECT_EQ(percentEncode(c.input, c.set, c.spaceAsPlus), c.expected);
}

// Each row walks the characters its set adds to the one before, plus some
// that it leaves alone.
INSTANTIATE_TEST_SUITE_P(Sets, PercentEncode, ::testing::Values(
    EncodeCase{EncodeSet::kC0Control, "\x01\x1F a~\x7F\u00E9%", "%01%1F a~%7F%C3%A9%"},
    EncodeCase{EncodeSet::kFragment, " \"<>`#?{}'", "%20%22%3C%3E%60#?{}'"},
    EncodeCase{EncodeSet::kQuery, " \"#<>`'?", "%20%22%23%3C%3E`'?"},
    EncodeCase{EncodeSet::kSpecialQuery, " \"#<>'`", "%20%22%23%3C%3E%27`"},
    EncodeCase{EncodeSet::kPath, "?^`{}'/:@", "%3F%5E%60%7B%7D'/:@"},
    EncodeCase{EncodeSet::kUserinfo, "/:;=@[\\]|$&+,", "%2F%3A%3B%3D%40%5B%5C%5D%7C$&+,"},
    EncodeCase{EncodeSet::kComponent, "$%&+,!'()~", "%24%25%26%2B%2C!'()~"},
    EncodeCase{EncodeSet::kFormUrlencoded, "!'()~ *-._aZ09", "%21%27%28%29%7E+*-._aZ09", true},
    EncodeCase{EncodeSet::kFormUrlencoded, " ", "%20"},
    EncodeCase{EncodeSet::kPath, "\xF0\x9F\x8E\x89", "%F0%9F%8E%89"},
    EncodeCase{EncodeSet::kPath, "a\xFF" "b", "a%EF%BF%BDb"}));  // bad UTF-8 reads as U+FFFD

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  EXPECT_EQ(percentDecode("%41%2b%2B"), "A++");
  EXPECT_EQ(percentDecode("%25%s%1G%"), "%%s%1G%");
  EXPECT_EQ(percentDecode("%4"), "%4");
  EXPECT_EQ(percentDecode("%C3%A9%00"), std::string("\xC3\xA9\0", 3));
}

// ---- Whole URLs -----------------------------------------------------------

struct HrefCase {
  const char* input;
  std::optional<std::string> href;  // null: failure
};

void PrintTo(const HrefCase& c, std::ostream* os) { *os << quoted(c.input); }

class Href : public ::testing::TestWithParam<HrefCase> {};

TEST_P(Href, Serialises) {
  auto url = parse(GetParam().input);
  ASSERT_EQ(url.has_value(), GetParam().href.has_value()) << (url ? url->href() : "failure");
  if (url) {
    EXPECT_EQ(url->href(), *GetParam().href);
  }
}

INSTANTIATE_TEST_SUITE_P(PathNormalisation, Href, ::testing::Values(
    HrefCase{"http://h/a/./b/../c", "http://h/a/c"},
    HrefCase{"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
    HrefCase{"http://h/a/.%2E", "http://h/"},
    HrefCase{"http://h/a/b/..", "http://h/a/"},
    HrefCase{"http://h/a/b/.", "http://h/a/b/"},
    HrefCase{"http://h/../..", "http://h/"},
    HrefCase{"http://h/a/..%2f", "http://h/a/..%2f"},        // an encoded slash is no separator
    HrefCase{"http://h/.../", "http://h/.../"},
    HrefCase{"http://h/a\\b\\..\\c", "http://h/a/c"},         // backslash separates in special URLs
    HrefCase{"myapp://h/a\\b/../c", "myapp://h/c"},          // and is data elsewhere
    HrefCase{"myapp:/a/../../b", "myapp:/b"},
    HrefCase{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
    HrefCase{"web+demo:/a/..//not-a-host/", "web+demo:/.//not-a-host/"},
    HrefCase{"http://h/{x} \"y\"", "http://h/%7Bx%7D%20%22y%22"},
    HrefCase{"file:///C|/x/../..", "file:///C:/"},            // the drive letter stays
    HrefCase{"file:c:\\foo\\bar", "file:///c:/foo/bar"},
    HrefCase{"file://localhost/etc/..", "file:///"},
    HrefCase{"file://C:/x", "file:///C:/x"},                   // a drive letter is no host
    HrefCase{"file:///a/C:/b/../..", "file:///a/"}));  // only a first-segment drive is kept

INSTANTIATE_TEST_SUITE_P(OpaquePaths, Href, ::testing::Values(
    HrefCase{"urn:ietf:wg:oauth:2.0:oob", "urn:ietf:wg:oauth:2.0:oob"},
    HrefCase{"mailto:Joe@Example.org?subject=a b", "mailto:Joe@Example.org?subject=a%20b"},
    HrefCase{"sc:a b c", "sc:a b c"},
    HrefCase{"sc:a ?q", "sc:a%20?q"},      // a space before the query must survive re-parsing
    HrefCase{"sc:a #f", "sc:a%20#f"},
    HrefCase{"sc:\xC3\xA9\x7F", "sc:%C3%A9%7F"},
    HrefCase{"sc:{}/../x", "sc:{}/../x"}));

INSTANTIATE_TEST_SUITE_P(Ports, Href, ::testing::Values(
    HrefCase{"http://h:80/", "http://h/"},
    HrefCase{"https://h:443/", "https://h/"},
    HrefCase{"ws://h:80/", "ws://h/"},
    HrefCase{"wss://h:443/", "wss://h/"},
    HrefCase{"ftp://h:21/", "ftp://h/"},
    HrefCase{"http://h:0080/", "http://h/"},
    HrefCase{"http://h:443/", "http://h:443/"},     // another scheme's default is kept
    HrefCase{"myapp://h:80/", "myapp://h:80/"},     // non-special schemes have no default
    HrefCase{"http://h:/", "http://h/"},
    HrefCase{"http://h:0/", "http://h:0/"},
    HrefCase{"http://h:65535/", "http://h:65535/"},
    HrefCase{"http://h:65536/", std::nullopt},
    HrefCase{"http://h:99999999999999999999/", std::nullopt},
    HrefCase{"http://h:8x/", std::nullopt},
    HrefCase{"http://h:-1/", std::nullopt},
    HrefCase{"http://[::1]:6274/cb", "http://[::1]:6274/cb"},
    HrefCase{"file://h:80/", std::nullopt},          // file URLs have no port
    HrefCase{"http://:80/", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(Authority, Href, ::testing::Values(
    HrefCase{"HTTPS://User:Pa%20ss@Example.COM:443/p?q#", "https://User:Pa%20ss@example.com/p?q#"},
    HrefCase{"https://a@b@c/", "https://a%40b@c/"},
    HrefCase{"https://a:b:c@h/", "https://a:b%3Ac@h/"},
    HrefCase{"https://:@h/", "https://h/"},
    HrefCase{"https://u @h/", "https://u%20@h/"},
    HrefCase{"https://user@/", std::nullopt},
    HrefCase{"http:///\\\\h/x", "http://h/x"},       // extra slashes before a special host
    HrefCase{"http:h/x", "http://h/x"},
    HrefCase{"myapp://u:p@cb/", "myapp://u:p@cb/"},
    HrefCase{"myapp://", "myapp://"},
    HrefCase{"myapp:///cb", "myapp:///cb"},
    HrefCase{"http://", std::nullopt},
    HrefCase{"http://?x", std::nullopt},
    HrefCase{"https://exa%23mple.org/", std::nullopt}));

INSTANTIATE_TEST_SUITE_P(InputCleanup, Href, ::testing::Values(
    HrefCase{"  \x01http://h/\x1F ", "http://h/"},   // C0 controls and spaces trimmed
    HrefCase{"ht\ttp://h/a\nb\r", "http://h/ab"},     // tabs and newlines dropped anywhere
    HrefCase{"http://h/\xFF", "http://h/%EF%BF%BD"},
    HrefCase{"", std::nullopt},
    HrefCase{"callback", std::nullopt},            // no scheme and no base
    HrefCase{"//h/cb", std::nullopt},
    HrefCase{"1http://h/", std::nullopt}));

TEST(Url, RelativeReferencesNeedAUsableBase) {
  auto base = parse("http://h/a/b?q#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(parse("../c", &*base)->href(), "http://h/c");
  EXPECT_EQ(parse("?x", &*base)->href(), "http://h/a/b?x");
  EXPECT_EQ(parse("#y", &*base)->href(), "http://h/a/b?q#y");
  EXPECT_EQ(parse("", &*base)->href(), "http://h/a/b?q");
  EXPECT_EQ(parse("//other/x", &*base)->href(), "http://other/x");
  EXPECT_EQ(parse("myapp:x", &*base)->href(), "myapp:x");
  auto opaque = parse("mailto:a@b");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(parse("x", &*opaque));
  EXPECT_EQ(parse("#f", &*opaque)->href(), "mailto:a@b#f");
  EXPECT_FALSE(parse("x", std::string_view("not a base")));
}

// ---- Components and origin of the redirect URIs OAuth clients register ----

struct PartsCase {
  const char* input;
  const char* protocol;
  std::optional<std::string> host;  // the record's host; null for none
  const char* hostWithPort;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
  const char* origin;
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << quoted(c.input); }

class Parts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(Parts, Getters) {
  const auto& c = GetParam();
  auto url = parse(c.input);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->protocol(), c.protocol);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->hostname(), c.host.value_or(""));
  EXPECT_EQ(url->hostWithPort(), c.hostWithPort);
  EXPECT_EQ(url->portString(), c.port);
  EXPECT_EQ(url->pathname(), c.pathname);
  EXPECT_EQ(url->search(), c.search);
  EXPECT_EQ(url->hash(), c.hash);
  EXPECT_EQ(url->origin(), c.origin);
}

INSTANTIATE_TEST_SUITE_P(RedirectUris, Parts, ::testing::Values(
    PartsCase{"com.example.app:/callback", "com.example.app:", std::nullopt, "", "", "/callback", "", "", "null"},
    PartsCase{"myapp://cb", "myapp:", "cb", "cb", "", "", "", "", "null"},
    PartsCase{"myapp://CB:7/x?y#z", "myapp:", "CB", "CB:7", "7", "/x", "?y", "#z", "null"},
    PartsCase{"http://127.0.0.1:6274/oauth/callback?x=1#f", "http:", "127.0.0.1", "127.0.0.1:6274", "6274",
              "/oauth/callback", "?x=1", "#f", "http://127.0.0.1:6274"},
    PartsCase{"http://localhost:33418", "http:", "localhost", "localhost:33418", "33418", "/", "", "",
              "http://localhost:33418"},
    PartsCase{"HTTP://[0:0::1]:80/cb?#", "http:", "[::1]", "[::1]", "", "/cb", "", "", "http://[::1]"},
    PartsCase{"urn:ietf:wg:oauth:2.0:oob", "urn:", std::nullopt, "", "", "ietf:wg:oauth:2.0:oob", "", "", "null"},
    PartsCase{"file:///tmp/x", "file:", "", "", "", "/tmp/x", "", "", "null"},
    PartsCase{"blob:https://a.example:443/id", "blob:", std::nullopt, "", "", "https://a.example:443/id", "", "",
              "https://a.example"},
    PartsCase{"blob:myapp://cb/id", "blob:", std::nullopt, "", "", "myapp://cb/id", "", "", "null"}));

// ---- URLSearchParams ------------------------------------------------------

using Entries = std::vector<SearchParams::Entry>;

struct FormParseCase {
  const char* query;
  Entries expected;
};

void PrintTo(const FormParseCase& c, std::ostream* os) { *os << quoted(c.query); }

class FormParse : public ::testing::TestWithParam<FormParseCase> {};

TEST_P(FormParse, ReadsPairs) { EXPECT_EQ(SearchParams::parse(GetParam().query).entries(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Queries, FormParse, ::testing::Values(
    FormParseCase{"", {}},
    FormParseCase{"?", {}},
    FormParseCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    FormParseCase{"?a=1", {{"a", "1"}}},                     // one leading '?' dropped
    FormParseCase{"??a=1", {{"?a", "1"}}},
    FormParseCase{"a+b=c+d", {{"a b", "c d"}}},
    FormParseCase{"a%2Bb=%26%3D", {{"a+b", "&="}}},
    FormParseCase{"=x&y=&z", {{"", "x"}, {"y", ""}, {"z", ""}}},
    FormParseCase{"&&a&&", {{"a", ""}}},
    FormParseCase{"a=b=c", {{"a", "b=c"}}},
    FormParseCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    FormParseCase{"%zz=%&%4=%%41", {{"%zz", "%"}, {"%4", "%A"}}},
    FormParseCase{"%C3%A9=%FF", {{"\u00E9", "\uFFFD"}}},     // bad UTF-8 after decoding
    FormParseCase{"%EF%BB%BFa=1", {{"\uFEFFa", "1"}}},       // a BOM is data
    FormParseCase{"\u00E9=\xF0\x9F\x8E\x89", {{"\u00E9", "\xF0\x9F\x8E\x89"}}}));

struct FormWriteCase {
  Entries entries;
  const char* expected;
};

void PrintTo(const FormWriteCase& c, std::ostream* os) { *os << quoted(c.expected); }

class FormWrite : public ::testing::TestWithParam<FormWriteCase> {};

TEST_P(FormWrite, Serialises) {
  SearchParams params;
  for (const auto& [n, v] : GetParam().entries) params.append(n, v);
  EXPECT_EQ(params.toString(), GetParam().expected);
  // And the serialisation reads back to the same pairs.
  EXPECT_EQ(SearchParams::parse(params.toString()).entries(), params.entries());
}

INSTANTIATE_TEST_SUITE_P(Lists, FormWrite, ::testing::Values(
    FormWriteCase{{}, ""},
    FormWriteCase{{{"", ""}}, "="},
    FormWriteCase{{{"a b", "c+d"}}, "a+b=c%2Bd"},
    FormWriteCase{{{"code", "&="}, {"state", ""}}, "code=%26%3D&state="},
    FormWriteCase{{{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
    FormWriteCase{{{"%", "%20"}}, "%25=%2520"},
    FormWriteCase{{{"\u00E9", "\xF0\x9F\x8E\x89"}}, "%C3%A9=%F0%9F%8E%89"},
    FormWriteCase{{{"iss", "https://a.example/t?x=1#y"}}, "iss=https%3A%2F%2Fa.example%2Ft%3Fx%3D1%23y"}));

TEST(SearchParams, ListOperations) {
  auto p = SearchParams::parse("a=1&b=2&a=3&c=4");
  EXPECT_EQ(p.get("a"), "1");
  EXPECT_EQ(p.getAll("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(p.get("zz"), std::nullopt);
  EXPECT_TRUE(p.has("c"));
  EXPECT_FALSE(p.has("C"));
  p.set("a", "9");  // first one replaced in place, the others gone
  EXPECT_EQ(p.entries(), (Entries{{"a", "9"}, {"b", "2"}, {"c", "4"}}));
  p.set("d", "5");  // appended when absent
  p.append("b", "6");
  EXPECT_EQ(p.toString(), "a=9&b=2&c=4&d=5&b=6");
  p.remove("b", "6");
  EXPECT_EQ(p.toString(), "a=9&b=2&c=4&d=5");
  p.remove("b");
  p.remove("nothing");
  EXPECT_EQ(p.toString(), "a=9&c=4&d=5");
  EXPECT_EQ(p.size(), 3u);
}

TEST(SearchParams, SortIsStableInUtf16Order) {
  SearchParams p;
  p.append("\uFFFD", "replacement");
  p.append("\xF0\x9F\x8E\x89", "emoji");  // U+1F389: surrogates sort below U+FFFD
  p.append("b", "1");
  p.append("a", "x");
  p.append("b", "2");
  p.sort();
  EXPECT_EQ(p.entries(), (Entries{{"a", "x"}, {"b", "1"}, {"b", "2"}, {"\xF0\x9F\x8E\x89", "emoji"},
                                  {"\uFFFD", "replacement"}}));
}

TEST(SearchParams, BadUtf8InNamesAndValuesIsReplaced) {
  SearchParams p;
  p.append("a\xFF", "\xC3");
  EXPECT_EQ(p.entries(), (Entries{{"a\uFFFD", "\uFFFD"}}));
  EXPECT_EQ(p.toString(), "a%EF%BF%BD=%EF%BF%BD");
}

TEST(SearchParams, UpdatingAUrlRewritesItsWholeQuery) {
  auto url = parse("http://127.0.0.1:6274/cb?x=a%20b&y=%7E#frag");
  ASSERT_TRUE(url);
  auto params = SearchParams::of(*url);
  params.append("code", "c d");
  params.append("state", "");
  setSearchParams(*url, params);
  // The existing pairs come back in form encoding, the fragment stays.
  EXPECT_EQ(url->href(), "http://127.0.0.1:6274/cb?x=a+b&y=%7E&code=c+d&state=#frag");

  params.remove("x");
  params.remove("y");
  params.remove("code");
  params.remove("state");
  setSearchParams(*url, params);
  EXPECT_EQ(url->query, std::nullopt);  // an empty list leaves no '?'
  EXPECT_EQ(url->href(), "http://127.0.0.1:6274/cb#frag");
}

TEST(SearchParams, AUrlQueryKeepsItsLeadingQuestionMark) {
  auto url = parse("myapp://cb??a=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(SearchParams::of(*url).entries(), (Entries{{"?a", "1"}}));
}

TEST(NormaliseOrigin, HttpAndHttpsOnly) {
  EXPECT_EQ(normaliseOrigin("HTTPS://Claude.AI:443/some/path?q"), "https://claude.ai");
  EXPECT_EQ(normaliseOrigin("http://127.0.0.1:8787"), "http://127.0.0.1:8787");
  EXPECT_EQ(normaliseOrigin("http://[0:0::1]:80"), "http://[::1]");
  for (const char* none : {"null", "", "file:///etc", "chrome-extension://abcdef", "claude.ai", "https://"})
    EXPECT_FALSE(normaliseOrigin(none).has_value()) << none;
}

}  // namespace
}  // namespace brisk::url
