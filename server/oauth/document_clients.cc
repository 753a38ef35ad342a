#include "oauth/document_clients.h"

#include <iostream>

#include "base/log_text.h"
#include "oauth/routes.h"

namespace brisk::oauth {
namespace asio = boost::asio;
using http::Request;
using http::Response;

DocumentClients::DocumentClients(FetchSettings settings) : fetcher_(std::move(settings)) {}

asio::awaitable<std::variant<ClientRecord, std::string>> DocumentClients::resolve(Gate& gate, std::string url,
                                                                                  ChangeSet& changes) {
  if (const ClientRecord* cached = cache_.fresh(url, gate.now())) {
    if (!gate.state().clients.contains(url)) {
      Recording recording(gate.state(), changes);
      gate.state().putClient(*cached, gate.now());
    }  // it may have been pushed out of the pool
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
    Recording recording(gate.state(), changes);
    gate.state().removeClient(url);
    if (gate.anonymousLog().documentFetches.admit(steadyMs()))
      gate.anonymousLog().documentFetches.print("refused client metadata document " + text::forLog(url, 200) + ": " +
                                                text::forLog(*why, 300));
    co_return verdict;
  }
  ClientRecord& record = std::get<ClientRecord>(verdict);
  const std::int64_t now = gate.now();
  cache_.put(record, now + cacheLifetimeMs(answer, now));
  {
    Recording recording(gate.state(), changes);
    gate.state().putClient(record, now);
  }
  if (gate.anonymousLog().documentFetches.admit(steadyMs()))
    gate.anonymousLog().documentFetches.print("fetched client metadata document for \"" +
                                              text::forLog(record.client_name) + "\" (" + text::forLog(url, 200) + ")");
  co_return verdict;
}

namespace {

Response plainRefusal(std::string text) {
  Response r;
  r.status = 400;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "Authorization error: " + text;
  return r;
}

}  // namespace

asio::awaitable<std::optional<Response>> admitAuthorizeClient(Gate& gate, const Request& req, ChangeSet& changes) {
  // Read where the handler reads: the query of a GET, the body of a POST.
  Params p = req.method == "GET" || req.method == "HEAD" ? queryParams(req) : bodyParams(req);
  auto clientId = param(p, "client_id");
  if (!clientId) co_return std::nullopt;
  ClientIdClass kind = classifyClientId(*clientId);
  if (kind.kind == ClientIdKind::Registered) co_return std::nullopt;
  // Shown to the user, never redirected: nothing about the client is trusted yet.
  if (kind.kind == ClientIdKind::BadUrl) co_return plainRefusal(kind.reason);
  if (!gate.documents()) co_return plainRefusal("client metadata documents are not accepted here");
  auto verdict = co_await gate.documents()->resolve(gate, std::string(*clientId), changes);
  if (auto* why = std::get_if<std::string>(&verdict)) co_return plainRefusal("client metadata document refused: " + *why);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> admitTokenClient(Gate& gate, const Request& req, ChangeSet& changes) {
  Params p = bodyParams(req);
  if (param(p, "grant_type") != "authorization_code") co_return std::nullopt;
  auto clientId = param(p, "client_id");
  if (!clientId || classifyClientId(*clientId).kind != ClientIdKind::Document || !gate.documents())
    co_return std::nullopt;
  // Only a live code issued to this very client makes the gate fetch anything.
  std::string code(param(p, "code").value_or(""));
  auto& codes = gate.state().codes;
  auto it = codes.find(code);
  if (it == codes.end() || it->second.client_id != *clientId || isExpired(it->second.expiresAt, gate.now()))
    co_return std::nullopt;
  auto verdict = co_await gate.documents()->resolve(gate, std::string(*clientId), changes);
  auto* why = std::get_if<std::string>(&verdict);
  if (!why) co_return std::nullopt;
  gate.state().codes.erase(code);  // a failed redemption uses the code up
  co_return oauthError("invalid_client", "client metadata document refused: " + *why);
}

}  // namespace brisk::oauth
