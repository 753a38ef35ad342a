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
#include <unordered_set>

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
  settleClients(now);
}

std::string clientNameOf(const json::object& metadata) {
  const json::value* name = metadata.if_contains("client_name");
  return name && name->is_string() && !name->get_string().empty() ? std::string(name->get_string())
                                                                  : "Unnamed MCP client";
}

std::size_t savedSize(std::string_view text) {
  std::size_t bytes = text.size();
  for (char c : text) {
    if (c == '"' || c == '\\') bytes += 1;
    else if (static_cast<unsigned char>(c) < 0x20) bytes += 5;
  }
  return bytes;
}

std::size_t chargedBytes(const ClientRecord& record) {
  std::size_t bytes = CLIENT_RECORD_OVERHEAD_BYTES + savedSize(record.client_id) + savedSize(record.client_name) +
                      savedSize(record.application_type);
  if (record.document) bytes += savedSize(record.document->host);
  for (const auto& uri : record.redirect_uris)
    bytes += REDIRECT_URI_OVERHEAD_BYTES + (uri.is_string() ? savedSize(uri.get_string()) : 0);
  return bytes;
}

void GateState::Pool::enter(const std::string& id, std::int64_t at, std::size_t charged) {
  since[id] = at;
  order.emplace_back(id, at);
  bytes += charged;
  // Entries of clients that left are dropped as they reach the front; a
  // queue that is mostly such entries is swept whole.
  if (order.size() > 2 * since.size() + 64)
    std::erase_if(order, [this](const auto& entry) { return !current(entry); });
}

void GateState::Pool::leave(const std::string& id, std::size_t charged) {
  if (since.erase(id)) bytes -= charged;
}

void GateState::enterPool(Pool& pool, const std::string& id, std::int64_t at, std::size_t charged) {
  pool.enter(id, at, charged);
  record([&pool, id, charged] { pool.leave(id, charged); }, &pool == &holders_);
}

void GateState::leavePool(Pool& pool, const std::string& id, std::size_t charged) {
  auto it = pool.since.find(id);
  if (it == pool.since.end()) return;
  const std::int64_t at = it->second;
  pool.leave(id, charged);
  // Taken back, it stands where it stood: its entry in the queue, if that is
  // gone by then, goes back in the order of entry.
  record([&pool, id, at, charged] {
    if (pool.since.contains(id)) return;
    pool.since[id] = at;
    pool.bytes += charged;
    const std::pair<std::string, std::int64_t> entry{id, at};
    if (std::find(pool.order.begin(), pool.order.end(), entry) != pool.order.end()) return;
    auto place = std::upper_bound(pool.order.begin(), pool.order.end(), at,
                                  [](std::int64_t t, const auto& e) { return t < e.second; });
    pool.order.insert(place, entry);
  }, &pool == &holders_);
}

void GateState::dropClient(Pool& pool, const std::string& id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  leavePool(pool, id, chargedBytes(it->second));
  record([this, dropped = it->second] { clients.emplace(dropped.client_id, dropped); }, &pool == &holders_);
  clients.erase(it);
}

void GateState::addClient(ClientRecord record, std::int64_t now) {
  record.encoded.reset();
  const std::size_t bytes = chargedBytes(record);
  if (clients.contains(record.client_id)) removeClient(record.client_id);
  // The pool's expired members go, then its oldest while it is full. (A
  // refused request gives them back where they stood: see leavePool.)
  while (!pool_.order.empty()) {
    const auto front = pool_.order.front();
    const bool current = pool_.current(front);
    const bool full = pool_.since.size() >= MAX_POOL_CLIENTS || pool_.bytes + bytes > MAX_POOL_BYTES;
    if (current && !full && front.second + POOL_CLIENT_TTL_MS >= now) break;
    if (current) dropClient(pool_, front.first);
    if (!pool_.order.empty() && pool_.order.front() == front) pool_.order.pop_front();
  }
  std::string id = record.client_id;
  clients.emplace(id, std::move(record));
  this->record([this, id] { clients.erase(id); }, false);
  enterPool(pool_, id, now, bytes);
}

