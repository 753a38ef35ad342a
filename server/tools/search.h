// The search tools: glob (files by path pattern, newest first) and grep
// (lines by regular expression, in walk order).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/worker_pool.h"
#include "config.h"
#include "mcp/registry.h"

namespace brisk::tools {

inline constexpr std::size_t kMaxGlobResults = 500;
inline constexpr std::uint64_t kMaxGrepFileBytes = 2'000'000;
inline constexpr std::size_t kMaxHitChars = 300;

// The files a pattern finds under base, newest first, at most 500.
std::vector<std::string> findFiles(const std::string& pattern, const std::string& base,
                                   const std::optional<std::string>& realRoot);

struct GrepRequest {
  std::string pattern;
  std::string base;
  std::string nameGlob;  // empty: every file
  bool ignoreCase = false;
  std::size_t maxResults = 200;
};

// "file:line: text" for each matching line, in walk order, at most maxResults.
// Throws regex::RegexError for an invalid pattern and
// regex::RegexTooExpensive when a line takes too long to test.
std::vector<std::string> grepTree(const GrepRequest& request);

// The name filter of grep as an expression: "*" any run, "?" one
// character, everything else literal, anchored at both ends.
std::string nameFilterExpression(std::string_view glob);

void registerSearchTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                         WorkerPool& workers);

}  // namespace brisk::tools
