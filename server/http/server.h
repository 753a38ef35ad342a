// The loopback HTTP listener: one coroutine per connection, with limits on
// header size, body size, slow clients and the number of connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/router.h"

namespace brisk::http {

struct Limits {
  std::size_t headerBytes = 16 * 1024;
  std::size_t bodyBytes;  // set from kMaxBodyBytes
  std::chrono::milliseconds headerTimeout{30'000};  // whole header, from the first byte wait
  std::chrono::milliseconds bodyTimeout{120'000};   // whole body once the header is in
  std::chrono::milliseconds writeTimeout{60'000};
  std::size_t maxConnections = 512;
  Limits();
};

class Server {
 public:
  Server(boost::asio::io_context& io, const Router& router, Limits limits = {});
  ~Server();

  // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port.
  // Throws boost::system::system_error when the port cannot be bound.
  std::uint16_t listen(std::uint16_t port);

  // Starts accepting; connections are served on the io_context.
  void start();

  // Stops accepting and closes every open connection.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves one request given as raw bytes and returns the raw response bytes,
// through the same parsing, limits and routing as a connection. Used by the
// fuzzer and tests.
std::string serveRaw(boost::asio::io_context& io, const Router& router, std::string_view bytes);

}  // namespace brisk::http
