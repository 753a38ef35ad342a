// The clients that hold a grant, as the management page lists them, and
// ending one of them for good.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oauth/gate.h"

namespace brisk::oauth {

struct Connection {
  std::string clientId;
  std::string name;            // as the client claims it, unescaped
  bool byDocument = false;     // known by a metadata document (its URL is the client id)
  std::int64_t approvedAt = 0;  // 0: not known (approved before times were kept)
  std::int64_t lastUsedAt = 0;
  std::size_t liveTokens = 0;   // refresh tokens and live access tokens
};

// Every client holding a refresh token or a live access token, the latest
// approval first.
std::vector<Connection> connections(Gate& gate);

struct Ended {
  bool found = false;
  std::size_t liveTokens = 0;
  std::optional<std::string> saveError;  // the end holds in memory even when saving failed
};

// Revokes every token of the client and forgets it, then saves the state.
boost::asio::awaitable<Ended> endConnection(Gate& gate, const std::string& clientId);

}  // namespace brisk::oauth
