// The file tools: read_file, write_file, edit_file and list_dir.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/worker_pool.h"
#include "config.h"
#include "mcp/registry.h"

namespace brisk::tools {

// The numbered window of a file's lines, clamped to maxOutput. Lines are
// streamed from the file; only the shown window is decoded and kept.
std::string readNumbered(const std::string& path, std::int64_t offset, std::int64_t limit, std::size_t maxOutput);

// "Created: ..." or "Overwrote: ..." with the content's line count.
std::string writeWhole(const std::string& path, std::string_view content);

// Exact, non-overlapping replacement; throws the refusals as errors.
std::string editExact(const std::string& path, std::string_view oldString, std::string_view newString,
                      bool replaceAll);

// The folder's rows sorted by UTF-16 code units, or "(empty)".
std::string listDirectory(const std::string& path);

void registerFileTools(mcp::ToolRegistry& registry, const paths::Confinement& confinement, WorkerPool& workers);

}  // namespace brisk::tools
