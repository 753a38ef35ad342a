// The bash tool: runs one command in the configured shell and reports what
// it printed and how it ended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "config.h"
#include "mcp/registry.h"

namespace brisk::tools {

// Program and arguments for a shell value and a command.
std::vector<std::string> shellCommandLine(std::string_view shell, std::string_view command);

// One output stream as far as it is kept: the decoded text up to a cap of
// UTF-16 code units, while the length and the trailing white space of the
// whole stream are still counted exactly.
class StreamCapture {
 public:
  explicit StreamCapture(std::size_t capUnits) : cap_(capUnits) {}
  void feed(std::string_view bytes);
  void finish();

  // Length of the whole stream once trailing white space is removed.
  std::size_t trimmedLength() const { return total_ - trailingWhiteSpace_; }
  // The kept prefix of the trimmed stream.
  std::string_view trimmedPrefix() const;
  bool hasContent() const { return trimmedLength() > 0; }

 private:
  void take(char32_t c);
  text::Utf8Decoder decoder_;
  std::size_t cap_;
  std::string kept_;
  std::size_t keptUnits_ = 0;
  std::size_t total_ = 0;
  std::size_t trailingWhiteSpace_ = 0;
};

// Joins the parts of a finished call: output, "[stderr]" and error output,
// the time-out line, the exit code line (nothing for a signal), clamped.
std::string assembleShellText(const StreamCapture& out, const StreamCapture& err,
                              std::optional<long> timedOutAfterMs, std::optional<int> exitCode,
                              std::size_t maxOutput);

void registerShellTool(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement);

}  // namespace brisk::tools
