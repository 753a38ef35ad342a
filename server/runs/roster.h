// Every process tree the tools started that is not yet over: a tree stays
// on the roster until nothing of it is left, also after its leader ended
// and its call answered, so that the server's end reaches what it left
// behind.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cgroup.h"
#include "runs/tree.h"

namespace brisk::runs {

class Roster {
 public:
  // `groups`: the tools' cgroups, or null where the server has none.
  Roster(boost::asio::any_io_executor executor, cgroup::ToolGroups* groups);
  Roster(const Roster&) = delete;
  Roster& operator=(const Roster&) = delete;

  // Starts a tree (see Tree::start) tagged `NAME=<server pid>.<serial>`,
  // and keeps it on the roster.
  std::shared_ptr<Tree> start(const Launch& launch, const std::string& tagName);

  // Drops the trees of which nothing is left, and removes their cgroups.
  void sweep();
  // The trees still on it.
  std::size_t size() const { return trees_.size(); }

  // The drain: SIGTERM to everything of every tree now, and SIGKILL to
  // everything after `grace`.
  void endAll(std::chrono::steady_clock::duration grace);
  // SIGKILL to everything of every tree at once; for the last step of the
  // way out, when the event loop no longer runs.
  void killAll();

 private:
  void sweepLater();
  void signalAll(int signal);

  cgroup::ToolGroups* groups_;
  std::vector<std::shared_ptr<Tree>> trees_;
  boost::asio::steady_timer sweeper_;
  boost::asio::steady_timer drain_;
  bool sweeping_ = false;
  std::uint64_t serial_ = 0;
};

}  // namespace brisk::runs
