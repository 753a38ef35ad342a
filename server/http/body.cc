#include "http/body.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "http/json_text.h"

namespace brisk::http {
namespace json = boost::json;

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::json(unsigned status, const json::value& body) {
  return jsonText(status, json::serialize(body));
}

Response Response::jsonText(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::rpcError(unsigned status, int code, std::string_view message) {
  return json(status, json::object{{"jsonrpc", "2.0"},
                                   {"error", json::object{{"code", code}, {"message", message}}},
                                   {"id", nullptr}});
}

std::string mediaType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  t = text::trim(t);
  std::string out(t);
  for (char& ch : out) ch = text::asciiLower(ch);
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return text::decodeUtf8(out);
}

}  // namespace

Fields parseForm(std::string_view body) {
  Fields fields;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(formDecode(pair), "");
    } else {
      fields.emplace_back(formDecode(pair.substr(0, eq)), formDecode(pair.substr(eq + 1)));
    }
  }
  return fields;
}

std::optional<Response> parseBody(Request& req, bool json, bool form) {
  auto type = mediaType(req.header("content-type").value_or(""));
  if (type == "application/json" && json) {
    req.bodyKind = BodyKind::Json;
    if (text::trim(req.body).empty()) {
      req.json = json::object();
      return std::nullopt;
    }
    json::error_code ec;
    req.json = parseJsonText(req.body, ec);
    if (ec) return Response::rpcError(400, -32700, "Parse error: " + ec.message());
    // Only objects and arrays are accepted at the top level.
    if (!req.json.is_object() && !req.json.is_array())
      return Response::rpcError(400, -32700, "Parse error: the body must be a JSON object or array");
    return std::nullopt;
  }
  if (type == "application/x-www-form-urlencoded" && form) {
    req.bodyKind = BodyKind::Form;
    req.form = parseForm(req.body);
  }
  return std::nullopt;
}

}  // namespace brisk::http
