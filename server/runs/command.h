// A command run to its end for one call: both streams captured, the
// time-out with its grace, and an answer once the command is over.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

#include "runs/capture.h"
#include "runs/roster.h"

namespace brisk::runs {

struct CommandOutcome {
  explicit CommandOutcome(std::size_t capUnits) : out(capUnits), err(capUnits) {}
  StreamCapture out, err;
  std::optional<int> exitCode;  // nothing when a signal ended it
  bool timedOut = false;
};

// Runs `launch` on the roster (tagged `tagName`), keeping `capUnits` of each
// stream's both ends. At `timeout` everything of it is ended (SIGTERM, then
// SIGKILL after a grace period) and the outcome comes once nothing is left.
// A command that ends by itself answers as soon as its output is in; what it
// left running in the background runs on, on the roster. Throws
// std::runtime_error when it cannot start.
boost::asio::awaitable<CommandOutcome> runCommand(Roster& roster, const Launch& launch, const char* tagName,
                                                  std::chrono::milliseconds timeout, std::size_t capUnits);

}  // namespace brisk::runs
