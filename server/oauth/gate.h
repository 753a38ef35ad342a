// The OAuth gate's shared state and the bearer guard in front of /mcp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log_burst.h"
#include "http/message.h"
#include "http/router.h"
#include "oauth/change_set.h"
#include "oauth/consent.h"
#include "oauth/https_fetch.h"

namespace brisk::oauth {

constexpr std::int64_t ACCESS_TTL_MS = 60 * 60 * 1000;
constexpr std::int64_t CODE_TTL_MS = 60'000;
constexpr const char* SCOPE = "mcp";
constexpr int MAX_FAILURES = 5;
constexpr std::int64_t LOCKOUT_MS = 60'000;
constexpr std::int64_t SWEEP_PERIOD_MS = 60'000;
// Clients live in two pools. Those holding a grant (a live refresh family,
// or a code just approved) are bounded by the consents that made them, each
// of which needed the passphrase: past MAX_CLIENTS (or the bytes below) the
// oldest of them makes room, and nothing a stranger sends evicts one. Those
// without a grant (registered, or known by a metadata document, and not yet
// consented to; or whose grants all ended) share a pool that anyone can fill:
// past its bounds its oldest make room, and each is forgotten
// POOL_CLIENT_TTL_MS after it entered the pool.
constexpr std::size_t MAX_CLIENTS = 10'000;
constexpr std::size_t MAX_POOL_CLIENTS = 10'000;
constexpr std::int64_t POOL_CLIENT_TTL_MS = 24 * 60 * 60 * 1000;
// Refresh tokens never expire: past this bound the oldest makes room.
constexpr std::size_t MAX_REFRESH_TOKENS = 10'000;
// Log lines that anonymous requests cause, per kind and interval: the first
// MCP_LOG_BURST (5 by default), then one summary.
constexpr std::int64_t LOG_BURST_INTERVAL_MS = 60'000;
// Access tokens live an hour; a client that refreshes without pause makes
// room by pushing out the oldest, whose owners refresh in turn.
constexpr std::size_t MAX_ACCESS_TOKENS = 10'000;
// Every registration is bounded in bytes, and so is the client store as a
// whole: each record is charged its texts plus a fixed share for the
// containers that hold them (measured on this build, rounded up).
constexpr std::size_t MAX_REGISTRATION_BODY_BYTES = 64 * 1024;
// The consent form and the token request: a few fields, each short.
constexpr std::size_t MAX_OAUTH_FORM_BYTES = 64 * 1024;
constexpr std::size_t MAX_CLIENT_NAME_BYTES = 256;
constexpr std::size_t MAX_REDIRECT_URIS = 10;
constexpr std::size_t MAX_REDIRECT_URI_BYTES = 2048;
constexpr std::size_t CLIENT_RECORD_OVERHEAD_BYTES = 768;  // measured: about 690 with one URI
constexpr std::size_t REDIRECT_URI_OVERHEAD_BYTES = 64;     // measured: about 60 each
constexpr std::size_t MAX_CLIENT_STORE_BYTES = 16 * 1024 * 1024;  // clients holding a grant
constexpr std::size_t MAX_POOL_BYTES = 16 * 1024 * 1024;          // the pool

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
  // Its text in the state file, made at the first save after it was stored.
  mutable std::shared_ptr<const std::string> encoded;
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
  mutable std::shared_ptr<const std::string> encoded;  // as for ClientRecord
};

struct RefreshRecord {
  std::string client_id;
  std::string aud;
  std::string scope;
  std::string family;
  mutable std::shared_ptr<const std::string> encoded;  // as for ClientRecord
};

// The client_name a registration or metadata document gives, or
// "Unnamed MCP client" when it gives no text.
std::string clientNameOf(const boost::json::object& metadata);

// What a client record is charged against MAX_CLIENT_STORE_BYTES: its texts
// at the size the state file writes them (a control character takes six
// bytes there), so the bound holds in the file too.
std::size_t chargedBytes(const ClientRecord& record);
// The bytes a text takes in the state file, escaped.
std::size_t savedSize(std::string_view text);

