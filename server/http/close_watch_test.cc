#include "http/close_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace brisk::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets: `server` is watched, `client` acts.
struct Pair {
  asio::io_context io;
  tcp::socket server{io}, client{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Runs the loop until gone is set or the loop runs dry (bounded, so a
  // fault shows as a failure instead of a hang).
  void runUntil(const std::atomic<bool>& gone) {
    for (int i = 0; i < 200 && !gone; ++i) io.run_for(std::chrono::milliseconds(25));
  }
};

TEST(CloseWatch, AResetEndsTheCallAnOrderlyCloseDoesNot) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> act;
    bool gone;
  };
  const Case cases[] = {
      {"reset", [](Pair& p) {
         p.client.set_option(asio::socket_base::linger(true, 0));
         p.client.close();
       }, true},
      {"half-close", [](Pair& p) { p.client.shutdown(tcp::socket::shutdown_send); }, false},
      {"half-close, then reset", [](Pair& p) {
         p.client.shutdown(tcp::socket::shutdown_send);
         p.io.run_for(std::chrono::milliseconds(100));
         p.client.set_option(asio::socket_base::linger(true, 0));
         p.client.close();
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    CloseWatch watch(p.server, gone);
    c.act(p);
    if (c.gone) {
      p.runUntil(*gone);
    } else {
      p.io.run_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(*gone, c.gone);
    if (!c.gone) {
      // The half-closed client still reads what the server writes.
      asio::write(p.server, asio::buffer("answer", 6));
      char buf[6];
      EXPECT_EQ(asio::read(p.client, asio::buffer(buf)), 6u);
    }
  }
}

TEST(CloseWatch, BytesFromTheClientStayUnreadAndAreNoClose) {
  Pair p;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    CloseWatch watch(p.server, gone);
    asio::write(p.client, asio::buffer("GET / HTTP/1.1\r\n", 16));
    p.io.run_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(*gone);
  }
  char buf[16];
  EXPECT_EQ(asio::read(p.server, asio::buffer(buf)), 16u);  // the watch took nothing
}

TEST(CloseWatch, EndedWatchLeavesTheSocketUsableAndUnflagged) {
  Pair p;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::optional<CloseWatch> watch(std::in_place, p.server, gone);
  watch.reset();
  p.client.close();
  p.io.run_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(*gone);  // nobody watches any more
  char c;
  boost::system::error_code ec;
  p.server.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace brisk::http
