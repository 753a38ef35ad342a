// How a table case names its test; for the unit tests, not part of the server.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace brisk::testing {

// A case's text as it names a test: quoted, with every byte outside
// printable ASCII as \xNN, so that test names and logs stay plain text and
// read the same in every run (a case printed as raw bytes would show its
// pointers).
inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace brisk::testing
