// The URL parser: any text, alone and against a base, then its serialised
// form parsed again; the search-parameter list parsed and written out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A newline, when there is one, separates the input from a base.
  std::string_view input = in.substr(0, in.find('\n'));
  std::string_view base = input.size() < in.size() ? in.substr(input.size() + 1) : std::string_view{};

  for (auto parsed : {brisk::url::parse(input), brisk::url::parse(input, base)}) {
    if (!parsed) continue;
    std::string href = parsed->href();
    (void)parsed->origin();
    (void)parsed->hostWithPort();
    (void)parsed->pathname();
    auto again = brisk::url::parse(href);
    if (again) {
      auto params = brisk::url::SearchParams::of(*again);
      params.set("code", "x y");
      params.sort();
      brisk::url::setSearchParams(*again, params);
      (void)again->href();
    }
  }
  auto list = brisk::url::SearchParams::parse(in);
  (void)brisk::url::SearchParams::parse(list.toString());
  (void)brisk::url::domainToAscii(input);
  return 0;
}
