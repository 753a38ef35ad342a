#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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
#include <new>

#include "base/log_text.h"
#include "base/text.h"
#include "http/body.h"
#include "http/close_watch.h"
#include "http/refusal_log.h"
#include "http/framing.h"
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

// The request as the routes see it, from the header alone; the body, once
// read, is moved in afterwards.
Request headerRequest(const BeastRequest& in) {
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
  return req;
}

// Sizes in refusals, as people write them.
std::string sizeText(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Response tooLarge(std::size_t limit) {
  return Response::rpcError(413, -32000, "Request body too large (" + sizeText(limit) + " at most)");
}

Response outOfMemory() {
  auto res = Response::rpcError(503, -32000, "Server out of memory; retry later");
  res.headers.emplace_back("Retry-After", "5");
  return res;
}

// Answers one request whose body (if its route reads one) has arrived:
// the body is parsed as the route asks, then the route runs. Every failure
// answers: 400 for a malformed body, 503 when memory runs out, 500 for
// anything else, each with one line in the log.
asio::awaitable<Response> answer(const Router& router, Request& req, const Admission& admission, RefusalLog& log) {
  std::optional<Response> res;
  try {
    if (auto refused = parseBody(req, admission.json, admission.form)) {
      log.refused(refused->status, req.method + " " + text::forLog(req.path, 100) + ": malformed body");
      res = std::move(refused);
    } else {
      res = co_await router.dispatch(req);
    }
  } catch (const std::bad_alloc&) {
    log.refused(503, req.method + " " + text::forLog(req.path, 100) + ": out of memory");
    res = outOfMemory();
  } catch (const std::exception& e) {
    std::cerr << "Error handling request: " << text::forLog(e.what(), 500) << std::endl;
    res = Response::rpcError(500, -32603, "Internal server error");
  }
  co_return std::move(*res);
}

// The answer for a request that could not be read whole, and why, for the
// log. `bodyLimit`: the limit in force when reading stopped.
std::optional<std::pair<Response, std::string>> readFailure(const beast::error_code& ec, std::size_t bodyLimit) {
  if (ec == bhttp::error::body_limit)
    return std::pair{tooLarge(bodyLimit), "body over " + sizeText(bodyLimit)};
  if (ec == bhttp::error::header_limit)
    return std::pair{Response::rpcError(431, -32000, "Request header fields too large"), std::string("header too large")};
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message)
    return std::pair{Response::rpcError(400, -32000, "Bad request"), "malformed request: " + ec.message()};
  return std::nullopt;  // the peer went away or timed out: nothing to say
}

// A request whose body could end in two places (see framing.h) is refused
// before anything of it is used, and its connection closed.
std::optional<Response> framingRefusal(const BeastRequest& in) {
  std::vector<std::string_view> codings;
  for (const auto& f : in)
    if (f.name() == bhttp::field::transfer_encoding) codings.push_back(f.value());
  if (auto why = framingProblem(codings, in.find(bhttp::field::content_length) != in.end()))
    return Response::rpcError(400, -32000, "Bad request: " + *why);
  return std::nullopt;
}

