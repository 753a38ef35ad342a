// The MCP endpoint over Streamable HTTP: stateless, one JSON answer per
// POST, serving both the 2025 protocol era (initialize handshake) and the
// 2026-07-28 era (server/discover, per-request _meta, mirrored headers).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "http/message.h"
#include "mcp/audit.h"
#include "mcp/registry.h"

namespace brisk::mcp {

struct ServerIdentity {
  std::string name;
  std::string version;
  std::string instructions;
};

inline constexpr const char* kModernVersion = "2026-07-28";
inline constexpr const char* kLatestLegacyVersion = "2025-11-25";

// A batch (2025 era) holds at most this many messages; once its answers
// reach kMaxBatchAnswerBytes, the requests left are answered with an error
// without being run.
inline constexpr std::size_t kMaxBatchLength = 100;
inline constexpr std::size_t kMaxBatchAnswerBytes = 8 * 1024 * 1024;

bool isLegacyVersion(std::string_view v);
bool isSupportedVersion(std::string_view v);

// Decodes a header value sent in the "=?base64?...?=" form; other values
// are returned as they are. Nothing when the base64 form is malformed.
std::optional<std::string> decodeHeaderValue(std::string_view value);

// Answers one POST /mcp whose body the HTTP front has already parsed.
// A fresh endpoint serves each request; nothing is kept between them.
class McpEndpoint {
 public:
  // `audit`: where each tools/call leaves its line; null writes none.
  McpEndpoint(const ToolRegistry& tools, const ServerIdentity& identity, const AuditLog* audit = nullptr)
      : tools_(tools), identity_(identity), audit_(audit) {}

  boost::asio::awaitable<http::Response> handle(const http::Request& req);

 private:
  const ToolRegistry& tools_;
  const ServerIdentity& identity_;
  const AuditLog* audit_;
};

}  // namespace brisk::mcp
