#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <list>

#include "base/text.h"
#include "http/body.h"
#include "http/close_watch.h"
#include "http/shedding.h"
#include "http/wire.h"

namespace brisk::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

Limits::Limits() : bodyBytes(kMaxBodyBytes) {}

namespace {

using BeastRequest = bhttp::request<bhttp::string_body>;
using Parser = bhttp::request_parser<bhttp::string_body>;

Request toRequest(BeastRequest&& in) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  req.path = req.target.substr(0, req.target.find('?'));
  req.headers.reserve(16);
  for (const auto& f : in) {
    std::string name(f.name_string());
    for (char& c : name) c = text::asciiLower(c);
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.body = std::move(in.body());
  return req;
}

// Answers one parsed request: body parsing first, then the route table.
asio::awaitable<Response> answer(const Router& router, Request& req) {
  if (auto refused = parseBody(req)) co_return std::move(*refused);
  try {
    co_return co_await router.dispatch(req);
  } catch (const std::exception& e) {
    std::cerr << "Error handling request: " << e.what() << std::endl;
  }
  co_return Response::rpcError(500, -32603, "Internal server error");
}

// The answer for a request that could not be read whole.
std::optional<Response> readFailure(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit)
    return Response::rpcError(413, -32000, "Request body too large (16 MiB at most)");
  if (ec == bhttp::error::header_limit)
    return Response::rpcError(431, -32000, "Request header fields too large");
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message)
    return Response::rpcError(400, -32000, "Bad request");
  return std::nullopt;  // the peer went away or timed out: nothing to say
}

Response busy() {
  auto res = Response::rpcError(503, -32000, "Server busy receiving other request bodies; retry later");
  res.headers.emplace_back("Retry-After", "5");
  return res;
}

bool expectsContinue(const BeastRequest& in) {
  auto v = in[bhttp::field::expect];
  return in.version() >= 11 && beast::iequals(v, "100-continue");
}

// Reads go through a buffer that holds a whole header and a little more;
// body bytes move on into the request as they arrive.
std::size_t readBufferBytes(const Limits& l) { return l.headerBytes + 16 * 1024; }

// The watch on a connection while its request is answered. Watching costs
// a registration with the poller, so it starts when long work first asks.
struct ClientWatch {
  tcp::socket* socket;
  std::shared_ptr<std::atomic<bool>> flag;
  std::optional<CloseWatch> watch;

  std::shared_ptr<const std::atomic<bool>> gone() {
    if (!flag) {
      flag = std::make_shared<std::atomic<bool>>(false);
      watch.emplace(*socket, flag);
    }
    return flag;
  }
};

// Feeds the parser the bytes the buffer already holds, up to the end of the
// header (or of the whole message): bytes in hand need no trip through the
// poller. Stops quietly when it needs more; ec tells of a malformed message
// or a limit passed.
void feedBuffered(Parser& parser, beast::flat_buffer& buffer, bool headerOnly, beast::error_code& ec) {
  while (buffer.size() > 0 && !(headerOnly ? parser.is_header_done() : parser.is_done())) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return;
    }
    if (ec || used == 0) return;
  }
}

// How reading one request ended.
struct ReadOutcome {
  bool whole = false;               // a whole request is in the parser
  std::optional<Response> refusal;  // otherwise, an answer to give before closing
};