Response tooManyFields(std::size_t limit) {
  return Response::rpcError(431, -32000, "Request header fields too large (" + std::to_string(limit) +
                                             " fields at most)");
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
// body bytes move on into the request as they arrive. It grows with what a
// client sends, so a short header costs little.
std::size_t readBufferBytes(const Limits& l) { return l.headerBytes + 16 * 1024; }

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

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

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  // One open connection, as the accept loop sees it when it must make room.
  struct Conn {
    beast::tcp_stream* stream;
    Progress progress;
    bool shed = false;      // closed to make room, its coroutine not yet ended
    // Its last request passed its route's guard; kept while the client
    // uses the connection for more.
    bool signedIn = false;
    std::size_t served = 0;  // requests answered on it
    void enter(Phase phase) { progress = {phase, Clock::now()}; }
  };

  // Body bytes one request holds against the shared budget, counted as they
  // arrive; given back once the request has been answered. A quarter of
  // the budget is kept for signed-in requests: strangers hold at most the
  // rest together.
  class BodyLease {
   public:
    BodyLease(State& s, bool signedIn) : s_(s), signedIn_(signedIn) {}
    ~BodyLease() { release(); }
    BodyLease(const BodyLease&) = delete;
    BodyLease& operator=(const BodyLease&) = delete;
    bool growTo(std::size_t bytes) {
      if (bytes <= held_) return true;
      const std::size_t more = bytes - held_;
      if (s_.bodyBytesHeld + more > s_.limits.bodyBudget) return false;
      if (!signedIn_ && s_.strangerBodyBytes + more > s_.strangerBudget()) return false;
      s_.bodyBytesHeld += more;
      if (!signedIn_) s_.strangerBodyBytes += more;
      held_ = bytes;
      return true;
    }
    void release() {
      s_.bodyBytesHeld -= held_;
      if (!signedIn_) s_.strangerBodyBytes -= held_;
      held_ = 0;
    }

   private:
    State& s_;
    bool signedIn_;
    std::size_t held_ = 0;
  };

  asio::io_context& io;
  const Router& router;
  Limits limits;
  tcp::acceptor acceptor;
  std::list<Conn> open;
  std::size_t shedding = 0;           // entries of `open` already closed to make room
  std::size_t bodyBytesHeld = 0;      // by all requests together
  std::size_t strangerBodyBytes = 0;  // by requests not signed in
  RefusalLog refusals;
  std::array<char, 16 * 1024> sink{};  // where lingering reads go; the loop runs on one thread
  bool stopping = false;
  bool draining = false;  // no new requests: answer those under way, then close

  State(asio::io_context& io, const Router& router, Limits limits)
      : io(io), router(router), limits(limits), acceptor(io) {}

  std::size_t strangerBudget() const { return limits.bodyBudget - limits.bodyBudget / 4; }
  // Connection slots that requests not signed in cannot hold at work.
  std::size_t reservedSlots() const { return std::max<std::size_t>(1, limits.maxConnections / 8); }

  ReadOutcome refusal(Response res, std::string_view why) {
    refusals.refused(res.status, why);
    return ReadOutcome{false, std::move(res)};
  }
  ReadOutcome failed(const beast::error_code& ec, std::size_t bodyLimit) {
    auto f = readFailure(ec, bodyLimit);
    if (!f) return ReadOutcome{};
    return refusal(std::move(f->first), f->second);
  }

  // Waits for the next request on the connection and reads its header,
  // holding the client to the header and idle time-outs. The header's
  // field lines are counted before the parser sees them.
  asio::awaitable<ReadOutcome> readHeader(Conn& c, beast::flat_buffer& buffer, Parser& parser, bool first) {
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
    for (;;) {
      if (tooManyHeaderFields(buffered(buffer), limits.headerFields))
        co_return refusal(tooManyFields(limits.headerFields), "too many header fields");
      feedBuffered(parser, buffer, true, ec);
      if (ec) co_return failed(ec, limits.bodyBytes);
      if (parser.is_header_done()) co_return ReadOutcome{true, {}};
      // A fresh connection entered Header when accepted: its clock runs from there.
      stream.expires_at(c.progress.since + limits.headerTimeout);
      const std::size_t room = std::min(std::max<std::size_t>(1024, buffer.size()), buffer.max_size() - buffer.size());
      std::size_t n = co_await stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return failed(ec, limits.bodyBytes);
      buffer.commit(n);
    }
  }

  // Reads a body the route has admitted, holding the client to the stall
  // time-out and the minimum rate, and charging the bytes that arrive.
  asio::awaitable<ReadOutcome> readBody(Conn& c, beast::flat_buffer& buffer, Parser& parser, BodyLease& lease,
                                        std::size_t limit) {
    auto& stream = *c.stream;
    beast::error_code ec;
    if (expectsContinue(parser.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(limits.writeStallTimeout);
      co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ReadOutcome{};
    }
    c.enter(Phase::Body);
    const auto start = c.progress.since;
    std::size_t got = 0;
    while (!parser.is_done()) {
      feedBuffered(parser, buffer, false, ec);
      if (ec) co_return failed(ec, limit);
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
        if (ec) co_return failed(ec, limit);
      }
      std::size_t now = parser.get().body().size();
      if (!lease.growTo(now)) co_return refusal(busy(), "body budget full");
      if (now > got) {
        got = now;
        c.progress.since = Clock::now();
      }
    }
    co_return ReadOutcome{true, {}};
  }

  // Sends a whole answer: at once when the socket takes it all (the usual
  // case for an answer that fits its send buffer), else as a phase of its
  // own in which the client must keep taking bytes: no stall longer than
  // the write stall time-out, and after the first one, the minimum rate on
  // average. False when the connection failed or the client fell behind.
  asio::awaitable<bool> send(Conn& c, std::string wire) {
    auto& stream = *c.stream;
    beast::error_code ec;
    std::size_t sent = stream.socket().write_some(asio::buffer(wire), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    if (sent == wire.size()) co_return true;
    c.enter(Phase::Write);
    const auto start = c.progress.since;
    std::size_t moved = 0;
    while (sent < wire.size()) {
      auto deadline = Clock::now() + limits.writeStallTimeout;
      if (limits.writeMinRate > 0)
        deadline = std::min(deadline, start + limits.writeStallTimeout +
                                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              static_cast<double>(moved) / static_cast<double>(limits.writeMinRate))));
      stream.expires_at(deadline);
      std::size_t n = co_await stream.async_write_some(asio::buffer(wire.data() + sent, wire.size() - sent),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      sent += n;
      moved += n;
      c.progress.since = Clock::now();
    }
    co_return true;
  }

  // Answers before the request was read whole, then keeps reading and
  // dropping what the client still sends for a bounded time and size:
  // closing at once would reset the connection, and a client still sending
  // its body would see the reset instead of the answer.
  asio::awaitable<void> refuse(Conn& c, Response res) {
    auto& stream = *c.stream;
    beast::error_code ec;
    if (!co_await send(c, wireResponse(std::move(res), 11, false, false))) co_return;
    c.enter(Phase::Linger);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(limits.lingerTime);
    for (std::size_t left = limits.lingerBytes; left > 0;) {
      std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      left -= std::min(n, left);
    }
  }

  // One request on the connection, from its header to its answer written.
  // False when the connection is to close.
  asio::awaitable<bool> serveOne(Conn& conn, beast::flat_buffer& buffer, bool first, const std::string& localHost) {
    auto& stream = *conn.stream;
    std::optional<Parser> parser(std::in_place);
    parser->header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser->body_limit(limits.bodyBytes);
    ReadOutcome head = co_await readHeader(conn, buffer, *parser, first);
    if (head.whole) {
      if (auto refused = framingRefusal(parser->get())) head = refusal(std::move(*refused), "Transfer-Encoding");
      // Only our own names, before any route (the rule logs its refusals).
      else if (auto wrongHost = limits.hosts.check(parser->get())) head = ReadOutcome{false, std::move(wrongHost)};
    }
    if (!head.whole) {
      if (head.refusal && !stopping) co_await refuse(conn, std::move(*head.refusal));
      co_return false;
    }

    auto& msg = parser->get();
    const unsigned version = msg.version();
    const bool keepAlive = msg.keep_alive();
    const bool isHead = msg.method() == bhttp::verb::head;
    const bool hasBody = !parser->is_done();
    std::optional<Response> res;
    {
      Request req = headerRequest(msg);
      req.localHost = localHost;
      // The route and its guard decide from the header what of the body,
      // if anything, is read.
      Admission admission = router.admit(req);
      conn.signedIn = admission.signedIn;
      if (admission.refusal) {
        if (hasBody) {
          co_await refuse(conn, std::move(*admission.refusal));
          co_return false;
        }
        res = std::move(admission.refusal);
      }
      if (hasBody && !res) {
        auto length = parser->content_length();
        if (admission.bodyLimit == 0) {
          // A body this route does not use stays unread: the answer closes
          // the connection instead.
          conn.enter(Phase::Busy);
          stream.expires_never();
          Response r = co_await answer(router, req, admission, refusals);
          if (!stopping) co_await refuse(conn, std::move(r));
          co_return false;
        }
        if (length && *length > admission.bodyLimit) {
          refusals.refused(413, req.method + " " + text::forLog(req.path, 100) + ": declared body over " +
                                    sizeText(admission.bodyLimit));
          co_await refuse(conn, tooLarge(admission.bodyLimit));
          co_return false;
        }
        parser->body_limit(admission.bodyLimit);
      }
      BodyLease lease(*this, admission.signedIn);
      if (hasBody && !res) {
        ReadOutcome body = co_await readBody(conn, buffer, *parser, lease, admission.bodyLimit);
        if (!body.whole) {
          if (body.refusal && !stopping) co_await refuse(conn, std::move(*body.refusal));
          co_return false;
        }
        req.body = std::move(parser->get().body());
      }
      parser.reset();

      if (!res) {
        // Answering: nothing reads the socket meanwhile; a watch tells the
        // handler when the client is gone, so long work can stop.
        conn.enter(Phase::Busy);
        stream.expires_never();
        ClientWatch client{&stream.socket()};
        req.watchClient = [&client] { return client.gone(); };
        res = co_await answer(router, req, admission, refusals);
        client.watch.reset();
      }
      // The request, its body and what was parsed of it are freed here,
      // before the answer is written: a client that reads slowly holds
      // its answer and nothing more.
    }
    if (stopping) co_return false;
    ++conn.served;
    const bool again = keepAlive && !draining;
    if (!co_await send(conn, wireResponse(std::move(*res), version, again, isHead))) co_return false;
    co_return again;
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
      bool again = false;
      try {
        again = co_await serveOne(conn, buffer, first, localHost);
      } catch (const std::bad_alloc&) {
        // Out of memory outside the answer (the header, the body's buffer):
        // the client is told, if there is room left to tell it.
        refusals.refused(503, "out of memory while reading a request");
        std::string wire = wireResponse(outOfMemory(), 11, false, false);
        stream.socket().write_some(asio::buffer(wire), ec);
      }
      if (!again) break;
      // Requests pipelined behind this one wait their turn behind the other
      // connections (and the accept loop): a client that pipelines
      // thousands must not hold the loop until they are all answered.
      if (buffer.size() > 0) co_await asio::post(stream.get_executor(), asio::use_awaitable);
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
      if (!victim) break;
      beast::error_code ec;
      const auto phase = victim->progress.phase;
      if ((phase != Phase::Header && phase != Phase::Idle) || victim->stream->socket().available(ec) == 0 || ec) break;
      victim->progress.since = now;
      victim = nullptr;
    }
    if (!victim) victim = strangerOverShare();
    if (!victim) return false;
    victim->shed = true;
    ++shedding;
    beast::error_code ec;
    victim->stream->socket().close(ec);
    return true;
  }

  // When every connection is at work and strangers hold more than their
  // share of the slots, the stranger's request that has gone longest
  // without progress is closed: the slots kept for signed-in clients are
  // never all held by others.
  Conn* strangerOverShare() {
    std::size_t strangers = 0;
    Conn* oldest = nullptr;
    for (auto& c : open) {
      if (c.shed || c.signedIn) continue;
      ++strangers;
      // A connection's first header has its own rule (shedRank): it may be
      // a signed-in client's that has not been read yet. A stranger's
      // connection that has been answered before and sends more (a
      // pipeline it never reads the answers of) is fair game.
      const auto phase = c.progress.phase;
      if (c.served == 0 && (phase == Phase::Header || phase == Phase::Idle)) continue;
      if (!oldest || c.progress.since < oldest->progress.since) oldest = &c;
    }
    if (strangers + reservedSlots() <= limits.maxConnections) return nullptr;
    return oldest;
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
  static RefusalLog log;
  if (tooManyHeaderFields(bytes, limits.headerFields))
    return wireResponse(tooManyFields(limits.headerFields), 11, false, false);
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
    auto f = readFailure(ec, limits.bodyBytes);
    if (!f) return {};
    res = std::move(f->first);
  } else if (auto refusal = framingRefusal(parser.get())) {
    res = std::move(refusal);
  } else {
    head = parser.get().method() == bhttp::verb::head;
    Request req = headerRequest(parser.get());
    Admission admission = router.admit(req);
    const std::size_t length = parser.get().body().size();
    if (admission.refusal) {
      res = std::move(admission.refusal);
    } else if (length > 0 && admission.bodyLimit > 0 && length > admission.bodyLimit) {
      res = tooLarge(admission.bodyLimit);
    } else {
      if (admission.bodyLimit > 0) req.body = std::move(parser.get().body());
      asio::co_spawn(io, answer(router, req, admission, log), [&](std::exception_ptr, Response r) { res = std::move(r); });
      // Other work may be pending on the loop (timers): run only until answered.
      io.restart();
      while (!res && io.run_one() > 0) {
      }
      if (!res) return {};
    }
  }
  return wireResponse(std::move(*res), 11, false, head);
}

}  // namespace brisk::http
