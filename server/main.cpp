// brisklet: the sandbox's MCP server. Reads its configuration from the
// environment, listens on the loopback interface and serves until stopped.
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "base/environment.h"
#include "base/paths.h"
#include "base/process.h"
#include "config.h"
#include "http/capacity.h"
#include "http/server.h"
#include "lifetime.h"
#include "mcp/audit.h"

namespace {

std::chrono::milliseconds millis(double seconds) {
  // Beyond a year a time-out means "never" anyway; the cap keeps the clock arithmetic in range.
  return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 3.2e7) * 1000));
}

// The HTTP front's limits from the configuration and the descriptors this
// process may open.
brisk::http::Limits limitsFor(const brisk::Config& c, std::size_t descriptors) {
  brisk::http::Limits l;
  l.maxConnections = brisk::http::connectionBound(descriptors, c.maxConnections);
  l.headerTimeout = millis(c.headerTimeout);
  l.bodyStallTimeout = millis(c.bodyStallTimeout);
  l.bodyMinRate = c.bodyMinRate;
  l.idleTimeout = millis(c.idleTimeout);
  l.bodyBudget = c.bodyBudget;
  l.hosts = brisk::http::HostRule(c.allowedHosts);
  return l;
}

// First of all, before the passphrase is read: other processes of this
// account (the shell tool's commands among them) must not read this one's
// memory or environment through /proc or attach to it with ptrace. exec
// resets the flag, so the tools' own child processes are unaffected. Its
// own OOM score stays writable through this descriptor, so that tool
// processes can start with a higher one (see process::keepOomScoreFile).
bool shieldProcess() {
  if (int fd = ::open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC); fd >= 0) brisk::process::keepOomScoreFile(fd);
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("brisklet: prctl(PR_SET_DUMPABLE)");
    return false;
  }
  return true;
}

// The command-line forms (--audit-verify, --version, --help); their exit
// status, or nothing when the server is to start.
std::optional<int> commandLine(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--audit-verify") == 0) {
    // For tolvik-activity (as root): passes on the audit lines of standard
    // input that this server sealed under MCP_AUDIT_KEY, without the seal.
    const char* key = std::getenv("MCP_AUDIT_KEY");
    if (!key || !*key) {
      std::cerr << "brisklet --audit-verify: MCP_AUDIT_KEY is not set" << std::endl;
      return 2;
    }
    for (std::string line; std::getline(std::cin, line);) {
      if (auto body = brisk::mcp::verifiedLine(line, key)) std::cout << *body << '\n';
    }
    std::cout.flush();
    return 0;
  }
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::cout << "brisklet " BRISKLET_VERSION << std::endl;
      return 0;
    }
    bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    (help ? std::cout : std::cerr)
        << "usage: brisklet [--version | --audit-verify]\n"
           "Configuration comes from the environment: MCP_TOKEN (required), MCP_AUDIT_KEY, MCP_ROOT, MCP_PORT,\n"
           "MCP_ALLOW_OUTSIDE_ROOT, MCP_SHELL, MCP_MAX_OUTPUT, MCP_STATE_DIR, MCP_JOBS_DIR, MCP_JOBS_MAX_BYTES,\n"
           "MCP_ALLOWED_ORIGINS, MCP_ALLOWED_HOSTS, MCP_MAX_CONNECTIONS, MCP_HEADER_TIMEOUT, MCP_BODY_STALL_TIMEOUT,\n"
           "MCP_BODY_MIN_RATE, MCP_IDLE_TIMEOUT, MCP_BODY_BUDGET, MCP_LOG_BURST, MCP_TOOLS_TASKS_MAX, MCP_TOOLS_MEMORY_MAX.\n";
    return help ? 0 : 2;
  }

  return std::nullopt;
}

// The settings from the environment; the passphrase leaves the environment
// the moment it has been read, so no child process and no later lookup can
// see it.
std::optional<brisk::Config> settings() {
  auto result = brisk::readConfig(brisk::processEnv, brisk::paths::currentDirectory(), [] {
    brisk::eraseFromEnvironment("MCP_TOKEN");
    brisk::eraseFromEnvironment("MCP_AUDIT_KEY");
  });
  for (const auto& w : result.warnings) std::cerr << w << std::endl;
  if (!result.errors.empty()) {
    for (const auto& e : result.errors) std::cerr << e << std::endl;
    return std::nullopt;
  }
  return std::move(result.config);
}

}  // namespace

int main(int argc, char** argv) {
  if (!shieldProcess()) return 1;
  if (auto status = commandLine(argc, argv)) return *status;
  auto config = settings();
  if (!config) return 1;

  brisk::Lifetime lifetime;
  if (!lifetime.takeHandover()) return 1;
  auto toolGroups = brisk::Lifetime::containTools(*config);
  // Connections are bounded by descriptors, so take all the system allows.
  const std::size_t descriptors = brisk::http::raiseDescriptorLimit();

  boost::asio::io_context io(1);
  brisk::App app(io, *config, toolGroups.get());
  brisk::http::Server server(io, app.router(), limitsFor(*config, descriptors));
  if (!lifetime.listen(server, *config)) return 1;
  server.start();
  lifetime.startWatchdog(io, app);
  lifetime.endOnSignal(io, server, app);

  std::cout << brisk::App::banner(*config) << std::flush;
  lifetime.ready(config->port);
  io.run();
  lifetime.finish(app);
}
