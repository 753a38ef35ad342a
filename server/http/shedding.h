// Which connection to close when the server is full: the one that has made
// the least progress. Plain functions over a connection's phase and clock, so
// the order can be tested without sockets.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

namespace brisk::http {

using Clock = std::chrono::steady_clock;

enum class Phase {
  Header,  // waiting for a request header or reading it; `since`: when it began
  Body,    // reading a body; `since`: the last time body bytes arrived
  Busy,    // the request is being answered
  Write,   // the answer is being written; `since`: the last time the client took bytes
  Idle,    // kept alive, waiting for the next request; `since`: when it began
  Linger,  // refused early; draining what the client still sends
};

struct Progress {
  Phase phase = Phase::Header;
  Clock::time_point since{};
};

// An idle keep-alive or a body without new bytes for this long is no longer
// a client at work; below it, it may be one between two packets.
constexpr std::chrono::milliseconds kShedAfterStall{1000};

// A header younger than this may belong to a client that connected and is
// about to send it; a working client's whole header arrives well within it.
constexpr std::chrono::milliseconds kHeaderGrace{250};

// Rank of a connection as a victim: higher ranks are closed first (a
// draining refusal, then an unfinished header, then an answer the client
// has stopped reading, then an idle keep-alive, then a stalled body; longest
// without progress first within each). Nothing: never shed (being
// answered, a body still arriving, an answer still being taken).
using ShedRank = std::pair<int, Clock::duration>;
std::optional<ShedRank> shedRank(const Progress& p, Clock::time_point now);

}  // namespace brisk::http
