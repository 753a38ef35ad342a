// URLs as the WHATWG URL Standard defines them: the basic URL parser, the
// URL serializer and its getters, and the application/x-www-form-urlencoded
// list behind URLSearchParams. Values in, values out: parsing never throws,
// a failure is an empty optional.
//
// Strings are UTF-8. Input that is not well-formed UTF-8 is read with each
// bad sequence replaced by U+FFFD, as a browser turns a string into a
// USVString before parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisk::url {

struct Url {
  std::string scheme;  // lowercase, without the ':'
  std::string username;
  std::string password;
  // The serialised host: a domain, a dotted IPv4 address, "[v6]", an opaque
  // host or "" (the empty host of file: and some non-special URLs).
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // null when absent or the scheme's default
  // The path is either a list of segments or, for URLs such as
  // "mailto:x@example.org", one opaque string.
  std::vector<std::string> path;
  std::optional<std::string> opaquePath;
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool isSpecial() const;
  bool hasOpaquePath() const { return opaquePath.has_value(); }
  bool includesCredentials() const { return !username.empty() || !password.empty(); }

  // The URL serializer.
  std::string href(bool excludeFragment = false) const;
  // The serialised origin: "scheme://host[:port]", or "null" for an opaque one.
  std::string origin() const;

  // The getters of the URL class.
  std::string protocol() const;  // "https:"
  std::string hostWithPort() const;  // the `host` getter: "example.com:8080"
  std::string hostname() const;
  std::string portString() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
};

// Runs the basic URL parser; `base` resolves relative input.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
// Parses `base` first, as `new URL(input, base)` does.
std::optional<Url> parse(std::string_view input, std::string_view base);

// The default port of a special scheme (21, 80, 443), else null.
std::optional<std::uint16_t> defaultPort(std::string_view scheme);
bool isSpecialScheme(std::string_view scheme);

// The host parser on its own (`isOpaque` for hosts of non-special URLs);
// returns the serialised host.
std::optional<std::string> parseHost(std::string_view input, bool isOpaque = false);
// "domain to ASCII" (not strict): ASCII is lowercased, anything else goes
// through UTS #46 ToASCII. Null on failure.
std::optional<std::string> domainToAscii(std::string_view domain);

// The percent-encode sets of the standard.
enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kFormUrlencoded,
};
// UTF-8 percent-encodes `input` (bad UTF-8 is read as U+FFFD first).
std::string percentEncode(std::string_view input, EncodeSet set, bool spaceAsPlus = false);
// Percent-decodes bytes; a '%' not followed by two hex digits stays as is.
std::string percentDecode(std::string_view input);

// The list of name/value pairs of URLSearchParams.
class SearchParams {
 public:
  using Entry = std::pair<std::string, std::string>;

  SearchParams() = default;
  // The application/x-www-form-urlencoded parser; one leading '?' is
  // dropped, as the URLSearchParams constructor does.
  static SearchParams parse(std::string_view query);
  // The list a URL's searchParams starts with.
  static SearchParams of(const Url& url);

  void append(std::string_view name, std::string_view value);
  // Replaces the first pair named `name` and drops the others, or appends.
  void set(std::string_view name, std::string_view value);
  // URLSearchParams.delete, with or without a value to match.
  void remove(std::string_view name);
  void remove(std::string_view name, std::string_view value);
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> getAll(std::string_view name) const;
  bool has(std::string_view name) const;
  // Stable sort by name in UTF-16 code-unit order.
  void sort();

  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The application/x-www-form-urlencoded serializer.
  std::string toString() const;

 private:
  static SearchParams parseList(std::string_view input);
  std::vector<Entry> entries_;
};

// What updating URL.searchParams does: the URL's query becomes the
// serialised list, or null when that is empty.
void setSearchParams(Url& url, const SearchParams& params);

// The serialised origin of an http or https URL ("HTTPS://Host:443/x" gives
// "https://host"); nothing for other schemes, opaque origins ("null") and
// text that does not parse.
std::optional<std::string> normaliseOrigin(std::string_view text);

}  // namespace brisk::url
