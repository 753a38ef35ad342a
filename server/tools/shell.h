// The bash tool: runs one command in the configured shell and reports what
// it printed and how it ended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "config.h"
#include "mcp/registry.h"
#include "runs/capture.h"
#include "runs/roster.h"

namespace brisk::tools {

// Program and arguments for a shell value and a command.
std::vector<std::string> shellCommandLine(std::string_view shell, std::string_view command);

// A command as the shell tools run it: the configured shell in `cwd`, with
// the server's environment without the passphrase.
runs::Launch shellLaunch(const Config& config, std::string_view command, std::string cwd);

// Joins the parts of a finished call: output, "[stderr]" and error output,
// the time-out line, the exit code line ("null" for a signal). A text over
// maxOutput keeps the beginning and the end of the output, the end of the
// error output and both status lines, with one notice where it was cut.
std::string assembleShellText(const runs::StreamCapture& out, const runs::StreamCapture& err,
                              std::optional<long> timedOutAfterMs, std::optional<int> exitCode,
                              std::size_t maxOutput);

// `roster`: where the calls' processes run until nothing of them is left.
void registerShellTool(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                       runs::Roster& roster);

}  // namespace brisk::tools
