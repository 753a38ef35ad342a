#include "oauth/document_clients.h"

#include <boost/json/object.hpp>

#include <iostream>

#include "http/body.h"

namespace brisk::oauth {
namespace asio = boost::asio;
namespace json = boost::json;
using http::Request;
using http::Response;

DocumentClients::DocumentClients(FetchSettings settings) : fetcher_(std::move(settings)) {}

asio::awaitable<std::variant<ClientRecord, std::string>> DocumentClients::resolve(Gate& gate, std::string url) {
  if (const ClientRecord* cached = cache_.fresh(url, gate.now())) {
    gate.state().putClient(*cached);  // it may have been pushed out of the client store
    co_return *cached;
  }
  if (inFlight_ >= MAX_CONCURRENT_FETCHES) co_return std::string("too many client metadata documents are being fetched; try again");
  ++inFlight_;
  FetchResult answer;
  try {
    answer = co_await fetcher_.get(url);
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  --inFlight_;
  auto verdict = validateMetadataDocument(url, answer);
  if (auto* why = std::get_if<std::string>(&verdict)) {
    // A document that went bad no longer vouches for its client.
    cache_.drop(url);
    gate.state().removeClient(url);
    std::cout << "[oauth] refused client metadata document " << url << ": " << *why << std::endl;
    co_return verdict;
  }
  ClientRecord& record = std::get<ClientRecord>(verdict);
  const std::int64_t now = gate.now();
  cache_.put(record, now + cacheLifetimeMs(answer, now));
  gate.state().putClient(record);
  std::cout << "[oauth] fetched client metadata document for \"" << record.client_name << "\" (" << url << ")"
            << std::endl;
  co_return verdict;
}

namespace {

// The first value of a parameter, from the query or from the body as the
// front parsed it (form or JSON), as the routes read it.
std::optional<std::string> param(const Request& req, std::string_view name, bool fromQuery) {
  if (fromQuery) {
    auto q = req.target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(req.target).substr(q + 1);
    for (const auto& [k, v] : http::parseForm(query.substr(0, query.find('#'))))
      if (k == name) return v;
    return std::nullopt;
  }
  if (req.bodyKind == http::BodyKind::Form) {
    for (const auto& [k, v] : req.form)
      if (k == name) return v;
  } else if (req.bodyKind == http::BodyKind::Json && req.json.is_object()) {
    if (const json::value* v = req.json.get_object().if_contains(name); v && v->is_string())
      return std::string(v->get_string());
  }
  return std::nullopt;
}

Response plainRefusal(std::string text) {
  Response r;
  r.status = 400;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "Authorization error: " + text;
  return r;
}

}  // namespace

asio::awaitable<std::optional<Response>> admitAuthorizeClient(Gate& gate, const Request& req) {
  auto clientId = param(req, "client_id", req.method == "GET" || req.method == "HEAD");
  if (!clientId) co_return std::nullopt;
  ClientIdClass kind = classifyClientId(*clientId);
  if (kind.kind == ClientIdKind::Registered) co_return std::nullopt;
  // Shown to the user, never redirected: nothing about the client is trusted yet.
  if (kind.kind == ClientIdKind::BadUrl) co_return plainRefusal(kind.reason);
  if (!gate.documents()) co_return plainRefusal("client metadata documents are not accepted here");
  auto verdict = co_await gate.documents()->resolve(gate, *clientId);
  if (auto* why = std::get_if<std::string>(&verdict)) co_return plainRefusal("client metadata document refused: " + *why);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> admitTokenClient(Gate& gate, const Request& req) {
  if (param(req, "grant_type", false).value_or("") != "authorization_code") co_return std::nullopt;
  auto clientId = param(req, "client_id", false);
  if (!clientId || classifyClientId(*clientId).kind != ClientIdKind::Document || !gate.documents())
    co_return std::nullopt;
  // Only a live code issued to this very client makes the gate fetch anything.
  auto code = param(req, "code", false).value_or("");
  auto& codes = gate.state().codes;
  auto it = codes.find(code);
  if (it == codes.end() || it->second.client_id != *clientId || isExpired(it->second.expiresAt, gate.now()))
    co_return std::nullopt;
  auto verdict = co_await gate.documents()->resolve(gate, *clientId);
  auto* why = std::get_if<std::string>(&verdict);
  if (!why) co_return std::nullopt;
  gate.state().codes.erase(code);  // a failed redemption uses the code up
  Response r = Response::json(400, json::object{{"error", "invalid_client"},
                                                {"error_description", "client metadata document refused: " + *why}});
  r.headers.emplace_back("Cache-Control", "no-store");
  co_return r;
}

}  // namespace brisk::oauth
