#include "base/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brisk::text {
namespace {

TEST(ForLog, EscapesWhatCouldBreakOrForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"Desk Agent", "Desk Agent"},
      {"Zo\xC3\xAB \xE2\x98\x83 <b>&", "Zo\xC3\xAB \xE2\x98\x83 <b>&"},  // printable text stays as it is
      {"x\n[oauth] approved \"me\"", "x\\n[oauth] approved \\\"me\\\""},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\u{00}end"},
      {"esc\x1B[31mred", "esc\\u{1B}[31mred"},
      {"del\x7F", "del\\u{7F}"},
      {"c1\xC2\x85", "c1\\u{85}"},                         // NEXT LINE
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      {"rtl\xE2\x80\xAEgpj.exe", "rtl\\u{202E}gpj.exe"},
      {"back\\slash", "back\\\\slash"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},
      {"cut\xE2\x82", "cut\\xE2\\x82"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(forLog(in), out) << in;
}

TEST(ForLog, CutsLongValuesByCharacters) {
  EXPECT_EQ(forLog(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(forLog(std::string(101, 'a')), std::string(100, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(forLog(std::string(1 << 20, '\n'), 3), "\\n\\n\\n\xE2\x80\xA6");
  // A character outside the BMP is never split.
  EXPECT_EQ(forLog("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80\xE2\x80\xA6");
}

}  // namespace
}  // namespace brisk::text
