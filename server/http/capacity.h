// How many connections the server can hold: bounded by descriptors and
// memory rather than by a small constant.
#pragma once

#include <cstddef>

namespace brisk::http {

// Above this many connections the header buffers alone (16 KiB each at
// most) could take more memory than a small VM should give one server.
constexpr std::size_t kMaxConnectionsByMemory = 10'000;

// Raises the soft limit on open descriptors to the hard one and returns the
// soft limit in force afterwards.
std::size_t raiseDescriptorLimit();

// Connections that fit in `descriptors` while leaving a quarter of them (at
// least 64) for files, pipes and child processes: `wanted` when it fits,
// else as many as fit; `wanted` 0 means kMaxConnectionsByMemory.
std::size_t connectionBound(std::size_t descriptors, std::size_t wanted = 0);

}  // namespace brisk::http
