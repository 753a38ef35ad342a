// The whole server wired together: configuration, tools, gate and routes.
#pragma once

#include <boost/asio/io_context.hpp>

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
#include "tools/jobs.h"
#include "tools/todo.h"

namespace brisk {

class App {
 public:
  // `toolGroups`: the tools' cgroups (see base/cgroup.h), or null.
  App(boost::asio::io_context& io, Config config, cgroup::ToolGroups* toolGroups = nullptr);

  const http::Router& router() const { return router_; }
  const Config& config() const { return config_; }

  // Ends the background jobs still running: they end with the server.
  void endJobs() { jobs_.endAll(); }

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
  tools::JobTable jobs_;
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
};

// The key that seals the activity file: from the audit key when there is
// one (it outlives a change of passphrase), else from the passphrase.
std::string activityKey(const Config& config);

std::string instructionsFor(const std::string& root);

}  // namespace brisk
