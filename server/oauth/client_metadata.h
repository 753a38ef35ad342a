// Client ID metadata documents: a client whose client_id is an https URL
// publishes its registration as a JSON document at that URL. This file holds
// what the gate decides about such a client without any network: whether an
// id is one, whether a fetched document is acceptable, how long to keep it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "oauth/gate.h"
#include "oauth/https_fetch.h"

namespace brisk::oauth {

// Bounds on how long a fetched document is trusted, whatever its headers say.
constexpr std::int64_t METADATA_MIN_CACHE_MS = 60'000;
constexpr std::int64_t METADATA_MAX_CACHE_MS = 24 * 60 * 60 * 1000;
constexpr std::int64_t METADATA_DEFAULT_CACHE_MS = 10 * 60 * 1000;  // no caching headers at all
constexpr std::size_t METADATA_MAX_CACHED = 1'000;

enum class ClientIdKind {
  Registered,  // an id the gate issued (or any other text that is not a URL)
  Document,    // an https URL with a path: the client's metadata document
  BadUrl,      // a URL that cannot name a metadata document
};

struct ClientIdClass {
  ClientIdKind kind = ClientIdKind::Registered;
  std::string reason;  // for BadUrl
};

ClientIdClass classifyClientId(std::string_view clientId);

// Checks a fetched answer for the document URL `clientId` and builds the
// client record from it; or says why it is refused.
std::variant<ClientRecord, std::string> validateMetadataDocument(std::string_view clientId, const FetchResult& answer);

// How long to keep a document, in ms, from its answer's caching headers,
// clamped to the bounds above. `now` is wall-clock ms (for Expires).
std::int64_t cacheLifetimeMs(const FetchResult& answer, std::int64_t now);

// Fetched and accepted documents, by URL, each until its lifetime ends.
class MetadataCache {
 public:
  struct Entry {
    ClientRecord client;
    std::int64_t expiresAt = 0;
  };
  const ClientRecord* fresh(const std::string& url, std::int64_t now) const;
  void put(ClientRecord client, std::int64_t expiresAt);
  void drop(const std::string& url);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;
};

}  // namespace brisk::oauth
