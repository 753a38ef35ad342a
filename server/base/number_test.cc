#include "base/number.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisk {
namespace {

struct NumberCase {
  const char* input;
  std::optional<double> expected;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << brisk::testing::quoted(c.input); }

class ReadNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, Reads) {
  const auto& c = GetParam();
  auto got = readNumber(c.input);
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.input << '"';
  if (got) {
    EXPECT_DOUBLE_EQ(*got, *c.expected) << '"' << c.input << '"';
  }
}

INSTANTIATE_TEST_SUITE_P(Accepted, ReadNumber,
                         ::testing::Values(NumberCase{"42", 42}, NumberCase{" 8080 ", 8080},
                                           NumberCase{"\t-3.5e2\n", -350}, NumberCase{"+7", 7},
                                           NumberCase{".5", 0.5}, NumberCase{"5.", 5},
                                           NumberCase{"8080.0", 8080}, NumberCase{"1E3", 1000},
                                           NumberCase{"1e+2", 100}, NumberCase{"25e-2", 0.25},
                                           NumberCase{"007", 7},
                                           // The white-space set of base/text, not just ASCII.
                                           NumberCase{"\xC2\xA0" "12\xE3\x80\x80", 12},
                                           NumberCase{"\xEF\xBB\xBF" "3", 3}));

INSTANTIATE_TEST_SUITE_P(BlankReadsAsZero, ReadNumber,
                         ::testing::Values(NumberCase{"", 0}, NumberCase{"   ", 0},
                                           NumberCase{"\r\n\t", 0}, NumberCase{"\xC2\xA0", 0}));

INSTANTIATE_TEST_SUITE_P(Refused, ReadNumber,
                         ::testing::Values(NumberCase{"abc", std::nullopt}, NumberCase{"0x10", std::nullopt},
                                           NumberCase{"Infinity", std::nullopt},
                                           NumberCase{"-Infinity", std::nullopt}, NumberCase{"inf", std::nullopt},
                                           NumberCase{"NaN", std::nullopt}, NumberCase{"1e", std::nullopt},
                                           NumberCase{"1e+", std::nullopt}, NumberCase{"e5", std::nullopt},
                                           NumberCase{".", std::nullopt}, NumberCase{"+", std::nullopt},
                                           NumberCase{"-", std::nullopt}, NumberCase{"--1", std::nullopt},
                                           NumberCase{"1.2.3", std::nullopt}, NumberCase{"12abc", std::nullopt},
                                           NumberCase{"1 2", std::nullopt}, NumberCase{"1_000", std::nullopt},
                                           // U+200B is not white space, so it is part of the text.
                                           NumberCase{"\xE2\x80\x8B" "12", std::nullopt}));

}  // namespace
}  // namespace brisk