void GateState::putClient(ClientRecord record, std::int64_t now) {
  record.encoded.reset();
  if (auto it = clients.find(record.client_id); it != clients.end()) {
    Pool& pool = holders_.since.contains(record.client_id) ? holders_ : pool_;
    this->record([this, &pool, before = it->second] {
      auto now = clients.find(before.client_id);
      if (now == clients.end()) return;
      if (pool.since.contains(before.client_id)) {
        pool.bytes -= chargedBytes(now->second);
        pool.bytes += chargedBytes(before);
      }
      now->second = before;
    }, &pool == &holders_);
    pool.bytes -= chargedBytes(it->second);
    pool.bytes += chargedBytes(record);
    // A refetched document changes what the client claims, not its history.
    record.approvedAt = std::max(record.approvedAt, it->second.approvedAt);
    record.lastUsedAt = std::max(record.lastUsedAt, it->second.lastUsedAt);
    it->second = std::move(record);
    return;
  }
  addClient(std::move(record), now);
}

void GateState::removeClient(const std::string& clientId) {
  dropClient(holders_.since.contains(clientId) ? holders_ : pool_, clientId);
}

void GateState::promoteClient(const std::string& clientId) {
  auto it = clients.find(clientId);
  if (it == clients.end() || holders_.since.contains(clientId)) return;
  const std::size_t bytes = chargedBytes(it->second);
  leavePool(pool_, clientId, bytes);
  // Only consents reach here, each with the passphrase: the bound is the
  // user's, never a stranger's.
  while (!holders_.order.empty() &&
         (holders_.since.size() >= MAX_CLIENTS || holders_.bytes + bytes > MAX_CLIENT_STORE_BYTES)) {
    auto front = holders_.order.front();
    if (holders_.current(front)) dropClient(holders_, front.first);
    if (!holders_.order.empty() && holders_.order.front() == front) holders_.order.pop_front();
  }
  enterPool(holders_, clientId, ++holderSeq_, bytes);
}

namespace {

// The clients that hold a grant at `now`: a refresh token, a live access
// token or a live code.
std::unordered_set<std::string> clientsWithGrant(const GateState& state, std::int64_t now, bool codesToo) {
  std::unordered_set<std::string> with;
  for (const auto& [key, r] : state.refresh) with.insert(r.client_id);
  for (const auto& [key, a] : state.access)
    if (!isExpired(a.expiresAt, now)) with.insert(a.client_id);
  if (codesToo)
    for (const auto& [code, c] : state.codes)
      if (!isExpired(c.expiresAt, now)) with.insert(c.client_id);
  return with;
}

}  // namespace

void GateState::settleClients(std::int64_t now) {
  const auto with = clientsWithGrant(*this, now, true);
  // Pool clients with a grant (restored from a file, say), oldest first.
  std::vector<std::string> up;
  for (const auto& entry : pool_.order)
    if (pool_.current(entry) && with.contains(entry.first)) up.push_back(entry.first);
  std::vector<std::string> down;
  for (const auto& entry : holders_.order)
    if (holders_.current(entry) && !with.contains(entry.first)) down.push_back(entry.first);
  for (const auto& id : up) promoteClient(id);
  for (const auto& id : down) {
    auto it = clients.find(id);
    if (it == clients.end()) continue;
    ClientRecord record = it->second;
    dropClient(holders_, id);
    addClient(std::move(record), now);
  }
  // Expired pool members go even when nobody registers.
  while (!pool_.order.empty()) {
    const auto front = pool_.order.front();
    if (pool_.current(front) && front.second + POOL_CLIENT_TTL_MS >= now) break;
    if (pool_.current(front)) dropClient(pool_, front.first);
    if (!pool_.order.empty() && pool_.order.front() == front) pool_.order.pop_front();
  }
}

std::vector<const ClientRecord*> GateState::clientsToKeep(std::int64_t now) const {
  const auto with = clientsWithGrant(*this, now, false);
  std::vector<const ClientRecord*> out;
  out.reserve(holders_.since.size());
  for (const Pool* pool : {&holders_, &pool_})
    for (const auto& entry : pool->order)
      if (pool->current(entry) && with.contains(entry.first)) out.push_back(&clients.at(entry.first));
  return out;
}

