#include "oauth/https_fetch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <iostream>

#include "base/url.h"

namespace brisk::oauth {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

struct HttpsFetcher::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

HttpsFetcher::HttpsFetcher(FetchSettings settings) : settings_(std::move(settings)) {}

// The system's trust store is a few hundred certificates: parsing it costs
// tens of milliseconds and a few MB, which most runs never need, so it is
// read by the first fetch rather than at start.
HttpsFetcher::Tls& HttpsFetcher::tls() {
  if (tls_) return *tls_;
  tls_ = std::make_unique<Tls>();
  boost::system::error_code ec;
  tls_->ctx.set_default_verify_paths(ec);
  if (ec) std::cerr << "WARNING: the system's TLS trust store could not be loaded: " << ec.message() << std::endl;
  if (!settings_.extraCaFile.empty()) {
    tls_->ctx.load_verify_file(settings_.extraCaFile, ec);
    if (ec)
      std::cerr << "WARNING: cannot load the CA file " << settings_.extraCaFile << ": " << ec.message() << std::endl;
  }
  tls_->ctx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls_->ctx.native_handle(), TLS1_2_VERSION);
  return *tls_;
}

HttpsFetcher::~HttpsFetcher() = default;

namespace {

std::string unbracket(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
  if (ec == http::error::header_limit) return "the response header is too large";
  return ec.message();
}

}  // namespace

asio::awaitable<FetchResult> HttpsFetcher::get(std::string urlText) {
  FetchResult r;
  auto failed = [&r](std::string why) {
    r.error = std::move(why);
    return r;
  };
  const FetchPolicy& policy = settings_.policy;

  auto u = url::parse(urlText);
  if (!u || u->scheme != "https" || !u->host || u->host->empty()) co_return failed("not an https URL");
  if (u->includesCredentials()) co_return failed("the URL carries credentials");
  const std::uint16_t port = u->port.value_or(443);
  if (auto why = refusePort(port, policy)) co_return failed(*why);
  const std::string host = unbracket(u->hostname());

  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;

  // A literal address is screened as it stands; a name is screened on every
  // address it resolves to, and only those addresses are dialled.
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto literal = asio::ip::make_address(host, ec);
  const bool isLiteral = !ec;
  if (isLiteral) {
    endpoints.emplace_back(literal, port);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer guard(ex);
    guard.expires_at(deadline);
    guard.async_wait([resolver](const boost::system::error_code& e) {
      if (!e) resolver->cancel();
    });
    auto [rec, results] =
        co_await resolver->async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    guard.cancel();
    if (rec) co_return failed("cannot resolve " + host + ": " + describe(rec));
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }
  std::vector<asio::ip::address> addresses;
  for (const auto& e : endpoints) addresses.push_back(e.address());
  auto refused = isLiteral ? refuseAddress(literal, policy) : refuseResolved(host, addresses, policy);
  if (refused) co_return failed(*refused);

  beast::ssl_stream<beast::tcp_stream> stream(ex, tls().ctx);
  auto& tcpStream = beast::get_lowest_layer(stream);
  // One deadline for everything that follows: the stream closes itself when
  // it passes, whichever step is under way.
  tcpStream.expires_at(deadline);
  auto [cec, connected] = co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return failed("cannot connect to " + host + ": " + describe(cec));
  // The socket's own peer is what counts, whatever the lookup said.
  auto peer = tcpStream.socket().remote_endpoint(ec);
  if (ec) co_return failed("the connection to " + host + " was lost");
  if (auto why = refuseAddress(peer.address(), policy)) co_return failed("connected to a refused address: " + *why);

  SSL* tls = stream.native_handle();
  if (!isLiteral) {
    SSL_set_tlsext_host_name(tls, host.c_str());
    SSL_set1_host(tls, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str());
  }
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failed("TLS with " + host + " failed: " + describe(hec));

  http::request<http::empty_body> req{http::verb::get, u->pathname() + u->search(), 11};
  req.set(http::field::host, u->hostWithPort());
  req.set(http::field::user_agent, "brisklet/" BRISKLET_VERSION);
  req.set(http::field::accept, "application/json");
  req.set(http::field::accept_encoding, "identity");
  req.set(http::field::connection, "close");
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return failed("sending the request failed: " + describe(wec));

  beast::flat_buffer buffer(settings_.maxHeaderBytes + settings_.maxBodyBytes + 4096);
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
  parser.body_limit(settings_.maxBodyBytes);
  auto [rdec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rdec == http::error::body_limit)
    co_return failed("the document is larger than " + std::to_string(settings_.maxBodyBytes) + " bytes");
  if (rdec) co_return failed("reading the answer failed: " + describe(rdec));
  tcpStream.socket().shutdown(tcp::socket::shutdown_both, ec);

  const auto& res = parser.get();
  auto field = [&res](http::field f) { return std::string(res[f]); };
  std::string encoding = field(http::field::content_encoding);
  if (!encoding.empty() && !beast::iequals(encoding, "identity"))
    co_return failed("the answer is encoded (" + encoding + ")");
  r.status = res.result_int();
  r.body = res.body();
  r.cacheControl = field(http::field::cache_control);
  r.expires = field(http::field::expires);
  r.date = field(http::field::date);
  r.age = field(http::field::age);
  co_return r;
}

}  // namespace brisk::oauth
