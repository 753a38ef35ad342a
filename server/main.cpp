// brisklet: the sandbox's MCP server. Reads its configuration from the
// environment, listens on the loopback interface and serves until stopped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include "app.h"
#include "base/cgroup.h"
#include "base/environment.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/service_manager.h"
#include "config.h"
#include "http/capacity.h"
#include "http/server.h"
#include "mcp/audit.h"

namespace {

// On SIGTERM: how long answers under way may take to be finished and
// written, and how long tool processes get between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kAnswerGrace{5};
constexpr std::chrono::seconds kToolGrace{1};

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
           "MCP_ALLOW_OUTSIDE_ROOT, MCP_SHELL, MCP_MAX_OUTPUT, MCP_STATE_DIR, MCP_JOBS_DIR, MCP_JOBS_MAX_BYTES,\n"
           "MCP_ALLOWED_ORIGINS, MCP_ALLOWED_HOSTS, MCP_MAX_CONNECTIONS, MCP_HEADER_TIMEOUT, MCP_BODY_STALL_TIMEOUT,\n"
           "MCP_BODY_MIN_RATE, MCP_IDLE_TIMEOUT, MCP_BODY_BUDGET, MCP_LOG_BURST, MCP_TOOLS_TASKS_MAX, MCP_TOOLS_MEMORY_MAX.\n";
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

  // What systemd handed over (a listening socket, where to notify, the
  // watchdog), taken before any thread starts and then removed from the
  // environment, which the tools inherit.
  brisk::service::Handover handover = brisk::service::takeHandover();
  if (!handover.listen.error.empty()) {
    std::cerr << "ERROR: " << handover.listen.error << std::endl;
    return 1;
  }
  for (const auto* warning : {&handover.notifyError, &handover.watchdogError})
    if (!warning->empty()) std::cerr << "Not telling the service manager: " << *warning << std::endl;
  std::optional<brisk::service::Notifier> notifier;
  if (handover.notify) notifier.emplace(*handover.notify);
  auto notify = [&notifier](std::string_view state) { return notifier && notifier->send(state); };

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
  if (handover.listen.fd) {
    // Socket activation: systemd holds 127.0.0.1:8787 across restarts, so a
    // connection made meanwhile waits in its backlog instead of being refused.
    const int fd = *handover.listen.fd;
    if (auto why = brisk::service::checkListeningSocket(fd)) {
      std::cerr << "ERROR: the socket passed by the service manager cannot be used: " << *why << std::endl;
      return 1;
    }
    try {
      const auto port = server.adopt(fd);
      if (port != config.port)
        std::cerr << "The service manager's socket is on port " << port << ", not MCP_PORT's " << config.port
                  << ": serving on " << port << "." << std::endl;
      config.port = port;
    } catch (const boost::system::system_error& e) {
      std::cerr << "ERROR: the socket passed by the service manager cannot be used: " << e.code().message()
                << std::endl;
      return 1;
    }
  } else {
    try {
      config.port = server.listen(config.port);
    } catch (const boost::system::system_error& e) {
      std::cerr << "ERROR: cannot listen on 127.0.0.1:" << config.port << ": " << e.code().message() << std::endl;
      return 1;
    }
  }
  server.start();

  // The watchdog is fed from the event loop itself: a stopped process or a
  // loop held up for longer than WATCHDOG_USEC misses it and systemd kills
  // and restarts the server.
  boost::asio::steady_timer watchdog(io);
  std::function<void()> feedWatchdog = [&] {
    if (!app.saveOverdue(*handover.watchdog)) notify("WATCHDOG=1");
    watchdog.expires_after(brisk::service::watchdogInterval(*handover.watchdog));
    watchdog.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) feedWatchdog();
    });
  };
  if (notifier && handover.watchdog) feedWatchdog();

  // The graceful end: no new connections (those that arrive wait for the
  // next process in the service manager's socket), tool processes ended,
  // answers under way written within kAnswerGrace, exit status 0. A second
  // signal ends at once.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  boost::asio::steady_timer toolKill(io);
  bool ending = false;
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (ending) {
      server.stop();
      io.stop();
      return;
    }
    ending = true;
    notify("STOPPING=1");
    server.drain(kAnswerGrace, [&] { io.stop(); });
    app.endJobs();
    brisk::process::signalAllGroups(SIGTERM);
    toolKill.expires_after(kToolGrace);
    toolKill.async_wait([&](const boost::system::error_code& e) {
      if (e) return;
      brisk::process::signalAllGroups(SIGKILL);
      if (toolGroups) toolGroups->killAll();
    });
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  std::cout << brisk::App::banner(config) << std::flush;
  notify("READY=1\nSTATUS=Listening on 127.0.0.1:" + std::to_string(config.port));
  io.run();
  app.endJobs();
  // Calls whose client left, or that outlasted the grace: nothing of theirs
  // outlives the server.
  brisk::process::signalAllGroups(SIGKILL);
  if (toolGroups) toolGroups->killAll();
  // Nothing is saved on the way out; leaving without joining the workers
  // keeps the stop prompt even while a long search is still running.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
