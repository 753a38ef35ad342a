// Test-only: runs regular expressions for tests/e2e/regex-differential.test.mjs,
// which compares the verdicts with Node's RegExp. One request per stdin line,
// one answer per stdout line; text travels as hex of its UTF-8 bytes.
//
//   FLAGS PATTERN LINE...   FLAGS is "i" or "-"
//   -> ok BITS LITERAL      BITS has one character per line: 1 match, 0 none,
//                           x too expensive; LITERAL is the required literal
//                           (hex, "-" when empty)
//   -> invalid MESSAGE | unsupported MESSAGE
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/probe_hex.h"
#include "base/regex.h"

using brisk::probe::fromHex;
using brisk::probe::toHex;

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
      std::string bits;
      while (in >> line) {
        try {
          bits += re.search(line == "-" ? "" : fromHex(line), scratch) ? '1' : '0';
        } catch (const RegexTooExpensive&) {
          bits += 'x';
        }
      }
      const std::string& lit = re.requiredLiteral();
      std::cout << "ok " << (bits.empty() ? "-" : bits) << ' ' << (lit.empty() ? "-" : toHex(lit)) << '\n';
    } catch (const RegexUnsupported& e) {
      std::cout << "unsupported " << e.what() << '\n';
    } catch (const RegexError& e) {
      std::cout << "invalid " << e.what() << '\n';
    }
    std::cout.flush();
  }
}
