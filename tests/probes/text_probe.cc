// Test-only: exposes the text rules to the differential suite in
// tests/e2e/text-rules.test.mjs. Reads one request per line on stdin and
// writes one JSON line per request on stdout. Bytes travel as hex both ways
// so that no escaping can blur a difference.
//
//   decode HEX     -> {"decoded":HEX,"streamed":HEX}   (one shot; byte by byte)
//   trim HEX       -> {"trim":HEX,"trimStart":HEX,"trimEnd":HEX,"length":N}
//   less HEX HEX   -> {"less":BOOL}
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "probe_hex.h"
#include "base/text.h"

namespace {

using namespace brisk::text;

using brisk::probe::fromHex;
using brisk::probe::toHex;

std::string streamed(std::string_view bytes) {
  Utf8Decoder d;
  std::string out;
  auto emit = [&](char32_t c) { appendUtf8(out, c); };
  for (std::size_t i = 0; i < bytes.size(); ++i) d.feed(bytes.substr(i, 1), emit);
  d.finish(emit);
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a >> b;
    try {
      if (op == "decode") {
        std::string bytes = fromHex(a);
        std::cout << R"({"decoded":")" << toHex(decodeUtf8(bytes)) << R"(","streamed":")" << toHex(streamed(bytes))
                  << "\"}\n";
      } else if (op == "trim") {
        std::string s = fromHex(a);
        std::cout << R"({"trim":")" << toHex(trim(s)) << R"(","trimStart":")" << toHex(trimStart(s))
                  << R"(","trimEnd":")" << toHex(trimEnd(s)) << R"(","length":)" << utf16Length(s) << "}\n";
      } else if (op == "less") {
        std::cout << R"({"less":)" << (utf16Less(fromHex(a), fromHex(b)) ? "true" : "false") << "}\n";
      } else {
        std::cout << R"({"error":"unknown operation"})" << "\n";
      }
    } catch (const std::exception& e) {
      std::cout << R"({"error":"bad input"})" << "\n";
    }
  }
  return 0;
}
