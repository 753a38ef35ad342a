#include "http/wire.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "base/text.h"

namespace brisk::http {
namespace bhttp = boost::beast::http;

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

std::string wireResponse(Response&& res, unsigned version, bool keepAlive, bool head) {
  // Server, Connection and Content-Length are the server's to set; of the
  // route's other headers, the last one of a name wins.
  auto kept = [&](std::size_t i) {
    const std::string& name = res.headers[i].first;
    if (text::equalsIgnoreCase(name, "server") || text::equalsIgnoreCase(name, "connection") ||
        text::equalsIgnoreCase(name, "content-length"))
      return false;
    for (std::size_t j = i + 1; j < res.headers.size(); ++j)
      if (text::equalsIgnoreCase(res.headers[j].first, name)) return false;
    return true;
  };

  std::string out;
  std::size_t size = 96 + (head ? 0 : res.body.size());
  for (const auto& [k, v] : res.headers) size += k.size() + v.size() + 4;
  out.reserve(size);

  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendNumber(out, res.status);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\nServer: brisklet\r\n";
  for (std::size_t i = 0; i < res.headers.size(); ++i) {
    if (!kept(i)) continue;
    out += res.headers[i].first;
    out += ": ";
    out += trimBlanks(res.headers[i].second);
    out += "\r\n";
  }
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  appendNumber(out, res.body.size());
  out += "\r\n\r\n";
  if (!head) out += res.body;
  return out;
}

}  // namespace brisk::http
