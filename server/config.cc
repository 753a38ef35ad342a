#include "config.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/cgroup.h"
#include "base/host_name.h"
#include "base/number.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"

namespace brisk {
namespace {

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A count or size from the environment, held to half the range: beyond that
// it means no practical limit anyway.
std::size_t sizeSetting(double n) {
  constexpr std::size_t kCap = std::numeric_limits<std::size_t>::max() / 2;
  return n >= static_cast<double>(kCap) ? kCap : static_cast<std::size_t>(n);
}

// A positive setting of the HTTP front; a value that is not one warns and
// keeps the default. `whole` asks for a whole number, `zeroAllowed` lets 0
// through (it turns a check off).
template <typename T>
void readSetting(const EnvLookup& env, const char* name, T& value, bool whole, bool zeroAllowed,
                 std::vector<std::string>& warnings) {
  auto raw = nonEmpty(env, name);
  if (!raw) return;
  auto n = readNumber(*raw);
  bool ok = n && std::isfinite(*n) && (*n > 0 || (zeroAllowed && *n == 0)) && (!whole || *n == std::floor(*n));
  if (!ok) {
    std::string kind = whole ? "a whole number" : "a number";
    warnings.push_back("WARNING: " + std::string(name) + " \"" + *raw + "\" is not " + kind + " above 0" +
                       (zeroAllowed ? " (or 0)" : "") + "; using the default.");
    return;
  }
  if constexpr (std::is_integral_v<T>) {
    value = sizeSetting(*n);
  } else {
    value = static_cast<T>(*n);
  }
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
  c.auditKey = env("MCP_AUDIT_KEY").value_or("");
  if (afterToken) afterToken();

  c.root = paths::absoluteNormal(env("MCP_ROOT").value_or(""), cwd);
  c.allowOutsideRoot = env("MCP_ALLOW_OUTSIDE_ROOT").value_or("") == "1";
  if (auto shell = nonEmpty(env, "MCP_SHELL")) c.shell = *shell;
  c.jobsDir = paths::absoluteNormal(nonEmpty(env, "MCP_JOBS_DIR").value_or("jobs"), c.root);
  if (auto dir = nonEmpty(env, "MCP_STATE_DIR")) c.stateDir = paths::absoluteNormal(*dir, cwd);
  if (auto raw = nonEmpty(env, "MCP_JOBS_MAX_BYTES")) {
    // A size as MCP_TOOLS_MEMORY_MAX takes one, but no share of the memory.
    auto n = raw->back() == '%' ? std::nullopt : cgroup::parseMemorySize(*raw, 0);
    if (n && *n >= kMinJobsMaxBytes) {
      c.jobsMaxBytes = *n;
    } else {
      r.warnings.push_back("WARNING: MCP_JOBS_MAX_BYTES \"" + *raw +
                           "\" is not a size of 1M or more (bytes, with K, M, G or T); using 1G.");
    }
  }

  if (auto raw = nonEmpty(env, "MCP_MAX_OUTPUT")) {
    auto n = readNumber(*raw);
    if (!n || *n != std::floor(*n) || *n < 0) {
      r.warnings.push_back("WARNING: MCP_MAX_OUTPUT \"" + *raw +
                           "\" is not a whole number of 0 or more; using 60000.");
    } else {
      c.maxOutput = sizeSetting(*n);
    }
  }

  readSetting(env, "MCP_TOOLS_TASKS_MAX", c.toolsTasksMax, true, false, r.warnings);
  const std::size_t physical = cgroup::physicalMemory();
  c.toolsMemoryMax = cgroup::parseMemorySize("90%", physical).value_or(0);
  if (auto raw = nonEmpty(env, "MCP_TOOLS_MEMORY_MAX")) {
    if (auto n = cgroup::parseMemorySize(*raw, physical)) {
      c.toolsMemoryMax = *n;
    } else {
      r.warnings.push_back("WARNING: MCP_TOOLS_MEMORY_MAX \"" + *raw +
                           "\" is not a size (bytes, with K, M, G or T) or a percentage up to 100%; using 90%.");
    }
  }

  readSetting(env, "MCP_MAX_CONNECTIONS", c.maxConnections, true, false, r.warnings);
  readSetting(env, "MCP_HEADER_TIMEOUT", c.headerTimeout, false, false, r.warnings);
  readSetting(env, "MCP_BODY_STALL_TIMEOUT", c.bodyStallTimeout, false, false, r.warnings);
  readSetting(env, "MCP_BODY_MIN_RATE", c.bodyMinRate, true, true, r.warnings);
  readSetting(env, "MCP_IDLE_TIMEOUT", c.idleTimeout, false, false, r.warnings);
  readSetting(env, "MCP_BODY_BUDGET", c.bodyBudget, true, false, r.warnings);
  readSetting(env, "MCP_LOG_BURST", c.logBurst, true, false, r.warnings);
  if (c.logBurst > kMaxLogBurst) {
    r.warnings.push_back("WARNING: MCP_LOG_BURST " + std::to_string(c.logBurst) + " is above " +
                         std::to_string(kMaxLogBurst) + "; using " + std::to_string(kMaxLogBurst) + ".");
    c.logBurst = kMaxLogBurst;
  }
  if (auto raw = nonEmpty(env, "MCP_ALLOWED_ORIGINS")) {
    for (std::string_view rest = *raw; !rest.empty();) {
      const auto comma = rest.find(',');
      std::string_view item = text::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (item.empty()) continue;
      if (auto origin = url::normaliseOrigin(item)) {
        c.allowedOrigins.push_back(*origin);
      } else {
        r.warnings.push_back("WARNING: MCP_ALLOWED_ORIGINS entry \"" + std::string(item) +
                             "\" is not an http or https origin; ignored.");
      }
    }
  }
  if (auto raw = nonEmpty(env, "MCP_ALLOWED_HOSTS")) {
    for (std::string_view rest = *raw; !rest.empty();) {
      const auto comma = rest.find(',');
      std::string_view item = text::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (item.empty()) continue;
      if (auto host = hostname::normaliseHostName(item)) {
        c.allowedHosts.push_back(*host);
      } else {
        r.warnings.push_back("WARNING: MCP_ALLOWED_HOSTS entry \"" + std::string(item) +
                             "\" is not a host name or address (without scheme or port); ignored.");
      }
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
