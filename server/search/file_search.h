// The file searches behind the glob and grep tools: files by path pattern,
// newest first, and lines by regular expression, read and tested on several
// threads and answered in walk order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::search {

inline constexpr std::size_t kMaxGlobResults = 500;
inline constexpr std::uint64_t kMaxGrepFileBytes = 2'000'000;
inline constexpr std::size_t kMaxHitChars = 300;

// The files a pattern finds under base, newest first, at most 500.
// Stops early once *cancelled is set.
std::vector<std::string> findFiles(const std::string& pattern, const std::string& base,
                                   const std::optional<std::string>& realRoot,
                                   const std::atomic<bool>* cancelled = nullptr);

struct GrepRequest {
  std::string pattern;
  std::string base;
  std::string nameGlob;  // empty: every file
  bool ignoreCase = false;
  std::size_t maxResults = 200;
  // Threads that read and search files at once; 0: one per CPU (at most 8).
  unsigned threads = 0;
  // Set when the answer is no longer wanted (the client went away): the
  // search stops and returns what it has.
  const std::atomic<bool>* cancelled = nullptr;
};

// "file:line: text" for each matching line, in walk order, at most maxResults.
// Throws regex::RegexError for an invalid pattern and
// regex::RegexTooExpensive when a line takes too long to test.
// The files are read and searched on several threads; the hits are the same
// as on one.
std::vector<std::string> grepTree(const GrepRequest& request);

unsigned defaultGrepThreads();

// The name filter of grep as an expression: "*" any run, "?" one
// character, everything else literal, anchored at both ends.
std::string nameFilterExpression(std::string_view glob);

}  // namespace brisk::search