// The longest resource (audience) a token may carry.
constexpr std::size_t MAX_RESOURCE_BYTES = 1024;
// True when `resource` names this server as the request reached it: its
// MCP endpoint or its origin (scheme and host compared without case).
bool namesThisServer(std::string_view resource, const http::Request& req);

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
    mutable std::shared_ptr<const std::string> encoded;  // as for ClientRecord
  };
  std::unordered_map<std::string, Rotated> rotated;
  int failures = 0;
  std::int64_t lockedUntil = 0;

  // While a request runs its handler, the change set that records what it
  // changes (see Recording); null otherwise.
  ChangeSet* recording = nullptr;

  // Drops expired codes and access tokens, then settles the clients
  // (settleClients); refresh tokens, the counter and the lock are left alone.
  void sweep(std::int64_t now);

  // A new client, into the pool (its oldest or expired members making room).
  void addClient(ClientRecord record, std::int64_t now);
  // Adds (into the pool), or replaces a record of the same id in place,
  // keeping its pool (a refetched metadata document).
  void putClient(ClientRecord record, std::int64_t now);
  void removeClient(const std::string& clientId);
  // Into the grant holders (an approval, tokens issued); past the holders'
  // bounds their oldest makes room.
  void promoteClient(const std::string& clientId);
  // Each client to the pool it belongs in now: holders without a live
  // refresh family, access token or code go back to the pool (entering it
  // now); pool clients with one become holders; pool clients past
  // POOL_CLIENT_TTL_MS are forgotten.
  void settleClients(std::int64_t now);
  bool holdsGrant(const std::string& clientId) const { return holders_.since.contains(clientId); }
  std::size_t poolSize() const { return pool_.since.size(); }
  std::size_t poolBytes() const { return pool_.bytes; }
  std::size_t holderBytes() const { return holders_.bytes; }
  std::size_t clientBytes() const { return pool_.bytes + holders_.bytes; }
  // The clients a restart must keep: those with a live refresh or access
  // token, holders first, each pool oldest first.
  std::vector<const ClientRecord*> clientsToKeep(std::int64_t now) const;

  void addRefresh(std::string token, RefreshRecord record);
  void markRotated(std::string token, Rotated record);
  void putAccess(std::string token, AccessRecord record);
  // Removes and returns a refresh token's record (its rotation), or a code's.
  std::optional<RefreshRecord> takeRefresh(const std::string& token);
  std::optional<CodeRecord> takeCode(const std::string& code);
  // Removes every access and refresh token of the family; returns how many
  // were still valid. Never taken back.
  std::size_t revokeFamily(const std::string& family, std::int64_t now);
  // Ends a client for good: every code, access and refresh token it holds
  // (and the rotated ones replay detection remembers) goes, then the client
  // itself. Returns how many access and refresh tokens were still valid.
  std::size_t endClient(const std::string& clientId, std::int64_t now);

  // Insertion order, oldest first, as the bounds evict; each may still name
  // records that are gone (skip what the store no longer holds).
  const std::deque<std::string>& refreshOrder() const { return refreshOrder_; }
  const std::deque<std::string>& rotatedOrder() const { return rotatedOrder_; }

 private:
  // A change and its undo; `saved`: of what the state file keeps (the grant
  // holders, tokens), else of memory alone (the pool of clients without a
  // grant, which no restart keeps and no save waits for).
  void record(std::function<void()> undo, bool saved = true) {
    if (!recording) return;
    if (saved) recording->kept(std::move(undo));
    else recording->inMemory(std::move(undo));
  }
  // One pool of clients: who is in it since when, in the order they came
  // (the queue may still name clients that left; `since` tells).
  struct Pool {
    std::unordered_map<std::string, std::int64_t> since;
    std::deque<std::pair<std::string, std::int64_t>> order;
    std::size_t bytes = 0;
    bool current(const std::pair<std::string, std::int64_t>& entry) const {
      auto it = since.find(entry.first);
      return it != since.end() && it->second == entry.second;
    }
    void enter(const std::string& id, std::int64_t at, std::size_t charged);
    void leave(const std::string& id, std::size_t charged);
  };
  // Each recorded with its undo while a request records (see Recording).
  void dropClient(Pool& pool, const std::string& id);
  void enterPool(Pool& pool, const std::string& id, std::int64_t at, std::size_t charged);
  void leavePool(Pool& pool, const std::string& id, std::size_t charged);
  Pool pool_, holders_;
  std::int64_t holderSeq_ = 0;  // holders enter in order; their `since` is this count
  std::deque<std::string> refreshOrder_;  // may hold tokens already used
  std::deque<std::string> rotatedOrder_;
  std::deque<std::string> accessOrder_;   // may hold tokens already gone
};

// Records what the state changes into `changes` for as long as it lives: one
// request's synchronous step over the state.
class Recording {
 public:
  Recording(GateState& state, ChangeSet& changes) : state_(state), previous_(std::exchange(state.recording, &changes)) {}
  ~Recording() { state_.recording = previous_; }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

 private:
  GateState& state_;
  ChangeSet* previous_;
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

  // What anonymous requests make the gate log, each kind bounded: the
  // lines they had one by one, the first of a minute, then a summary (see
  // base/log_burst.h). Failed consents and refused token requests have no
  // line of their own: they are only counted, a line a minute.
  struct AnonymousLog {
    LogBurst registrations{"[oauth] ", "registrations", LogBurst::kProcessBurst, LOG_BURST_INTERVAL_MS};
    LogBurst failedConsents{"[oauth] ", "failed consents (wrong passphrase, or locked)", 0, LOG_BURST_INTERVAL_MS};
    LogBurst refusedTokens{"[oauth] ", "refused token requests", 0, LOG_BURST_INTERVAL_MS};
    LogBurst documentFetches{"[oauth] ", "client metadata document fetches", LogBurst::kProcessBurst,
                             LOG_BURST_INTERVAL_MS};
  };
  AnonymousLog& anonymousLog() { return log_; }

 private:
  std::string passphrase_;
  Clock clock_;
  GateState state_;
  std::shared_ptr<DocumentClients> documents_;
  std::shared_ptr<StateFolder> stateFolder_;
  AnonymousLog log_;
};

// How long the state folder's write now under way has been running; zero
// without one (or without a state folder).
using SaveUnderWay = std::function<std::chrono::milliseconds()>;

// Makes the gate, starts its sweep on the io_context, mounts the gate's
// routes on the app and returns the bearer guard. `fetch` bounds the
// fetching of client metadata documents. With a `stateDir`, clients and
// grants are restored from that folder and kept there (state_folder.h).
// `made`, when given, receives the gate itself (for the management page);
// `saveUnderWay`, when given, is set to tell how long its write has run.
Guard installOAuth(http::Router& app, boost::asio::io_context& io, std::string passphrase,
                   FetchSettings fetch = {}, std::string stateDir = {}, std::shared_ptr<Gate>* made = nullptr,
                   SaveUnderWay* saveUnderWay = nullptr);

}  // namespace brisk::oauth
