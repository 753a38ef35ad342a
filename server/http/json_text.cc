#include "http/json_text.h"

#include <boost/json/parse.hpp>

#include <cstring>

namespace brisk::http {
namespace {

// The code unit of a \u escape whose four hex digits start at `at`.
std::optional<unsigned> hexUnit(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// The code unit of the \u escape that starts at `at`, if one does.
std::optional<unsigned> escapeAt(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  return hexUnit(s, at + 2);
}

bool isHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  // Escapes are read in order from the first backslash; one outside a string
  // makes the text invalid anyway, and the replacement cannot change that.
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();) {
    auto unit = escapeAt(text, i);
    if (!unit) {
      i = text.find('\\', i + 2);
      continue;
    }
    std::size_t next = i + 6;
    if (isHigh(*unit) && isLow(escapeAt(text, next).value_or(0))) {
      i = text.find('\\', next + 6);  // a whole pair
      continue;
    }
    if (isHigh(*unit) || isLow(*unit)) {
      if (!out) out.emplace(text);
      std::memcpy(out->data() + i + 2, "FFFD", 4);
    }
    i = text.find('\\', next);
  }
  return out;
}

boost::json::value parseJsonText(std::string_view text, boost::system::error_code& ec) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  auto repaired = replaceLoneSurrogates(text);
  return boost::json::parse(repaired ? std::string_view(*repaired) : text, ec, {}, opts);
}

}  // namespace brisk::http
