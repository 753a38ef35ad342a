#include "command_line.h"

#include <gtest/gtest.h>

namespace tolvik {
namespace {

struct QuoteCase {
  const char* name;
  std::string arg;
  std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteArgument : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgument, FollowsTheWindowsRules) {
  EXPECT_EQ(quoteArgument(GetParam().arg), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteArgument,
    testing::Values(
        QuoteCase{"Option", "-NoLogo", "-NoLogo"},
        QuoteCase{"PlainPath", "C:\\Temp\\install.ps1", "C:\\Temp\\install.ps1"},
        // Backslashes alone are literal.
        QuoteCase{"TrailingBackslashNoQuotes", "C:\\dir\\", "C:\\dir\\"},
        // An empty argument still counts.
        QuoteCase{"Empty", "", "\"\""},
        QuoteCase{"Space", "a b", "\"a b\""},
        QuoteCase{"Tab", "a\tb", "\"a\tb\""},
        QuoteCase{"Quote", "a\"b", "\"a\\\"b\""},
        // The trailing backslash is doubled before the closing quote we add.
        QuoteCase{"TrailingBackslashQuoted", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
        QuoteCase{"BackslashBeforeQuote", "a\\\"b", "\"a\\\\\\\"b\""},
        QuoteCase{"InnerBackslashes", "a\\\\b c", "\"a\\\\b c\""},
        QuoteCase{"NotAscii", "Instalação", "Instalação"}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

// The rules by which Windows programs built with the C runtime (and
// CommandLineToArgvW) split their command line, written from their
// documentation: the reader of what buildCommandLine writes.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name: up to the next quote if quoted, else up to white space.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) program += line[i];
    ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) program += line[i];
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t count = 0;
        while (i < line.size() && line[i] == '\\') ++count, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) arg += '"', ++i;
        } else {
          arg.append(count, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(BuildCommandLine, EveryArgumentComesBackWhole) {
  const std::string program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const std::vector<std::string> args = {
      "-File", "C:\\Users\\Ana Lúcia\\AppData\\Local\\Temp\\Tolvik-Installer-1\\install.ps1",
      "", "\"", "\\", "\\\\", "a\\", "a \\", "\\\"", "x\"\"y", "two  spaces ", "\ttab",
      "line\nbreak", "end\\\\\\", "C:\\Program Files\\", "\\\\server\\share\\x y\\",
  };
  std::vector<std::string> expected = {program};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(splitCommandLine(buildCommandLine(program, args)), expected);
}

TEST(BuildCommandLine, QuotesTheProgramEvenWithoutSpaces) {
  EXPECT_EQ(buildCommandLine("C:\\ps.exe", {"-STA", "a b"}), "\"C:\\ps.exe\" -STA \"a b\"");
  EXPECT_EQ(buildCommandLine("C:\\Program Files\\ps.exe", {}), "\"C:\\Program Files\\ps.exe\"");
}

}  // namespace
}  // namespace tolvik
