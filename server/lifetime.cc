#include "lifetime.h"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace brisk {
namespace {

// On SIGTERM: how long answers under way may take to be finished and
// written, and how long tool processes get between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kAnswerGrace{5};
constexpr std::chrono::seconds kToolGrace{1};

}  // namespace

bool Lifetime::takeHandover() {
  handover_ = service::takeHandover();
  if (!handover_.listen.error.empty()) {
    std::cerr << "ERROR: " << handover_.listen.error << std::endl;
    return false;
  }
  for (const auto* warning : {&handover_.notifyError, &handover_.watchdogError})
    if (!warning->empty()) std::cerr << "Not telling the service manager: " << *warning << std::endl;
  if (handover_.notify) notifier_.emplace(*handover_.notify);
  return true;
}

std::unique_ptr<cgroup::ToolGroups> Lifetime::containTools(const Config& config) {
  std::unique_ptr<cgroup::ToolGroups> groups;
  std::string why;
  if (auto dir = cgroup::delegatedDirectory(why)) {
    groups = cgroup::ToolGroups::setUp(*dir, {config.toolsTasksMax, config.toolsMemoryMax}, why);
  }
  if (groups) {
    std::cerr << "Tool processes: a cgroup for each call under " << groups->toolsPath() << " (" << groups->summary()
              << ")." << std::endl;
  } else {
    std::cerr << "Tool processes: no cgroup of their own (" << why
              << "); a time-out ends the call's process group and what carries its tag, with no ceiling for the tools." << std::endl;
  }
  return groups;
}

bool Lifetime::listen(http::Server& server, Config& config) {
  if (!handover_.listen.fd) {
    try {
      config.port = server.listen(config.port);
    } catch (const boost::system::system_error& e) {
      std::cerr << "ERROR: cannot listen on 127.0.0.1:" << config.port << ": " << e.code().message() << std::endl;
      return false;
    }
    return true;
  }
  // Socket activation: systemd holds 127.0.0.1:8787 across restarts, so a
  // connection made meanwhile waits in its backlog instead of being refused.
  const int fd = *handover_.listen.fd;
  if (auto why = service::checkListeningSocket(fd)) {
    std::cerr << "ERROR: the socket passed by the service manager cannot be used: " << *why << std::endl;
    return false;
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
    return false;
  }
  return true;
}

// The watchdog is fed from the event loop itself: a stopped process or a
// loop held up for longer than WATCHDOG_USEC misses it and systemd kills
// and restarts the server. So does a state save stuck for longer.
void Lifetime::startWatchdog(boost::asio::io_context& io, const App& app) {
  if (!notifier_ || !handover_.watchdog) return;
  fed_ = &app;
  watchdog_ = std::make_unique<boost::asio::steady_timer>(io);
  feedWatchdog();
}

void Lifetime::feedWatchdog() {
  if (!fed_->saveOverdue(*handover_.watchdog)) notify("WATCHDOG=1");
  watchdog_->expires_after(service::watchdogInterval(*handover_.watchdog));
  watchdog_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) feedWatchdog();
  });
}

void Lifetime::endOnSignal(boost::asio::io_context& io, http::Server& server, App& app) {
  io_ = &io;
  server_ = &server;
  app_ = &app;
  signals_ = std::make_unique<boost::asio::signal_set>(io, SIGTERM, SIGINT);
  signals_->async_wait([this](const boost::system::error_code& ec, int) { onSignal(ec); });
}

void Lifetime::onSignal(const boost::system::error_code& ec) {
  if (ec) return;
  if (ending_) {
    server_->stop();
    io_->stop();
    return;
  }
  ending_ = true;
  notify("STOPPING=1");
  server_->drain(kAnswerGrace, [this] { io_->stop(); });
  app_->endTools(kToolGrace);
  signals_->async_wait([this](const boost::system::error_code& e, int) { onSignal(e); });
}

void Lifetime::ready(std::uint16_t port) {
  notify("READY=1\nSTATUS=Listening on 127.0.0.1:" + std::to_string(port));
}

void Lifetime::finish(App& app) {
  // Calls whose client left, or that outlasted the grace: nothing of theirs
  // outlives the server.
  app.killTools();
  // Nothing is saved on the way out; leaving without joining the workers
  // keeps the stop prompt even while a long search is still running.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace brisk
