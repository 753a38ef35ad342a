// The job tools: job_start runs a command as the bash tool does but answers
// at once; job_output reads its output from an offset on (waiting a while
// for more), job_stop ends it and everything it started, and job_list shows
// them all. The jobs themselves live in runs/jobs.h.
#pragma once

#include "base/paths.h"
#include "config.h"
#include "mcp/registry.h"
#include "runs/jobs.h"

namespace brisk::tools {

void registerJobTools(mcp::ToolRegistry& registry, const Config& config, const paths::Confinement& confinement,
                      runs::JobTable& jobs);

}  // namespace brisk::tools