ReadOutcome failed(const beast::error_code& ec) { return {false, readFailure(ec)}; }

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  // One open connection, as the accept loop sees it when it must make room.
  struct Conn {
    beast::tcp_stream* stream;
    Progress progress;
    bool shed = false;  // closed to make room, its coroutine not yet ended
    void enter(Phase phase) { progress = {phase, Clock::now()}; }
  };

  // Body bytes one request holds against the shared budget; given back when
  // the request is done with.
  class BodyLease {
   public:
    explicit BodyLease(State& s) : s_(s) {}
    ~BodyLease() { s_.bodyBytesHeld -= held_; }
    BodyLease(const BodyLease&) = delete;
    BodyLease& operator=(const BodyLease&) = delete;
    bool growTo(std::size_t bytes) {
      if (bytes <= held_) return true;
      if (s_.bodyBytesHeld + (bytes - held_) > s_.limits.bodyBudget) return false;
      s_.bodyBytesHeld += bytes - held_;
      held_ = bytes;
      return true;
    }

   private:
    State& s_;
    std::size_t held_ = 0;
  };

  asio::io_context& io;
  const Router& router;
  Limits limits;
  tcp::acceptor acceptor;
  std::list<Conn> open;
  std::size_t shedding = 0;       // entries of `open` already closed to make room
  std::size_t bodyBytesHeld = 0;  // by all requests together
  std::array<char, 16 * 1024> sink{};  // where lingering reads go; the loop runs on one thread
  bool stopping = false;
  bool draining = false;  // no new requests: answer those under way, then close

  State(asio::io_context& io, const Router& router, Limits limits)
      : io(io), router(router), limits(limits), acceptor(io) {}

  // Waits for the next request on the connection and reads it whole, holding
  // the client to the time-outs that measure its progress.
  asio::awaitable<ReadOutcome> readRequest(Conn& c, beast::flat_buffer& buffer, Parser& parser, BodyLease& lease,
                                           bool first) {
    auto& stream = *c.stream;
    beast::error_code ec;
    if (!first) {
      if (buffer.size() == 0) {
        c.enter(Phase::Idle);
        buffer.shrink_to_fit();  // an idle connection keeps no buffer
        stream.expires_after(limits.idleTimeout);
        std::size_t n = co_await stream.async_read_some(buffer.prepare(1024), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ReadOutcome{};
        buffer.commit(n);
      }
      c.enter(Phase::Header);
    }
    feedBuffered(parser, buffer, true, ec);
    if (ec) co_return failed(ec);
    if (!parser.is_header_done()) {
      // A fresh connection entered Header when accepted: its clock runs from there.
      stream.expires_at(c.progress.since + limits.headerTimeout);
      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return failed(ec);
    }
    if (auto refused = limits.hosts.check(parser.get())) co_return ReadOutcome{false, std::move(refused)};
    if (parser.is_done()) co_return ReadOutcome{true, {}};

    // A declared body holds its whole length from here, so that under
    // pressure the bodies already admitted can finish and the rest are
    // refused before they are sent; a chunked one holds what has arrived.
    if (auto length = parser.content_length(); length && !lease.growTo(*length)) co_return ReadOutcome{false, busy()};
    if (expectsContinue(parser.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(limits.writeTimeout);
      co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ReadOutcome{};
    }

    c.enter(Phase::Body);
    const auto start = c.progress.since;
    std::size_t got = 0;
    while (!parser.is_done()) {
      feedBuffered(parser, buffer, false, ec);
      if (ec) co_return failed(ec);
      if (!parser.is_done()) {
        auto deadline = Clock::now() + limits.bodyStallTimeout;
        if (limits.bodyMinRate > 0) {
          // When the bytes in hand fall below the minimum rate, after a
          // first stall-timeout's grace.
          auto due = start + limits.bodyStallTimeout +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(got) / static_cast<double>(limits.bodyMinRate)));
          deadline = std::min(deadline, due);
        }
        stream.expires_at(deadline);
        co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return failed(ec);
      }
      std::size_t now = parser.get().body().size();
      if (!lease.growTo(now)) co_return ReadOutcome{false, busy()};
      if (now > got) {
        got = now;
        c.progress.since = Clock::now();
      }
    }
    co_return ReadOutcome{true, {}};
  }

  // Sends a whole answer: at once when the socket takes it all (the usual
  // case for an answer that fits its send buffer), else waiting under the
  // write time-out. False when the connection failed.
  asio::awaitable<bool> send(beast::tcp_stream& stream, std::string wire) {
    beast::error_code ec;
    std::size_t sent = stream.socket().write_some(asio::buffer(wire), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (sent == wire.size()) co_return true;
    stream.expires_after(limits.writeTimeout);
    co_await asio::async_write(stream, asio::buffer(wire.data() + sent, wire.size() - sent),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Answers before the request was read whole, then keeps reading and
  // dropping what the client still sends for a bounded time and size:
  // closing at once would reset the connection, and a client still sending
  // its body would see the reset instead of the answer.
  asio::awaitable<void> refuse(Conn& c, Response res) {
    auto& stream = *c.stream;
    beast::error_code ec;
    if (!co_await send(stream, wireResponse(std::move(res), 11, false, false))) co_return;
    c.enter(Phase::Linger);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(limits.lingerTime);
    for (std::size_t left = limits.lingerBytes; left > 0;) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      left -= std::min(n, left);
    }
  }

  asio::awaitable<void> serve(beast::tcp_stream stream) {
    auto self = shared_from_this();
    auto entry = open.insert(open.end(), Conn{&stream, {Phase::Header, Clock::now()}});
    Conn& conn = *entry;
    struct Unlist {
      State* s;
      std::list<Conn>::iterator it;
      ~Unlist() {
        if (it->shed) --s->shedding;
        s->open.erase(it);
      }
    } unlist{this, entry};

    beast::flat_buffer buffer(readBufferBytes(limits));
    beast::error_code ec;
    // Sends are tried at once (see send); the waits go through the poller.
    stream.socket().non_blocking(true, ec);
    std::string localHost;
    if (auto ep = stream.socket().local_endpoint(ec); !ec)
      localHost = ep.address().to_string() + ":" + std::to_string(ep.port());
    // While draining, a connection is served its request under way and no other.
    for (bool first = true; !stopping && !(draining && !first); first = false) {
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      parser.body_limit(limits.bodyBytes);
      BodyLease lease(*this);
      ReadOutcome in = co_await readRequest(conn, buffer, parser, lease, first);
      if (!in.whole) {
        if (in.refusal && !stopping) co_await refuse(conn, std::move(*in.refusal));
        break;
      }

      // Answering: nothing reads the socket meanwhile; a watch tells the
      // handler when the client closes, so long work can stop.
      conn.enter(Phase::Busy);
      stream.expires_never();
      auto& msg = parser.get();
      const unsigned version = msg.version();
      const bool keepAlive = msg.keep_alive();
      const bool head = msg.method() == bhttp::verb::head;
      Request req = toRequest(parser.release());
      req.localHost = localHost;
      ClientWatch client{&stream.socket()};
      req.watchClient = [&client] { return client.gone(); };
      Response res = co_await answer(router, req);
      client.watch.reset();
      if (stopping) break;

      const bool again = keepAlive && !draining;
      if (!co_await send(stream, wireResponse(std::move(res), version, again, head)) || !again) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
  }

  // Closes the open connection that has made the least progress; false when
  // every connection is at work.
  bool shedOne() {
    const auto now = Clock::now();
    Conn* victim = nullptr;
    // A few tries: a pick whose client has sent bytes the server has not
    // read yet is waiting on the server, not the other way round; it counts
    // as fresh and the next one is picked.
    for (int tries = 0; tries < 8; ++tries) {
      victim = nullptr;
      ShedRank worst{};
      for (auto& c : open) {
        if (c.shed) continue;
        auto rank = shedRank(c.progress, now);
        if (rank && (!victim || *rank > worst)) {
          victim = &c;
          worst = *rank;
        }
      }
      if (!victim) return false;
      beast::error_code ec;
      const auto phase = victim->progress.phase;
      if ((phase != Phase::Header && phase != Phase::Idle) || victim->stream->socket().available(ec) == 0 || ec) break;
      victim->progress.since = now;
      victim = nullptr;
    }
    if (!victim) return false;
    victim->shed = true;
    ++shedding;
    beast::error_code ec;
    victim->stream->socket().close(ec);
    return true;
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer pause(io);
    for (;;) {
      beast::error_code ec;
      // At the bound, make room before taking the next connection; while
      // every connection is at work, newcomers wait in the listen backlog
      // rather than being turned away.
      while (open.size() - shedding >= limits.maxConnections && !shedOne()) {
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping) co_return;
      }
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors or memory: make room, or wait for some to free up.
        if (!shedOne()) {
          pause.expires_after(std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        continue;
      }
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
};

Server::Server(asio::io_context& io, const Router& router, Limits limits)
    : state_(std::make_shared<State>(io, router, limits)) {}

Server::~Server() { stop(); }

std::uint16_t Server::listen(std::uint16_t port) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  auto& a = state_->acceptor;
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  return a.local_endpoint().port();
}

void Server::start() { asio::co_spawn(state_->io, state_->acceptLoop(), asio::detached); }

std::uint16_t Server::adopt(int fd) {
  auto& a = state_->acceptor;
  beast::error_code ec;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw boost::system::system_error(beast::error_code(errno, boost::system::system_category()), "getsockname");
  a.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) throw boost::system::system_error(ec, "adopt");
  return a.local_endpoint().port();
}

void Server::drain(std::chrono::milliseconds grace, std::function<void()> done) {
  auto s = state_;
  s->draining = true;
  beast::error_code ec;
  // Only this process's descriptor closes: a socket held by the service
  // manager keeps listening, and what arrives waits for the next process.
  s->acceptor.close(ec);
  for (auto& c : s->open)
    if (c.progress.phase == Phase::Idle) c.stream->socket().close(ec);
  asio::co_spawn(s->io, finishDrain(s, Clock::now() + grace, std::move(done)), asio::detached);
}

asio::awaitable<void> Server::finishDrain(std::shared_ptr<State> s, Clock::time_point deadline,
                                          std::function<void()> done) {
  asio::steady_timer timer(s->io);
  while (!s->open.empty() && Clock::now() < deadline) {
    beast::error_code ec;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  bool released = false;
  for (const auto& hook : s->router.drainHooks())
    if (co_await hook()) released = true;
  const auto writeUntil = Clock::now() + std::chrono::seconds(1);
  while (released && !s->open.empty() && Clock::now() < writeUntil) {
    beast::error_code ec;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s->stopping = true;
  beast::error_code ec;
  for (auto& c : s->open) c.stream->socket().close(ec);
  done();
}

void Server::stop() {
  state_->stopping = true;
  beast::error_code ec;
  state_->acceptor.close(ec);
  for (auto& c : state_->open) c.stream->socket().close(ec);
}

std::string serveRaw(asio::io_context& io, const Router& router, std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  Limits limits;
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(limits.bodyBytes);
  parser.eager(true);
  beast::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;
      continue;
    }
    if (ec) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  std::optional<Response> res;
  bool head = false;
  if (ec) {
    res = readFailure(ec);
    if (!res) return {};
  } else {
    head = parser.get().method() == bhttp::verb::head;
    Request req = toRequest(parser.release());
    asio::co_spawn(io, answer(router, req), [&](std::exception_ptr, Response r) { res = std::move(r); });
    // Other work may be pending on the loop (timers): run only until answered.
    io.restart();
    while (!res && io.run_one() > 0) {
    }
    if (!res) return {};
  }
  return wireResponse(std::move(*res), 11, false, head);
}

}  // namespace brisk::http
