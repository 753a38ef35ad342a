#include "http/framing.h"

#include "base/text.h"

namespace brisk::http {

std::optional<std::string> framingProblem(const std::vector<std::string_view>& transferEncodings,
                                          bool hasContentLength) {
  if (transferEncodings.empty()) return std::nullopt;
  std::vector<std::string_view> codings;
  for (std::string_view value : transferEncodings) {
    while (true) {
      auto comma = value.find(',');
      std::string_view coding = text::trim(value.substr(0, comma));
      codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (codings.size() != 1 || !text::equalsIgnoreCase(codings.front(), "chunked"))
    return "Transfer-Encoding must be exactly chunked";
  if (hasContentLength) return "Content-Length beside Transfer-Encoding";
  return std::nullopt;
}

bool tooManyHeaderFields(std::string_view bytes, std::size_t maxFields) {
  // Lines after the request line, up to the empty one that ends the header.
  std::size_t lines = 0;
  std::size_t start = 0;
  while (true) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos) return false;
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() && start > 0) return false;
    if (start > 0 && ++lines > maxFields) return true;
    start = end + 1;
  }
}

}  // namespace brisk::http
