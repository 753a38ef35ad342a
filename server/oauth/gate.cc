#include "oauth/gate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "base/crypto.h"
#include "base/log_text.h"
#include "base/text.h"
#include "oauth/document_clients.h"
#include "oauth/routes.h"
#include "oauth/state_folder.h"

namespace brisk::oauth {
namespace asio = boost::asio;
namespace json = boost::json;

std::int64_t wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string tokenKey(std::string_view token) { return crypto::sha256Hex(token); }

void GateState::sweep(std::int64_t now) {
  std::erase_if(codes, [now](const auto& kv) { return isExpired(kv.second.expiresAt, now); });
  std::erase_if(access, [now](const auto& kv) { return isExpired(kv.second.expiresAt, now); });
}

std::string clientNameOf(const json::object& metadata) {
  const json::value* name = metadata.if_contains("client_name");
  return name && name->is_string() && !name->get_string().empty() ? std::string(name->get_string())
                                                                  : "Unnamed MCP client";
}

std::size_t chargedBytes(const ClientRecord& record) {
  std::size_t bytes = CLIENT_RECORD_OVERHEAD_BYTES + record.client_id.size() + record.client_name.size();
  for (const auto& uri : record.redirect_uris)
    bytes += REDIRECT_URI_OVERHEAD_BYTES + (uri.is_string() ? uri.get_string().size() : 0);
  return bytes;
}

void GateState::addClient(ClientRecord record) {
  const std::size_t bytes = chargedBytes(record);
  while ((clients.size() >= MAX_CLIENTS || clientBytes_ + bytes > MAX_CLIENT_STORE_BYTES) && !clientOrder_.empty()) {
    auto oldest = clients.find(clientOrder_.front());
    if (oldest != clients.end()) {
      clientBytes_ -= chargedBytes(oldest->second);
      clients.erase(oldest);
    }
    clientOrder_.pop_front();
  }
  clientOrder_.push_back(record.client_id);
  clientBytes_ += bytes;
  std::string id = record.client_id;
  clients.emplace(std::move(id), std::move(record));
}

void GateState::putClient(ClientRecord record) {
  if (auto it = clients.find(record.client_id); it != clients.end()) {
    clientBytes_ -= chargedBytes(it->second);
    clientBytes_ += chargedBytes(record);
    // A refetched document changes what the client claims, not its history.
    record.approvedAt = std::max(record.approvedAt, it->second.approvedAt);
    record.lastUsedAt = std::max(record.lastUsedAt, it->second.lastUsedAt);
    it->second = std::move(record);
    return;
  }
  addClient(std::move(record));
}

void GateState::removeClient(const std::string& clientId) {
  auto it = clients.find(clientId);
  if (it == clients.end()) return;
  clientBytes_ -= chargedBytes(it->second);
  clients.erase(it);
  std::erase(clientOrder_, clientId);
}

namespace {

// Inserts into a store of tokens bounded to MAX_REFRESH_TOKENS, the oldest
// leaving first. `order` may still hold tokens the store no longer has (used
// or revoked); they are dropped as they surface.
template <typename Record>
void insertBounded(std::unordered_map<std::string, Record>& store, std::deque<std::string>& order, std::string token,
                   Record record) {
  while (!order.empty() && !store.contains(order.front())) order.pop_front();
  if (order.size() > 2 * MAX_REFRESH_TOKENS) {
    std::erase_if(order, [&store](const std::string& t) { return !store.contains(t); });
  }
  while (store.size() >= MAX_REFRESH_TOKENS && !order.empty()) {
    store.erase(order.front());
    order.pop_front();
  }
  order.push_back(token);
  store.emplace(std::move(token), std::move(record));
}

}  // namespace

void GateState::addRefresh(std::string token, RefreshRecord record) {
  insertBounded(refresh, refreshOrder_, std::move(token), std::move(record));
}

void GateState::markRotated(std::string token, Rotated record) {
  insertBounded(rotated, rotatedOrder_, std::move(token), std::move(record));
}

std::size_t GateState::revokeFamily(const std::string& family, std::int64_t now) {
  std::size_t live = 0;
  std::erase_if(access, [&](const auto& kv) {
    if (kv.second.family != family) return false;
    if (!isExpired(kv.second.expiresAt, now)) ++live;
    return true;
  });
  live += std::erase_if(refresh, [&](const auto& kv) { return kv.second.family == family; });
  // Its rotated tokens are forgotten too: a later replay is a plain
  // invalid_grant, with no second revocation line. (Their queue entries
  // drop out as they reach the front.)
  std::erase_if(rotated, [&](const auto& kv) { return kv.second.family == family; });
  return live;
}

std::size_t GateState::endClient(const std::string& clientId, std::int64_t now) {
  std::size_t live = 0;
  std::erase_if(codes, [&](const auto& kv) { return kv.second.client_id == clientId; });
  std::erase_if(access, [&](const auto& kv) {
    if (kv.second.client_id != clientId) return false;
    if (!isExpired(kv.second.expiresAt, now)) ++live;
    return true;
  });
  live += std::erase_if(refresh, [&](const auto& kv) { return kv.second.client_id == clientId; });
  std::erase_if(rotated, [&](const auto& kv) { return kv.second.client_id == clientId; });
  removeClient(clientId);
  return live;
}

std::string origin(const http::Request& req) {
  std::string_view scheme = req.header("x-forwarded-proto").value_or("");
  if (scheme.empty()) scheme = req.scheme.empty() ? std::string_view("https") : std::string_view(req.scheme);
  scheme = text::trim(scheme.substr(0, scheme.find(',')));

  std::string_view host = req.header("x-forwarded-host").value_or("");
  if (host.empty()) host = req.header("host").value_or("");
  // HTTP/1.0 clients may send no host at all: name the listener instead.
  if (host.empty()) host = req.localHost.empty() ? std::string_view("127.0.0.1") : std::string_view(req.localHost);

  std::string out(scheme);
  out += "://";
  out += host;
  return out;
}

http::Response challenge(const http::Request& req, std::optional<std::string_view> error,
                         std::optional<std::string_view> description) {
  auto quoted = [](std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + std::string(value) + "\"";
  };
  std::string header = "Bearer " + quoted("resource_metadata", origin(req) + "/.well-known/oauth-protected-resource");
  if (error) header += ", " + quoted("error", *error);
  header += ", " + quoted("scope", SCOPE);
  if (description) header += ", " + quoted("error_description", *description);

  auto res = http::Response::rpcError(401, -32001, description ? *description : "Unauthorized");
  res.headers.emplace_back("WWW-Authenticate", std::move(header));
  return res;
}

namespace {

// A resource URI with its scheme and host lower-cased: both are
// case-insensitive, and clients may send them in either case. The path is
// compared as it stands.
std::string canonicalResource(std::string_view uri) {
  std::string out(uri);
  auto sep = out.find("://");
  if (sep == std::string::npos) return out;
  auto end = std::min(out.size(), out.find('/', sep + 3));
  for (std::size_t i = 0; i < end; ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

}  // namespace

Gate::Gate(std::string passphrase, Clock clock) : passphrase_(std::move(passphrase)), clock_(std::move(clock)) {}

std::string callerName(const GateState& state, const std::string& clientId) {
  auto it = state.clients.find(clientId);
  std::string name = it == state.clients.end() ? "an unknown client" : "\"" + text::forLog(it->second.client_name) + "\"";
  bool url = clientId.find(':') != std::string::npos;
  return "client " + name + " (" + (url ? text::forLog(clientId, 80) : clientId.substr(0, 8)) + ")";
}

std::optional<http::Response> Gate::requireAuth(const http::Request& req, std::string* caller, std::string* clientId) {
  std::string_view header = req.header("authorization").value_or("");
  constexpr std::string_view kScheme = "Bearer ";
  if (header.substr(0, kScheme.size()) != kScheme) return challenge(req);
  std::string_view presented = text::trim(header.substr(kScheme.size()));

  if (crypto::safeEqual(presented, passphrase_)) {
    if (caller) *caller = "passphrase";
    return std::nullopt;
  }

  auto it = state_.access.find(tokenKey(presented));
  if (it == state_.access.end()) return challenge(req, "invalid_token");
  if (isExpired(it->second.expiresAt, now())) {
    state_.access.erase(it);
    return challenge(req, "invalid_token", "Token expired");
  }
  std::string here = canonicalResource(origin(req));
  std::string aud = canonicalResource(it->second.aud);
  if (aud != here + "/mcp" && aud != here)
    return challenge(req, "invalid_token", "Token audience mismatch");
  if (caller) *caller = callerName(state_, it->second.client_id);
  if (clientId) *clientId = it->second.client_id;
  if (auto client = state_.clients.find(it->second.client_id); client != state_.clients.end())
    client->second.lastUsedAt = now();
  return std::nullopt;
}

namespace {

asio::awaitable<void> sweepLoop(std::weak_ptr<Gate> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(SWEEP_PERIOD_MS));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto gate = weak.lock();
    if (ec || !gate) co_return;
    gate->state().sweep(gate->now());
  }
}

}  // namespace

Guard installOAuth(http::Router& app, asio::io_context& io, std::string passphrase, FetchSettings fetch,
                   std::string stateDir, std::shared_ptr<Gate>* made) {
  auto gate = std::make_shared<Gate>(std::move(passphrase));
  gate->setDocuments(std::make_shared<DocumentClients>(std::move(fetch)));
  if (!stateDir.empty()) {
    auto folder = std::make_shared<StateFolder>(io, std::move(stateDir));
    auto opened = folder->open(gate->state(), gate->passphrase(), [g = gate.get()] { return g->now(); });
    std::cout << "[oauth] " << opened.line << std::endl;
    if (opened.usable) gate->setStateFolder(std::move(folder));
  }
  mountRoutes(app, gate);
  // The sweep holds only a weak reference and runs on the server's own
  // loop, which ends on shutdown without waiting for the next tick.
  asio::co_spawn(io, sweepLoop(gate), asio::detached);
  if (made) *made = gate;
  return [gate](http::Request& req) { return gate->requireAuth(req, &req.caller, &req.clientId); };
}

}  // namespace brisk::oauth
