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
  std::string root;       // allowed root, absolute and normalised
  std::string realRoot;   // root with its links resolved (root itself if that fails)
  bool allowOutsideRoot = false;
  std::string shell = "bash";
  std::size_t maxOutput = 60000;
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

// Reads the configuration in its fixed order. `afterToken` runs right after
// MCP_TOKEN was read, so the caller can remove it from the environment
// before anything else looks at it.
ConfigResult readConfig(const EnvLookup& env, const std::string& cwd,
                        const std::function<void()>& afterToken = {});

// The real process environment.
std::optional<std::string> processEnv(const char* name);

}  // namespace brisk
