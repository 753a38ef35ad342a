// brisklet: the sandbox's MCP server. Reads its configuration from the
// environment, listens on the loopback interface and serves until stopped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "app.h"
#include "base/cgroup.h"
#include "base/environment.h"
#include "base/paths.h"
#include "base/process.h"
#include "config.h"
#include "http/capacity.h"
#include "http/server.h"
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
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before the passphrase is read: other processes of this
  // account (the shell tool's commands among them) must not read this
  // one's memory or environment through /proc or attach to it with ptrace.
  // exec resets the flag, so the tools' own child processes are unaffected.
  // Its own OOM score stays writable through this descriptor, so that tool
  // processes can start with a higher one (see process::keepOomScoreFile).
  if (int fd = ::open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC); fd >= 0) brisk::process::keepOomScoreFile(fd);
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("brisklet: prctl(PR_SET_DUMPABLE)");
    return 1;
  }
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
           "MCP_ALLOW_OUTSIDE_ROOT, MCP_SHELL, MCP_MAX_OUTPUT, MCP_ALLOWED_ORIGINS, MCP_MAX_CONNECTIONS,\n"
           "MCP_HEADER_TIMEOUT, MCP_BODY_STALL_TIMEOUT, MCP_BODY_MIN_RATE, MCP_IDLE_TIMEOUT, MCP_BODY_BUDGET,\n"
           "MCP_TOOLS_TASKS_MAX, MCP_TOOLS_MEMORY_MAX.\n";
    return help ? 0 : 2;
  }

  // The passphrase leaves the environment the moment it has been read, so
  // no child process and no later lookup can see it.
  auto result = brisk::readConfig(brisk::processEnv, brisk::paths::currentDirectory(),
                                  [] {
                                    brisk::eraseFromEnvironment("MCP_TOKEN");
                                    brisk::eraseFromEnvironment("MCP_AUDIT_KEY");
                                  });
  for (const auto& w : result.warnings) std::cerr << w << std::endl;
  if (!result.errors.empty()) {
    for (const auto& e : result.errors) std::cerr << e << std::endl;
    return 1;
  }
  brisk::Config config = std::move(result.config);

  // Tool processes: where the service manager delegated a cgroup subtree,
  // each call gets a cgroup of its own under one ceiling for all of them.
  std::unique_ptr<brisk::cgroup::ToolGroups> toolGroups;
  {
    std::string why;
    if (auto dir = brisk::cgroup::delegatedDirectory(why)) {
      toolGroups = brisk::cgroup::ToolGroups::setUp(*dir, {config.toolsTasksMax, config.toolsMemoryMax}, why);
    }
    if (toolGroups) {
      std::cerr << "Tool processes: a cgroup for each call under " << toolGroups->toolsPath() << " ("
                << toolGroups->summary() << ")." << std::endl;
    } else {
      std::cerr << "Tool processes: no cgroup of their own (" << why
                << "); a time-out ends the call's process group only, with no ceiling for the tools." << std::endl;
    }
  }

  // Connections are bounded by descriptors, so take all the system allows.
  std::size_t descriptors = brisk::http::raiseDescriptorLimit();

  boost::asio::io_context io(1);
  brisk::App app(io, config, toolGroups.get());
  brisk::http::Server server(io, app.router(), limitsFor(config, descriptors));
  try {
    config.port = server.listen(config.port);
  } catch (const boost::system::system_error& e) {
    std::cerr << "ERROR: cannot listen on 127.0.0.1:" << config.port << ": " << e.code().message() << std::endl;
    return 1;
  }
  server.start();

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    io.stop();
  });

  std::cout << brisk::App::banner(config) << std::flush;
  io.run();
  app.endJobs();
  // Nothing is saved on the way out; leaving without joining the workers
  // keeps the stop prompt even while a long search is still running.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
