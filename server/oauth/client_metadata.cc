#include "oauth/client_metadata.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/url.h"
#include "oauth/redirect_rules.h"

namespace brisk::oauth {
namespace json = boost::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

ClientIdClass classifyClientId(std::string_view clientId) {
  auto bad = [](std::string reason) { return ClientIdClass{ClientIdKind::BadUrl, std::move(reason)}; };
  auto colon = clientId.find("://");
  if (colon == std::string_view::npos) return {};
  // The parser would quietly drop tabs and line breaks; such an id is not a
  // URL's own text, and it must not reach a log line either.
  for (unsigned char ch : clientId)
    if (ch <= 0x20 || ch == 0x7F) return bad("a client_id URL may not contain spaces or control characters");
  auto u = url::parse(clientId);
  if (!u) return bad("client_id looks like a URL but does not parse as one");
  if (u->scheme != "https") return bad("a client_id URL must use https");
  if (!u->host || u->host->empty()) return bad("a client_id URL must name a host");
  if (u->includesCredentials()) return bad("a client_id URL may not carry a user name or password");
  if (u->fragment) return bad("a client_id URL may not have a fragment");
  if (u->pathname() == "/") return bad("a client_id URL must have a path");
  // The parser removes dot segments; one that was there means the text is
  // not the URL's own form, and a document could never match it.
  std::string_view afterHost = clientId.substr(colon + 3);
  auto slash = afterHost.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : afterHost.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty()) {
    path.remove_prefix(1);
    std::string seg = lower(path.substr(0, path.find('/')));
    if (seg == "." || seg == ".." || seg == "%2e" || seg == "%2e%2e" || seg == ".%2e" || seg == "%2e.")
      return bad("a client_id URL may not have . or .. path segments");
    path = path.substr(std::min(path.size(), path.find('/')));
  }
  return {ClientIdKind::Document, {}};
}

std::variant<ClientRecord, std::string> validateMetadataDocument(std::string_view clientId, const FetchResult& answer) {
  if (answer.error) return *answer.error;
  if (answer.status >= 300 && answer.status < 400)
    return "the document URL redirects (status " + std::to_string(answer.status) + "); redirects are not followed";
  if (answer.status != 200) return "the document URL answered with status " + std::to_string(answer.status);

  boost::system::error_code ec;
  json::value doc = json::parse(answer.body, ec);
  if (ec || !doc.is_object()) return "the document is not a JSON object";
  const json::object& o = doc.get_object();

  const json::value* id = o.if_contains("client_id");
  if (!id || !id->is_string() || id->get_string() != clientId)
    return "the document's client_id is not exactly its own URL";
  const json::value* uris = o.if_contains("redirect_uris");
  if (!uris || !uris->is_array() || uris->get_array().empty())
    return "the document has no redirect_uris";
  for (const auto& v : uris->get_array())
    if (!v.is_string()) return "the document's redirect_uris hold a value that is not text";
  if (const json::value* method = o.if_contains("token_endpoint_auth_method");
      method && !(method->is_string() && method->get_string() == "none"))
    return "the document asks for a token endpoint authentication method other than none";
  if (o.contains("client_secret") || o.contains("client_secret_expires_at"))
    return "the document carries a shared secret";
  if (const json::value* type = o.if_contains("application_type")) {
    if (!type->is_string() || (type->get_string() != "web" && type->get_string() != "native"))
      return "the document's application_type is neither web nor native";
    if (auto why = refuseRedirectUris(type->get_string(), uris->get_array())) return "the document's " + *why;
  }

  ClientRecord record;
  record.client_id = std::string(clientId);
  record.client_name = clientNameOf(o);
  record.redirect_uris = uris->get_array();
  record.document = DocumentIdentity{url::parse(clientId)->hostWithPort(), onlyLoopbackRedirects(record.redirect_uris)};
  return record;
}

namespace {

std::optional<std::int64_t> seconds(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// An HTTP date (IMF-fixdate) in ms since the epoch.
std::optional<std::int64_t> httpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}


}  // namespace

std::int64_t cacheLifetimeMs(const FetchResult& answer, std::int64_t now) {
  auto clamp = [](std::int64_t ms) { return std::clamp(ms, METADATA_MIN_CACHE_MS, METADATA_MAX_CACHE_MS); };
  std::string cc = lower(answer.cacheControl);
  std::optional<std::int64_t> maxAge;
  std::string_view rest = cc;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Kept for the shortest time allowed: long enough to finish one consent.
    if (item == "no-store" || item == "no-cache") return METADATA_MIN_CACHE_MS;
    if (item.starts_with("max-age=")) {
      std::string_view v = item.substr(8);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      maxAge = seconds(v);
    }
  }
  if (maxAge) {
    std::int64_t age = seconds(answer.age).value_or(0);
    return clamp((*maxAge - age) * 1000);
  }
  if (!answer.expires.empty()) {
    auto expires = httpDate(answer.expires);
    if (!expires) return METADATA_MIN_CACHE_MS;  // an invalid Expires means already expired
    std::int64_t base = httpDate(answer.date).value_or(now);
    return clamp(*expires - base);
  }
  return METADATA_DEFAULT_CACHE_MS;
}

const ClientRecord* MetadataCache::fresh(const std::string& url, std::int64_t now) const {
  auto it = entries_.find(url);
  if (it == entries_.end() || isExpired(it->second.expiresAt, now)) return nullptr;
  return &it->second.client;
}

void MetadataCache::put(ClientRecord client, std::int64_t expiresAt) {
  std::string key = client.client_id;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = Entry{std::move(client), expiresAt};
    return;
  }
  while (entries_.size() >= METADATA_MAX_CACHED && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(std::move(key), Entry{std::move(client), expiresAt});
}

void MetadataCache::drop(const std::string& url) {
  if (entries_.erase(url)) std::erase(order_, url);
}

}  // namespace brisk::oauth
