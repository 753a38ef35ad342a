// Test-only: runs regular expressions for tests/e2e/regex-differential.test.mjs,
// which compares the verdicts with Node's RegExp. One request per stdin line,
// one answer per stdout line; text travels as hex of its UTF-8 bytes.
//
//   FLAGS PATTERN LINE...   FLAGS is "i" or "-"
//   -> ok BITS PASSED       BITS has one character per line: 1 match, 0 none,
//                           x too expensive; PASSED likewise: 1 when the grep
//                           prefilter lets the line through, 0 when it holds
//                           none of the needles ("-" when there is no
//                           prefilter)
//   -> invalid MESSAGE | unsupported MESSAGE
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "probe_hex.h"
#include "search/regex.h"

using brisk::probe::fromHex;

int main() {
  using namespace brisk::regex;
  std::ios::sync_with_stdio(false);
  Scratch scratch;
  std::string request;
  while (std::getline(std::cin, request)) {
    std::istringstream in(request);
    std::string flags, pattern, line;
    in >> flags >> pattern;
    try {
      Regex re = Regex::compile(pattern == "-" ? "" : fromHex(pattern), flags == "i");
      const brisk::LiteralSearcher prefilter(re.prefilter());
      std::string bits, passed;
      while (in >> line) {
        const std::string text = line == "-" ? "" : fromHex(line);
        try {
          bits += re.search(text, scratch) ? '1' : '0';
        } catch (const RegexTooExpensive&) {
          bits += 'x';
        }
        passed += prefilter.find(text, 0) != std::string_view::npos ? '1' : '0';
      }
      std::cout << "ok " << (bits.empty() ? "-" : bits) << ' '
                << (prefilter.usable() && !passed.empty() ? passed : "-") << '\n';
    } catch (const RegexUnsupported& e) {
      std::cout << "unsupported " << e.what() << '\n';
    } catch (const RegexError& e) {
      std::cout << "invalid " << e.what() << '\n';
    }
    std::cout.flush();
  }
}
