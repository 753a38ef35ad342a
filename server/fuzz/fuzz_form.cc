// The form parser and the media-type reader of the HTTP front.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)brisk::http::parseForm(in);
  (void)brisk::http::mediaType(in);
  return 0;
}
