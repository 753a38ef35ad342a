// The OAuth gate's shared state and the bearer guard in front of /mcp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/router.h"
#include "oauth/consent.h"
#include "oauth/https_fetch.h"

namespace brisk::oauth {

constexpr std::int64_t ACCESS_TTL_MS = 60 * 60 * 1000;
constexpr std::int64_t CODE_TTL_MS = 60'000;
constexpr const char* SCOPE = "mcp";
constexpr int MAX_FAILURES = 5;
constexpr std::int64_t LOCKOUT_MS = 60'000;
constexpr std::int64_t SWEEP_PERIOD_MS = 60'000;
// Registration is open to anyone and refresh tokens never expire: past these
// bounds the oldest record makes room for the new one.
constexpr std::size_t MAX_CLIENTS = 10'000;
constexpr std::size_t MAX_REFRESH_TOKENS = 10'000;
// Every registration is bounded in bytes, and so is the client store as a
// whole: each record is charged its texts plus a fixed share for the
// containers that hold them (measured on this build, rounded up).
constexpr std::size_t MAX_REGISTRATION_BODY_BYTES = 64 * 1024;
constexpr std::size_t MAX_CLIENT_NAME_BYTES = 256;
constexpr std::size_t MAX_REDIRECT_URIS = 10;
constexpr std::size_t MAX_REDIRECT_URI_BYTES = 2048;
constexpr std::size_t CLIENT_RECORD_OVERHEAD_BYTES = 768;  // measured: about 690 with one URI
constexpr std::size_t REDIRECT_URI_OVERHEAD_BYTES = 64;     // measured: about 60 each
constexpr std::size_t MAX_CLIENT_STORE_BYTES = 16 * 1024 * 1024;

struct ClientRecord {
  std::string client_id;
  std::string client_name;
  boost::json::array redirect_uris;  // exactly as registered
  std::string token_endpoint_auth_method = "none";
  std::vector<std::string> grant_types = {"authorization_code", "refresh_token"};
  std::vector<std::string> response_types = {"code"};
  std::string scope = SCOPE;
  std::string application_type;             // as registered; empty when the client gave none
  std::optional<DocumentIdentity> document;  // set for clients known by a metadata document
  // When its latest approval was redeemed and when a token of it last passed
  // the guard (0: not known), for the management page.
  std::int64_t approvedAt = 0;
  std::int64_t lastUsedAt = 0;
};

struct CodeRecord {
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string resource;
  std::string scope;
  std::int64_t expiresAt = 0;
};

// Every access and refresh token descends from one approval, its family: a
// refresh token used a second time gives the whole family away.
struct AccessRecord {
  std::string client_id;
  std::string aud;
  std::string scope;
  std::int64_t expiresAt = 0;
  std::string family;
};

struct RefreshRecord {
  std::string client_id;
  std::string aud;
  std::string scope;
  std::string family;
};

// The client_name a registration or metadata document gives, or
// "Unnamed MCP client" when it gives no text.
std::string clientNameOf(const boost::json::object& metadata);

// What a client record is charged against MAX_CLIENT_STORE_BYTES.
std::size_t chargedBytes(const ClientRecord& record);

// A record is expired once its time lies strictly before now.
inline bool isExpired(std::int64_t expiresAt, std::int64_t now) { return expiresAt < now; }

// Wall-clock milliseconds since the Unix epoch.
std::int64_t wallClockMs();

// The stores hold access and refresh tokens under their SHA-256 digest (hex),
// never the token itself: a copy of the state, in memory or on disk, gives
// nobody a token to present.
std::string tokenKey(std::string_view token);

// Everything the gate remembers. Clients and tokens may also be kept in a
// state folder (state_folder.h); codes, the counter and the lock live in
// memory only.
struct GateState {
  std::unordered_map<std::string, ClientRecord> clients;
  std::unordered_map<std::string, CodeRecord> codes;
  std::unordered_map<std::string, AccessRecord> access;    // by tokenKey
  std::unordered_map<std::string, RefreshRecord> refresh;  // by tokenKey
  // Refresh tokens already rotated, with their family, so that a replay is
  // recognised (the oldest are forgotten past MAX_REFRESH_TOKENS).
  struct Rotated {
    std::string family;
    std::string client_id;
  };
  std::unordered_map<std::string, Rotated> rotated;
  int failures = 0;
  std::int64_t lockedUntil = 0;

