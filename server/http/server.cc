#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <list>
#include <sstream>

#include "http/body.h"
#include "http/close_watch.h"

namespace brisk::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

Limits::Limits() : bodyBytes(kMaxBodyBytes) {}

namespace {

using BeastRequest = bhttp::request<bhttp::string_body>;
using BeastResponse = bhttp::response<bhttp::string_body>;

Request toRequest(BeastRequest&& in) {
  Request req;
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  req.path = req.target.substr(0, req.target.find('?'));
  for (const auto& f : in) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  req.body = std::move(in.body());
  return req;
}

BeastResponse toWire(Response&& res, unsigned version, bool keepAlive, bool head) {
  BeastResponse out{static_cast<bhttp::status>(res.status), version};
  out.set(bhttp::field::server, "brisklet");
  for (auto& [k, v] : res.headers) out.set(k, v);
  std::size_t length = res.body.size();
  if (!head) out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.content_length(length);
  return out;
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

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::io_context& io;
  const Router& router;
  Limits limits;
  tcp::acceptor acceptor;
  std::list<beast::tcp_stream*> open;
  bool stopping = false;

  State(asio::io_context& io, const Router& router, Limits limits)
      : io(io), router(router), limits(limits), acceptor(io) {}

  asio::awaitable<void> serve(beast::tcp_stream stream) {
    auto self = shared_from_this();
    auto entry = open.insert(open.end(), &stream);
    struct Unlist {
      State* s;
      std::list<beast::tcp_stream*>::iterator it;
      ~Unlist() { s->open.erase(it); }
    } unlist{this, entry};

    beast::flat_buffer buffer;
    beast::error_code ec;
    std::string localHost;
    if (auto ep = stream.socket().local_endpoint(ec); !ec)
      localHost = ep.address().to_string() + ":" + std::to_string(ep.port());
    while (!stopping) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      parser.body_limit(limits.bodyBytes);

      stream.expires_after(limits.headerTimeout);
      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !parser.is_done()) {
        stream.expires_after(limits.bodyTimeout);
        co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        if (auto res = readFailure(ec)) {
          stream.expires_after(limits.writeTimeout);
          auto wire = toWire(std::move(*res), 11, false, false);
          co_await bhttp::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      stream.expires_never();

      auto& in = parser.get();
      const unsigned version = in.version();
      const bool keepAlive = in.keep_alive();
      const bool head = in.method() == bhttp::verb::head;
      Request req = toRequest(parser.release());
      req.localHost = localHost;
      req.clientGone = std::make_shared<std::atomic<bool>>(false);
      std::optional<CloseWatch> watch(std::in_place, stream.socket(), req.clientGone);
      Response res = co_await answer(router, req);
      watch.reset();
      if (stopping) break;

      stream.expires_after(limits.writeTimeout);
      auto wire = toWire(std::move(res), version, keepAlive && !stopping, head);
      co_await bhttp::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keepAlive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // e.g. out of descriptors for a moment
      if (open.size() >= limits.maxConnections) {
        socket.close(ec);  // over the cap: refuse rather than queue without bound
        continue;
      }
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

void Server::stop() {
  state_->stopping = true;
  beast::error_code ec;
  state_->acceptor.close(ec);
  for (auto* s : state_->open) s->socket().close(ec);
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
  std::ostringstream out;
  out << toWire(std::move(*res), 11, false, head);
  return out.str();
}

}  // namespace brisk::http
