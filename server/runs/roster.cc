#include "runs/roster.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace brisk::runs {
using namespace std::chrono_literals;

namespace {
// How often the roster looks for trees that are over. A look without
// cgroups reads every process's environment once for all trees.
constexpr auto kSweepEvery = 1s;
}  // namespace

Roster::Roster(boost::asio::any_io_executor executor, cgroup::ToolGroups* groups)
    : groups_(groups), sweeper_(executor), drain_(executor) {}

std::shared_ptr<Tree> Roster::start(const Launch& launch, const std::string& tagName) {
  auto tree = Tree::start(launch, tagName + "=" + std::to_string(::getpid()) + "." + std::to_string(++serial_), groups_);
  trees_.push_back(tree);
  sweepLater();
  return tree;
}

void Roster::sweep() {
  std::set<std::string> tags;
  pid_t lowest = -1;
  for (const auto& tree : trees_) {
    // Also where nothing is looked for: the ids' wrapping is seen this way.
    const pid_t from = tree->lowestPid();
    if (!tree->reaped() || tree->contained()) continue;
    tags.insert(tree->tag());
    lowest = lowest < 0 ? from : std::min(lowest, from);
  }
  const std::set<std::string> present = tagsPresent(tags, lowest < 0 ? 0 : lowest);
  std::erase_if(trees_, [&](const std::shared_ptr<Tree>& tree) {
    if (tree->anythingLeft(present)) return false;
    tree->tidy();
    return true;
  });
}

void Roster::sweepLater() {
  if (sweeping_ || trees_.empty()) return;
  sweeping_ = true;
  sweeper_.expires_after(kSweepEvery);
  sweeper_.async_wait([this](const boost::system::error_code& ec) {
    sweeping_ = false;
    if (ec) return;
    sweep();
    sweepLater();
  });
}

void Roster::signalAll(int signal) {
  for (const auto& tree : trees_) tree->signal(signal);
}

void Roster::endAll(std::chrono::steady_clock::duration grace) {
  signalAll(SIGTERM);
  drain_.expires_after(grace);
  drain_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) killAll();
  });
}

void Roster::killAll() {
  signalAll(SIGKILL);
  if (groups_) groups_->killAll();
}

}  // namespace brisk::runs
