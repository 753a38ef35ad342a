#include "http/close_watch.h"

#include <sys/socket.h>

#include <cerrno>

namespace brisk::http {

struct CloseWatch::State {
  boost::asio::ip::tcp::socket* socket;
  std::shared_ptr<std::atomic<bool>> gone;
  // False once the watch has ended: a wait that completes afterwards must
  // not touch the socket, which may be gone by then.
  bool active = true;
};

CloseWatch::CloseWatch(boost::asio::ip::tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone)
    : state_(std::make_shared<State>(State{&socket, std::move(gone)})) {
  arm(state_);
}

CloseWatch::~CloseWatch() {
  state_->active = false;
  boost::system::error_code ec;
  state_->socket->cancel(ec);  // only the watch's own wait is pending now
}

void CloseWatch::arm(const std::shared_ptr<State>& state) {
  state->socket->async_wait(boost::asio::socket_base::wait_read, [state](const boost::system::error_code& ec) {
    if (!state->active || ec) return;
    // Readable: the end of the stream, an error or more bytes; a peek tells
    // which without taking anything from the connection.
    char c;
    ssize_t n = ::recv(state->socket->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      state->gone->store(true, std::memory_order_relaxed);
      return;
    }
    if (n == 0) {
      // The client has finished sending: an orderly half-close, which many
      // clients do once the request is out. It still reads the answer, so
      // only a reset or an error from here on means it is gone.
      armForError(state);
      return;
    }
    if (n < 0) arm(state);
  });
}

void CloseWatch::armForError(const std::shared_ptr<State>& state) {
  // The poller reports an error or a hang-up (both directions closed, which
  // this side has not done while the watch runs) to an error wait alone.
  state->socket->async_wait(boost::asio::socket_base::wait_error, [state](const boost::system::error_code& ec) {
    if (!state->active || ec) return;
    state->gone->store(true, std::memory_order_relaxed);
  });
}

}  // namespace brisk::http
