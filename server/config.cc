#include "config.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/number.h"
#include "base/paths.h"
#include "base/text.h"

namespace brisk {
namespace {

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

ConfigResult readConfig(const EnvLookup& env, const std::string& cwd,
                        const std::function<void()>& afterToken) {
  ConfigResult r;
  Config& c = r.config;

  if (auto raw = nonEmpty(env, "MCP_PORT")) {
    auto n = readNumber(*raw);
    if (!n || *n != std::floor(*n) || *n < 0 || *n > 65535) {
      r.errors.push_back("ERROR: MCP_PORT must be a whole number from 0 to 65535, got \"" + *raw + "\".");
    } else {
      c.port = static_cast<std::uint16_t>(*n);
    }
  }

  c.token = env("MCP_TOKEN").value_or("");
  if (afterToken) afterToken();

  c.root = paths::absoluteNormal(env("MCP_ROOT").value_or(""), cwd);
  c.allowOutsideRoot = env("MCP_ALLOW_OUTSIDE_ROOT").value_or("") == "1";
  if (auto shell = nonEmpty(env, "MCP_SHELL")) c.shell = *shell;

  if (auto raw = nonEmpty(env, "MCP_MAX_OUTPUT")) {
    auto n = readNumber(*raw);
    if (!n || *n != std::floor(*n) || *n < 0) {
      r.warnings.push_back("WARNING: MCP_MAX_OUTPUT \"" + *raw +
                           "\" is not a whole number of 0 or more; using 60000.");
    } else if (*n >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) {
      c.maxOutput = std::numeric_limits<std::size_t>::max() / 2;
    } else {
      c.maxOutput = static_cast<std::size_t>(*n);
    }
  }

  if (auto ca = nonEmpty(env, "MCP_METADATA_TEST_CA")) c.metadataTestCa = *ca;

  if (text::utf16Length(text::decodeUtf8(c.token)) < kMinPassphraseLength) {
    r.errors.insert(r.errors.begin(),
                    "ERROR: MCP_TOKEN is missing (16 characters minimum).\n"
                    "  Generate one with: openssl rand -hex 24   (24 random bytes, 48 hex characters)\n"
                    "  The launcher generates one automatically; set MCP_TOKEN when starting brisklet by hand.");
  }

  c.realRoot = paths::realPath(c.root).value_or(c.root);
  return r;
}

}  // namespace brisk
