// Server configuration, read once at start from the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk {

struct Config {
  std::uint16_t port = 8787;
  std::string token;      // the passphrase; kept in memory only
  std::string auditKey;   // seals the audit lines; kept in memory only (empty: unsealed)
  std::string root;       // allowed root, absolute and normalised
  std::string realRoot;   // root with its links resolved (root itself if that fails)
  bool allowOutsideRoot = false;
  std::string shell = "bash";
  // Where background jobs keep their output, one folder each (absolute,
  // normalised): root/jobs unless set.
  std::string jobsDir;
  // Where the OAuth gate keeps its clients and grants across restarts
  // (absolute, normalised); empty: in memory only.
  std::string stateDir;
  // What the jobs' files may hold together, in bytes; the oldest finished
  // jobs are forgotten to stay within it.
  std::uint64_t jobsMaxBytes = 1ull << 30;
  std::size_t maxOutput = 60000;
  // What all tool processes together may use where the server has a cgroup
  // subtree of its own: tasks (processes and threads) and memory in bytes.
  std::size_t toolsTasksMax = 4096;
  std::size_t toolsMemoryMax = 0;  // 0 until read: 90% of the machine's memory by default

  // The HTTP front under pressure: connections, time-outs in seconds, and
  // the memory all request bodies may take together.
  std::size_t maxConnections = 0;  // 0: as many as descriptors and memory allow
  double headerTimeout = 10;
  double bodyStallTimeout = 10;
  std::size_t bodyMinRate = 32 * 1024;  // bytes per second; 0 turns the check off
  double idleTimeout = 30;
  std::size_t bodyBudget = 256 * 1024 * 1024;
  // Browser origins trusted on /mcp besides loopback ones and the request
  // origin, normalised ("https://host[:port]").
  std::vector<std::string> allowedOrigins;
  // Host names the front answers for besides loopback ones (the public
  // host of the installation), in lower case without a trailing dot.
  std::vector<std::string> allowedHosts;
  // Lines a minute of registrations and of document fetches logged one by
  // one; the rest are summed up in one line.
  std::size_t logBurst = 5;
  // Test setting: a PEM CA trusted for client metadata documents, which also
  // admits loopback addresses and any port for those fetches. Empty: off.
  std::string metadataTestCa;
};

// Looks up one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct ConfigResult {
  Config config;
  std::vector<std::string> errors;    // each refuses the start
  std::vector<std::string> warnings;  // reported, the start goes on
};

constexpr std::size_t kMinPassphraseLength = 16;
constexpr std::uint64_t kMinJobsMaxBytes = 1ull << 20;
// The unit's journal rate limit is sized for this many (see provisioning).
constexpr std::size_t kMaxLogBurst = 500;

// Reads the configuration in its fixed order. `afterToken` runs right after
// MCP_TOKEN and MCP_AUDIT_KEY were read, so the caller can remove both from
// the environment before anything else looks at them.
ConfigResult readConfig(const EnvLookup& env, const std::string& cwd,
                        const std::function<void()>& afterToken = {});

// The real process environment.
std::optional<std::string> processEnv(const char* name);

}  // namespace brisk
