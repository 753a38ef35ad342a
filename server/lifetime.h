// The server's start and end as the service manager sees them: what it
// hands over (a listening socket, where to notify, the watchdog), the
// containment of the tools' processes in the subtree it delegates, the
// watchdog fed from the event loop, and the signals that end the server
// with its drain.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app.h"
#include "base/cgroup.h"
#include "base/service_manager.h"
#include "config.h"
#include "http/server.h"

namespace brisk {

class Lifetime {
 public:
  // Takes what the service manager handed over, before any thread starts,
  // and removes it from the environment, which the tools inherit. False,
  // with the reason on standard error, when the start must be refused.
  bool takeHandover();

  // The tools' cgroups where the service manager delegated a subtree (each
  // call gets a cgroup of its own under one ceiling for all), else null;
  // one line on standard error says which.
  static std::unique_ptr<cgroup::ToolGroups> containTools(const Config& config);

  // Puts `server` on the socket handed over, or on a fresh one on
  // `config.port`, and sets `config.port` to the port it serves. False,
  // with the reason on standard error, when it cannot.
  bool listen(http::Server& server, Config& config);

  // From here on the loop feeds the watchdog, where there is one, for as
  // long as no save of `app`'s state has been under way for longer than the
  // watchdog's period: a hung disk is not hidden behind a live loop.
  void startWatchdog(boost::asio::io_context& io, const App& app);

  // The graceful end on SIGTERM or SIGINT: no new connections (those that
  // arrive wait for the next process in the service manager's socket), the
  // tools' processes ended, answers under way written within a grace
  // period, then the loop stops. A second signal ends at once.
  void endOnSignal(boost::asio::io_context& io, http::Server& server, App& app);

  // Tells the service manager the server is ready.
  void ready(std::uint16_t port);

  // After the loop: nothing the tools started outlives the server; exit
  // status 0 without waiting for the worker threads.
  [[noreturn]] void finish(App& app);

 private:
  bool notify(std::string_view state) const { return notifier_ && notifier_->send(state); }
  void feedWatchdog();
  void onSignal(const boost::system::error_code& ec);

  service::Handover handover_;
  std::optional<service::Notifier> notifier_;
  std::unique_ptr<boost::asio::steady_timer> watchdog_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  boost::asio::io_context* io_ = nullptr;
  http::Server* server_ = nullptr;
  App* app_ = nullptr;
  const App* fed_ = nullptr;  // whose saves gate the watchdog
  bool ending_ = false;
};

}  // namespace brisk
