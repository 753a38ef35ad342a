// The whole server wired together: configuration, tools, gate and routes.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/cgroup.h"
#include "base/paths.h"
#include "base/worker_pool.h"
#include "config.h"
#include "http/origin_policy.h"
#include "http/router.h"
#include "manage/activity.h"
#include "manage/routes.h"
#include "mcp/protocol.h"
#include "mcp/registry.h"
#include "oauth/gate.h"
#include "runs/jobs.h"
#include "runs/roster.h"
#include "tools/todo.h"

namespace brisk {

class App {
 public:
  // `toolGroups`: the tools' cgroups (see base/cgroup.h), or null.
  App(boost::asio::io_context& io, Config config, cgroup::ToolGroups* toolGroups = nullptr);

  const http::Router& router() const { return router_; }
  const Config& config() const { return config_; }

  // The server's end: SIGTERM to everything the tools started (background
  // jobs, and what calls left running), SIGKILL to what is left after `grace`.
  void endTools(std::chrono::steady_clock::duration grace) { roster_.endAll(grace); }
  // SIGKILL to everything the tools started, at once; the last step out.
  void killTools() { roster_.killAll(); }

  // True while the gate's state write has been under way for longer than
  // `period`: a hung disk, which the watchdog must not hide.
  bool saveOverdue(std::chrono::microseconds period) const { return saveUnderWay_() > period; }

  // The seven start-up lines written once the server listens.
  static std::string banner(const Config& config);

 private:
  boost::asio::awaitable<http::Response> handleMcp(http::Request& req);

  Config config_;
  paths::Confinement confinement_;
  // Two lanes: quick file work never waits behind long searches, and
  // searches (which use every CPU themselves) are at most two at a time.
  WorkerPool fileWork_{2};
  WorkerPool searchWork_{2};
  tools::TaskList tasks_;
  runs::Roster roster_;
  runs::JobTable jobs_;
  mcp::AuditLog audit_;
  mcp::ToolRegistry registry_;
  mcp::ServerIdentity identity_;
  http::Router router_;
  http::OriginPolicy origins_;
  oauth::Guard requireAuth_;
  // The management page: the recent calls it shows (fed by the audit) and
  // its routes.
  std::unique_ptr<manage::Activity> activity_;
  std::shared_ptr<manage::Manage> manage_;
  oauth::SaveUnderWay saveUnderWay_;
};

// The key that seals the activity file: from the audit key when there is
// one (it outlives a change of passphrase), else from the passphrase.
std::string activityKey(const Config& config);

std::string instructionsFor(const std::string& root);

}  // namespace brisk
