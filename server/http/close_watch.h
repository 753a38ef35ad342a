// Watches a connection while its request is being answered and tells the
// handler when the client has closed it, so that long work (a search of a
// large tree) can stop instead of running for nobody.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>

namespace brisk::http {

class CloseWatch {
 public:
  // Sets *gone once the connection fails (a reset or another error). An
  // orderly end of the client's stream is a half-close, not a client gone:
  // it waits for its answer. Bytes that arrive instead (a pipelined request)
  // end the watch: they stay unread for the connection.
  CloseWatch(boost::asio::ip::tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone);
  // Stops watching; the socket is left as it was.
  ~CloseWatch();
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void armForError(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace brisk::http
