#pragma once

namespace brisk {

// Removes a variable from the process environment for good: from the
// environment list and from the memory block the kernel shows as
// /proc/PID/environ, whose bytes are overwritten. Call before any thread
// starts.
void eraseFromEnvironment(const char* name);

}  // namespace brisk