  // Drops expired codes and access tokens; clients, refresh tokens, the
  // counter and the lock are left alone.
  void sweep(std::int64_t now);

  // Inserts, evicting the oldest records while the store would pass a bound.
  void addClient(ClientRecord record);
  void addRefresh(std::string token, RefreshRecord record);
  void markRotated(std::string token, Rotated record);
  // Removes every access and refresh token of the family; returns how many
  // were still valid.
  std::size_t revokeFamily(const std::string& family, std::int64_t now);
  // Adds, or replaces a record of the same id in place (a refetched
  // metadata document).
  void putClient(ClientRecord record);
  void removeClient(const std::string& clientId);
  // Ends a client for good: every code, access and refresh token it holds
  // (and the rotated ones replay detection remembers) goes, then the client
  // itself. Returns how many access and refresh tokens were still valid.
  std::size_t endClient(const std::string& clientId, std::int64_t now);

  std::size_t clientBytes() const { return clientBytes_; }

  // Insertion order, oldest first, as the bounds evict; each may still name
  // records that are gone (skip what the store no longer holds).
  const std::deque<std::string>& clientOrder() const { return clientOrder_; }
  const std::deque<std::string>& refreshOrder() const { return refreshOrder_; }
  const std::deque<std::string>& rotatedOrder() const { return rotatedOrder_; }

 private:
  std::size_t clientBytes_ = 0;
  std::deque<std::string> clientOrder_;
  std::deque<std::string> refreshOrder_;  // may hold tokens already used
  std::deque<std::string> rotatedOrder_;
};

// The scheme and host of a request as its client saw them.
std::string origin(const http::Request& req);

// The 401 answer with its WWW-Authenticate parameters in fixed order.
http::Response challenge(const http::Request& req, std::optional<std::string_view> error = std::nullopt,
                         std::optional<std::string_view> description = std::nullopt);

// Lets a request through (nothing, and records who it is in req.caller) or
// answers it with a challenge.
using Guard = std::function<std::optional<http::Response>(http::Request&)>;

// How the log names a client: its registered name, escaped, and the start of
// its client_id (the whole id, cut, for an https one).
std::string callerName(const GateState& state, const std::string& clientId);

class DocumentClients;
class StateFolder;

class Gate {
 public:
  using Clock = std::function<std::int64_t()>;
  explicit Gate(std::string passphrase, Clock clock = wallClockMs);

  // Lets a request through (nothing, with `caller` set to who it is, as the
  // log names them) or answers it with a challenge.
  // `clientId`, when given, is set to the client of an access token (left
  // empty for the passphrase).
  std::optional<http::Response> requireAuth(const http::Request& req, std::string* caller = nullptr,
                                            std::string* clientId = nullptr);

  GateState& state() { return state_; }
  std::int64_t now() const { return clock_(); }
  const std::string& passphrase() const { return passphrase_; }

  // Clients known by metadata documents; null when the gate fetches none.
  DocumentClients* documents() const { return documents_.get(); }
  void setDocuments(std::shared_ptr<DocumentClients> documents) { documents_ = std::move(documents); }

  // Where clients and grants are kept across restarts; null: memory only.
  StateFolder* stateFolder() const { return stateFolder_.get(); }
  void setStateFolder(std::shared_ptr<StateFolder> folder) { stateFolder_ = std::move(folder); }

  // A handler that changed what the state folder keeps says how to take the
  // change back, should saving it fail; the route collects these once the
  // handler has answered, saves, and only then lets the answer go.
  void changed(std::function<void()> undo) { changes_.push_back(std::move(undo)); }
  std::vector<std::function<void()>> takeChanges() { return std::exchange(changes_, {}); }

 private:
  std::string passphrase_;
  Clock clock_;
  GateState state_;
  std::shared_ptr<DocumentClients> documents_;
  std::shared_ptr<StateFolder> stateFolder_;
  std::vector<std::function<void()>> changes_;
};

// Makes the gate, starts its sweep on the io_context, mounts the gate's
// routes on the app and returns the bearer guard. `fetch` bounds the
// fetching of client metadata documents. With a `stateDir`, clients and
// grants are restored from that folder and kept there (state_folder.h).
// `made`, when given, receives the gate itself (for the management page).
Guard installOAuth(http::Router& app, boost::asio::io_context& io, std::string passphrase,
                   FetchSettings fetch = {}, std::string stateDir = {}, std::shared_ptr<Gate>* made = nullptr);

}  // namespace brisk::oauth
