// The loopback HTTP listener: one coroutine per connection, with limits on
// header size, body size and the memory of all bodies together, time-outs
// that measure a client's progress, and shedding of the slowest connections
// when the server is full.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/capacity.h"
#include "http/host_rule.h"
#include "http/router.h"

namespace brisk::http {

struct Limits {
  std::size_t headerBytes = 16 * 1024;
  std::size_t headerFields = 100;                    // field lines in one request header (431 beyond)
  std::size_t bodyBytes;                             // set from kMaxBodyBytes; routes may set less
  // Body bytes held by all requests together, counted as they arrive; a
  // quarter of it is kept for signed-in requests.
  std::size_t bodyBudget = 256 * 1024 * 1024;
  // A fresh connection must deliver its whole header within this time; on a
  // kept-alive one the clock starts with the request's first byte.
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds idleTimeout{30'000};       // kept alive without a new request
  std::chrono::milliseconds bodyStallTimeout{10'000};  // longest wait for more body bytes
  // After the first bodyStallTimeout of a body, it must keep arriving at this
  // average rate (bytes per second; 0 turns the check off).
  std::size_t bodyMinRate = 32 * 1024;
  // Writing an answer the socket did not take at once: the client must take
  // bytes at least this often, and after the first such period at this
  // average rate (bytes per second; 0 turns the rate off).
  std::chrono::milliseconds writeStallTimeout{10'000};
  std::size_t writeMinRate = 32 * 1024;
  // After an early refusal, what the client still sends is read and dropped
  // for this long and up to this much, so that it sees the answer instead
  // of a reset.
  std::chrono::milliseconds lingerTime{5'000};
  std::size_t lingerBytes = 32 * 1024 * 1024;
  std::size_t maxConnections = kMaxConnectionsByMemory;  // at it, the connection with the least progress is shed
  HostRule hosts;  // host names answered: loopback ones and these public ones
  Limits();
};

class Server {
 public:
  Server(boost::asio::io_context& io, const Router& router, Limits limits = {});
  ~Server();

  // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port.
  // Throws boost::system::system_error when the port cannot be bound.
  std::uint16_t listen(std::uint16_t port);

  // Takes a listening TCP socket made by someone else (the service manager,
  // which keeps its own copy across this process's restarts) and returns its
  // port. Throws boost::system::system_error when it cannot be used.
  std::uint16_t adopt(int fd);

  // Starts accepting; connections are served on the io_context.
  void start();

  // Stops accepting and closes every open connection.
  void stop();

  // The graceful end: stops accepting, closes the connections that wait
  // idle for another request, and lets every request already under way be
  // answered (each answer then closes its connection). Once no connection
  // is left, or `grace` has passed, runs the router's drain hooks, lets the
  // answers they release be written (for at most a second more), closes the
  // rest as stop() does and calls `done` on the io_context.
  void drain(std::chrono::milliseconds grace, std::function<void()> done);

 private:
  struct State;
  static boost::asio::awaitable<void> finishDrain(std::shared_ptr<State> s, std::chrono::steady_clock::time_point deadline,
                                                  std::function<void()> done);
  std::shared_ptr<State> state_;
};

// Serves one request given as raw bytes and returns the raw response bytes,
// through the same parsing, limits and routing as a connection. Used by the
// fuzzer and tests.
std::string serveRaw(boost::asio::io_context& io, const Router& router, std::string_view bytes);

}  // namespace brisk::http
