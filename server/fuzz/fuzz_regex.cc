// The translation of JavaScript regular expressions to PCRE2: any pattern,
// with or without the i flag, compiled and run over a short subject, and
// the grep prefilter it yields run over the same subject.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "search/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ignoreCase = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // A NUL separates the pattern from the subject line.
  std::string_view pattern = in.substr(0, in.find('\0'));
  std::string_view subject = pattern.size() < in.size() ? in.substr(pattern.size() + 1) : std::string_view{};
  subject = subject.substr(0, subject.find('\n'));
  static brisk::regex::Scratch scratch;
  try {
    auto re = brisk::regex::Regex::compile(pattern, ignoreCase);
    (void)brisk::LiteralSearcher(re.prefilter()).find(subject, 0);
    re.search(subject, scratch);
  } catch (const brisk::regex::RegexError&) {
  } catch (const brisk::regex::RegexTooExpensive&) {
  }
  return 0;
}