namespace {

// Inserts into a store of tokens bounded to `bound`, the oldest leaving
// first. `order` may still hold tokens the store no longer has (used or
// revoked); they are dropped as they surface. With `changes`, each eviction
// and the insertion are recorded with their undo: an evicted token goes back
// to the front it left, the new one leaves wherever it stands.
template <typename Record>
void insertBounded(std::unordered_map<std::string, Record>& store, std::deque<std::string>& order, std::size_t bound,
                   std::string token, Record record, ChangeSet* changes) {
  while (!order.empty() && !store.contains(order.front())) order.pop_front();
  if (order.size() > 2 * bound) {
    std::erase_if(order, [&store](const std::string& t) { return !store.contains(t); });
  }
  while (store.size() >= bound && !order.empty()) {
    auto oldest = store.find(order.front());
    if (oldest != store.end()) {
      if (changes)
        changes->kept([&store, &order, key = oldest->first, evicted = oldest->second] {
          if (store.emplace(key, evicted).second) order.push_front(key);
        });
      store.erase(oldest);
    }
    order.pop_front();
  }
  record.encoded.reset();
  if (changes)
    changes->kept([&store, &order, token] {
      if (!store.erase(token)) return;
      for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (*it == token) {
          order.erase(std::next(it).base());
          break;
        }
    });
  order.push_back(token);
  store.emplace(std::move(token), std::move(record));
}

}  // namespace

void GateState::addRefresh(std::string token, RefreshRecord record) {
  insertBounded(refresh, refreshOrder_, MAX_REFRESH_TOKENS, std::move(token), std::move(record), recording);
}

void GateState::markRotated(std::string token, Rotated record) {
  insertBounded(rotated, rotatedOrder_, MAX_REFRESH_TOKENS, std::move(token), std::move(record), recording);
}

void GateState::putAccess(std::string token, AccessRecord record) {
  insertBounded(access, accessOrder_, MAX_ACCESS_TOKENS, std::move(token), std::move(record), recording);
}

std::optional<RefreshRecord> GateState::takeRefresh(const std::string& token) {
  auto it = refresh.find(token);
  if (it == refresh.end()) return std::nullopt;
  RefreshRecord taken = std::move(it->second);
  refresh.erase(it);
  // Its place in the order stays until it surfaces at the front; once it
  // has, the front is where it stood.
  record([this, token, taken] {
    if (!refresh.emplace(token, taken).second) return;
    if (std::find(refreshOrder_.begin(), refreshOrder_.end(), token) == refreshOrder_.end())
      refreshOrder_.push_front(token);
  });
  return taken;
}

std::optional<CodeRecord> GateState::takeCode(const std::string& code) {
  auto it = codes.find(code);
  if (it == codes.end()) return std::nullopt;
  CodeRecord taken = std::move(it->second);
  codes.erase(it);
  if (recording) recording->inMemory([this, code, taken] { codes.emplace(code, taken); });
  return taken;
}

std::size_t GateState::revokeFamily(const std::string& family, std::int64_t now) {
  if (recording) recording->lasting();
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

bool namesThisServer(std::string_view resource, const http::Request& req) {
  std::string here = canonicalResource(origin(req));
  std::string named = canonicalResource(resource);
  return named == here + "/mcp" || named == here;
}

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
  if (!namesThisServer(it->second.aud, req))
    return challenge(req, "invalid_token", "Token audience mismatch");
  if (caller) *caller = callerName(state_, it->second.client_id);
  if (clientId) *clientId = it->second.client_id;
  if (auto client = state_.clients.find(it->second.client_id); client != state_.clients.end())
    client->second.lastUsedAt = now(), client->second.encoded.reset();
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
                   std::string stateDir, std::shared_ptr<Gate>* made, SaveUnderWay* saveUnderWay) {
  auto gate = std::make_shared<Gate>(std::move(passphrase));
  gate->setDocuments(std::make_shared<DocumentClients>(std::move(fetch)));
  if (!stateDir.empty()) {
    auto folder = std::make_shared<StateFolder>(io, std::move(stateDir));
    auto opened = folder->open(gate->state(), gate->passphrase(), [g = gate.get()] { return g->now(); });
    std::cout << "[oauth] " << opened.line << std::endl;
    if (opened.usable) {
      gate->setStateFolder(folder);
      // A shutdown never cuts an answer whose change is already on disk, and
      // a change whose answer it cuts never reaches the disk.
      app.atDrainDeadline([folder]() { return folder->close(std::chrono::seconds(2)); });
      if (saveUnderWay) *saveUnderWay = [folder] { return folder->writeUnderWayFor(); };
    }
  }
  if (saveUnderWay && !*saveUnderWay) *saveUnderWay = [] { return std::chrono::milliseconds(0); };
  mountRoutes(app, gate);
  // The sweep holds only a weak reference and runs on the server's own
  // loop, which ends on shutdown without waiting for the next tick.
  asio::co_spawn(io, sweepLoop(gate), asio::detached);
  if (made) *made = gate;
  return [gate](http::Request& req) { return gate->requireAuth(req, &req.caller, &req.clientId); };
}

}  // namespace brisk::oauth
