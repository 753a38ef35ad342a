// How many connections the server can hold: bounded by descriptors and
// memory rather than by a small constant.
#pragma once

#include <cstddef>

namespace brisk::http {

// A connection costs about 46 KiB at its worst: a whole header of 100 fields
// of about 16 KiB, parsed, its body declared and not yet sent (measured as
// brisklet's RSS growth with 2,000 such connections held; an unfinished
// header of that size costs about 27 KiB). Bodies are charged to the body
// budget apart. This many connections then take at most about 225 MiB.
constexpr std::size_t kMaxConnectionsByMemory = 5'000;

// Raises the soft limit on open descriptors to the hard one and returns the
// soft limit in force afterwards.
std::size_t raiseDescriptorLimit();

// Connections that fit in `descriptors` while leaving a quarter of them (at
// least 64) for files, pipes and child processes: `wanted` when it fits,
// else as many as fit; `wanted` 0 means kMaxConnectionsByMemory.
std::size_t connectionBound(std::size_t descriptors, std::size_t wanted = 0);

}  // namespace brisk::http
