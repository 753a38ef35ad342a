// The bash tool: runs one command in the configured shell and reports what
// it printed and how it ended.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cgroup.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "mcp/registry.h"

namespace brisk::tools {

// Program and arguments for a shell value and a command.
std::vector<std::string> shellCommandLine(std::string_view shell, std::string_view command);

// One output stream as far as it is kept: its first and its last `capUnits`
// UTF-16 code units, decoded, while the length and the trailing white space
// of the whole stream are still counted exactly. Memory stays bounded however
// much the command prints.
class StreamCapture {
 public:
  explicit StreamCapture(std::size_t capUnits) : cap_(capUnits) {}
  void feed(std::string_view bytes);
  void finish();

  // Length of the whole stream once trailing white space is removed.
  std::size_t trimmedLength() const { return total_ - trailingWhiteSpace_; }
  // The kept beginning of the trimmed stream.
  std::string_view trimmedPrefix() const;
  // The last `units` code units of the trimmed stream (at most the cap); a
  // character outside the Basic Multilingual Plane cut in half is dropped.
  std::string_view trimmedSuffix(std::size_t units) const;
  bool hasContent() const { return trimmedLength() > 0; }

 private:
  void take(char32_t c);
  text::Utf8Decoder decoder_;
  std::size_t cap_;
  std::string head_;  // the stream's beginning, up to the cap
  std::size_t headUnits_ = 0;
  std::string tail_;  // the stream's end up to its last character that is not white space
  std::size_t tailUnits_ = 0;
  std::string pending_;  // the end of the white space run after it
  std::size_t pendingUnits_ = 0;
  std::size_t total_ = 0;
  std::size_t trailingWhiteSpace_ = 0;
};

// Joins the parts of a finished call: output, "[stderr]" and error output,
// the time-out line, the exit code line ("null" for a signal). A text over
// maxOutput keeps the beginning and the end of the output, the end of the
// error output and both status lines, with one notice where it was cut.
std::string assembleShellText(const StreamCapture& out, const StreamCapture& err,
                              std::optional<long> timedOutAfterMs, std::optional<int> exitCode,
                              std::size_t maxOutput);

// A command started as the shell tools start it: the configured shell in
// `cwd`, with the server's environment without the passphrase (plus
// `extraEnv`), first in line for the kernel's OOM killer, and in a cgroup of
// its own under the tools' where the server has them (`group`, else null).
struct ShellProcess {
  process::Child child;
  std::unique_ptr<cgroup::CallGroup> group;
};
ShellProcess startShell(const Config& config, cgroup::ToolGroups* groups, std::string_view command,
                        const std::string& cwd, const std::vector<std::string>& extraEnv = {});

// `groups`: the tools' cgroups, or null where the server has none (a
// time-out then ends the call's process group).
void registerShellTool(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                       cgroup::ToolGroups* groups);

}  // namespace brisk::tools
