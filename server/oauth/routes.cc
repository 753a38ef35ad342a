#include "oauth/routes.h"

#include <boost/json/object.hpp>

#include <iostream>

#include "base/crypto.h"
#include "base/log_text.h"
#include "base/url.h"
#include "http/body.h"
#include "oauth/consent.h"
#include "oauth/document_clients.h"
#include "oauth/redirect_rules.h"
#include "oauth/state_folder.h"

namespace brisk::oauth {
namespace json = boost::json;
using http::Request;
using http::Response;

namespace {

Params fromPairs(const http::Fields& pairs) {
  Params p;
  for (const auto& [k, v] : pairs) p.emplace(k, v);
  return p;
}

}  // namespace

Params queryParams(const Request& req) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query = std::string_view(req.target).substr(q + 1);
  query = query.substr(0, query.find('#'));
  return fromPairs(http::parseForm(query));
}

Params bodyParams(const Request& req) {
  if (req.bodyKind == http::BodyKind::Form) return fromPairs(req.form);
  Params p;
  if (req.bodyKind == http::BodyKind::Json && req.json.is_object())
    for (const auto& kv : req.json.get_object())
      if (kv.value().is_string()) p.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  return p;
}

std::optional<std::string_view> param(const Params& p, std::string_view name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return std::string_view(it->second);
}

Response oauthError(std::string_view error, std::optional<std::string_view> description, unsigned status) {
  json::object body{{"error", error}};
  if (description) body["error_description"] = *description;
  Response r = Response::json(status, body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

namespace {

std::string_view paramOr(const Params& p, std::string_view name, std::string_view fallback) {
  return param(p, name).value_or(fallback);
}

json::array list(std::initializer_list<std::string_view> items) {
  json::array a;
  for (auto i : items) a.emplace_back(i);
  return a;
}

Response text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

Response html(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  // The page asks for a secret: no other site may frame it.
  r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  r.body = std::move(body);
  return r;
}

void log(const std::string& line) { std::cout << "[oauth] " << line << std::endl; }

// The first bound a registration passes, as its RFC 7591 error; nothing when
// it keeps to all of them.
std::optional<Response> registrationRefusal(const Request& req, const json::object& body) {
  if (req.body.size() > MAX_REGISTRATION_BODY_BYTES)
    return oauthError("invalid_client_metadata",
                      "the registration body is larger than " + std::to_string(MAX_REGISTRATION_BODY_BYTES / 1024) +
                          " KiB",
                      413);
  const json::value* uris = body.if_contains("redirect_uris");
  if (!uris || !uris->is_array() || uris->get_array().empty())
    return oauthError("invalid_redirect_uri", "redirect_uris is required");
  if (uris->get_array().size() > MAX_REDIRECT_URIS)
    return oauthError("invalid_redirect_uri",
                      "at most " + std::to_string(MAX_REDIRECT_URIS) + " redirect_uris are accepted");
  for (const auto& uri : uris->get_array()) {
    if (!uri.is_string()) return oauthError("invalid_redirect_uri", "each redirect URI must be a string");
    if (uri.get_string().size() > MAX_REDIRECT_URI_BYTES)
      return oauthError("invalid_redirect_uri",
                        "a redirect URI is longer than " + std::to_string(MAX_REDIRECT_URI_BYTES) + " bytes");
  }
  const json::value* name = body.if_contains("client_name");
  if (name && name->is_string() && name->get_string().size() > MAX_CLIENT_NAME_BYTES)
    return oauthError("invalid_client_metadata",
                      "client_name is longer than " + std::to_string(MAX_CLIENT_NAME_BYTES) + " bytes");
  return std::nullopt;
}

// What readAuthzRequest concludes.
struct AuthzCheck {
  std::optional<std::string> fatal;
  const ClientRecord* client = nullptr;
  std::optional<std::string_view> error;  // an OAuth error in a request from a known client and redirect URI
};

// The resource a code will carry: the one asked for, or this server's MCP
// endpoint; nothing when it does not name this server.
std::optional<std::string> authorizedResource(const Params& p, const Request& req) {
  auto asked = paramOr(p, "resource", "");
  std::string resource = asked.empty() ? origin(req) + "/mcp" : std::string(asked);
  if (resource.size() > MAX_RESOURCE_BYTES || !namesThisServer(resource, req)) return std::nullopt;
  return resource;
}

AuthzCheck readAuthzRequest(const GateState& state, const Params& p, const Request& req) {
  AuthzCheck c;
  auto clientId = param(p, "client_id");
  auto found = clientId ? state.clients.find(std::string(*clientId)) : state.clients.end();
  if (found == state.clients.end()) {
    c.fatal = "unknown client_id \xE2\x80\x94 register first";
    return c;
  }
  c.client = &found->second;
  auto redirect = param(p, "redirect_uri");
  bool registered = false;
  if (redirect && !redirect->empty())
    for (const auto& uri : c.client->redirect_uris)
      if (uri.is_string() && uri.get_string() == *redirect) registered = true;
  if (!registered) {
    c.fatal = "redirect_uri does not match the one registered";
    return c;
  }
  if (paramOr(p, "response_type", "") != "code") {
    c.error = "unsupported_response_type";
  } else if (paramOr(p, "code_challenge_method", "") != "S256" || paramOr(p, "code_challenge", "").empty()) {
    c.error = "invalid_request";
  } else if (auto scope = paramOr(p, "scope", ""); !scope.empty() && scope != SCOPE) {
    c.error = "invalid_scope";
  } else if (!authorizedResource(p, req)) {
    c.error = "invalid_target";
  }
  return c;
}

Response redirectTo(std::string_view redirectUri, const Request& req, const Params& p,
                    std::pair<std::string, std::string> result) {
  std::vector<std::pair<std::string, std::string>> params{std::move(result)};
  if (auto state = param(p, "state"); state && !state->empty()) params.emplace_back("state", std::string(*state));
  params.emplace_back("iss", origin(req));
  auto location = buildRedirect(redirectUri, params);
  if (!location) return text(500, "Server error: the registered redirect_uri is not an absolute URL.");
  Response r = Response::empty(302);
  r.headers.emplace_back("Location", *location);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// An error in a request whose redirect URI is registered. Registration is
// open, so that URI may be anyone's: until the passphrase has been typed the
// browser is not sent there, and the person sees what went wrong instead.
Response refusal(const Params& p, const std::string& error) {
  std::string body = "Authorization error: " + error;
  if (auto uri = paramOr(p, "redirect_uri", ""); !uri.empty())
    body += "\nThe client wanted the answer sent to " + text::forLog(uri, 500) + "; nothing was sent there.\n";
  return text(400, std::move(body));
}

Response requestError(const Params& p, const Request& req, std::string_view error) {
  std::string why = error == "unsupported_response_type" ? "response_type must be \"code\""
                    : error == "invalid_scope"           ? "the only scope is \"mcp\""
                    : error == "invalid_target"
                        ? "resource must name this server, " + text::forLog(origin(req) + "/mcp", 200)
                        : "PKCE is required: code_challenge with code_challenge_method S256";
  return refusal(p, std::string(error) + " (" + why + ")");
}

std::string destinationOf(const Params& p) { return codeDestination(paramOr(p, "redirect_uri", "")); }

AuthzFields pageFields(const Params& p) {
  return {{{"client_id", std::string(paramOr(p, "client_id", ""))},
           {"redirect_uri", std::string(paramOr(p, "redirect_uri", ""))},
           {"response_type", std::string(paramOr(p, "response_type", ""))},
           {"code_challenge", std::string(paramOr(p, "code_challenge", ""))},
           {"code_challenge_method", std::string(paramOr(p, "code_challenge_method", ""))},
           {"state", std::string(paramOr(p, "state", ""))},
           {"scope", std::string(paramOr(p, "scope", SCOPE))},
           {"resource", std::string(paramOr(p, "resource", ""))}}};
}

Response issue(Gate& gate, const std::string& clientId, const std::string& audience, const std::string& scope,
               const std::string& family) {
  std::string access = crypto::randomHex(32);
  std::string refresh = crypto::randomHex(32);
  GateState& state = gate.state();
  std::string accessKey = tokenKey(access), refreshKey = tokenKey(refresh);
  state.putAccess(accessKey, AccessRecord{clientId, audience, scope, gate.now() + ACCESS_TTL_MS, family});
  state.addRefresh(refreshKey, RefreshRecord{clientId, audience, scope, family});
  state.promoteClient(clientId);
  json::object body{{"access_token", access},
                    {"token_type", "Bearer"},
                    {"expires_in", ACCESS_TTL_MS / 1000},
                    {"refresh_token", refresh},
                    {"scope", scope}};
  Response r = Response::json(200, body);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Pragma", "no-cache");
  return r;
}

// A token request's resource, when it names one: it must name this server.
std::optional<Response> refuseResource(const Params& p, const Request& req) {
  auto resource = paramOr(p, "resource", "");
  if (resource.empty() || (resource.size() <= MAX_RESOURCE_BYTES && namesThisServer(resource, req)))
    return std::nullopt;
  return oauthError("invalid_target", "resource must name this server");
}

Response codeGrant(Gate& gate, const Params& p, const Request& req) {
  // Used up, whatever follows (unless the request is refused for a save
  // that failed: then it was never redeemed).
  auto taken = gate.state().takeCode(std::string(paramOr(p, "code", "")));
  if (!taken) return oauthError("invalid_grant");
  CodeRecord record = std::move(*taken);
  if (isExpired(record.expiresAt, gate.now())) return oauthError("invalid_grant");
  auto clientId = param(p, "client_id");
  auto redirectUri = param(p, "redirect_uri");
  if (!clientId || *clientId != record.client_id || !redirectUri || *redirectUri != record.redirect_uri)
    return oauthError("invalid_grant");
  auto verifier = paramOr(p, "code_verifier", "");
  if (verifier.empty() || crypto::s256(verifier) != record.code_challenge)
    return oauthError("invalid_grant", "PKCE check failed");
  if (auto refused = refuseResource(p, req)) return std::move(*refused);
  auto resource = paramOr(p, "resource", "");
  if (auto client = gate.state().clients.find(record.client_id); client != gate.state().clients.end())
    client->second.approvedAt = gate.now(), client->second.encoded.reset();
  // A new approval starts a family of its own.
  return issue(gate, record.client_id, resource.empty() ? record.resource : std::string(resource), record.scope,
               crypto::randomHex(16));
}

Response refreshGrant(Gate& gate, const Params& p, const Request& req) {
  GateState& state = gate.state();
  std::string presented = tokenKey(paramOr(p, "refresh_token", ""));
  auto it = state.refresh.find(presented);
  // Nothing changes for a refusal before the rotation: a client that is no
  // longer known, or a resource that is not this server.
  if (it != state.refresh.end() && !state.clients.contains(it->second.client_id))
    return oauthError("invalid_client", "unknown client_id; register again");
  if (it != state.refresh.end())
    if (auto refused = refuseResource(p, req)) return std::move(*refused);
  if (it == state.refresh.end()) {
    // A token that was already rotated, presented again: it was copied, and
    // either copy may be the thief's. The whole family goes.
    if (auto was = state.rotated.find(presented); was != state.rotated.end()) {
      GateState::Rotated used = was->second;
      // Saved before the answer like any change, and never taken back.
      std::size_t revoked = state.revokeFamily(used.family, gate.now());
      state.settleClients(gate.now());  // a client left with no grant goes back to the pool
      log("refresh token used twice: revoked the grant of " + callerName(state, used.client_id) + " (" +
          std::to_string(revoked) + " valid token" + (revoked == 1 ? "" : "s") + ")");
    }
    return oauthError("invalid_grant");
  }
  RefreshRecord record = *state.takeRefresh(presented);  // rotation: a refresh token works once
  state.markRotated(presented, {record.family, record.client_id});
  auto resource = paramOr(p, "resource", "");
  return issue(gate, record.client_id, resource.empty() ? record.aud : std::string(resource), record.scope,
               record.family);
}

}  // namespace

std::optional<std::string> buildRedirect(std::string_view redirectUri,
                                         const std::vector<std::pair<std::string, std::string>>& params) {
  auto parsed = url::parse(redirectUri);
  if (!parsed) return std::nullopt;
  url::SearchParams search = url::SearchParams::parse(parsed->query.value_or(""));
  for (const auto& [name, value] : params) search.set(name, value);
  url::setSearchParams(*parsed, search);
  return parsed->href();
}

Response protectedResourceMetadata(const Request& req) {
  std::string o = origin(req);
  return Response::json(200, json::object{{"resource", o + "/mcp"},
                                          {"authorization_servers", list({o})},
                                          {"scopes_supported", list({SCOPE})},
                                          {"bearer_methods_supported", list({"header"})}});
}

Response authorizationServerMetadata(const Request& req) {
  std::string o = origin(req);
  return Response::json(200, json::object{{"issuer", o},
                                          {"authorization_endpoint", o + "/oauth/authorize"},
                                          {"token_endpoint", o + "/oauth/token"},
                                          {"registration_endpoint", o + "/oauth/register"},
                                          {"scopes_supported", list({SCOPE})},
                                          {"response_types_supported", list({"code"})},
                                          {"grant_types_supported", list({"authorization_code", "refresh_token"})},
                                          {"code_challenge_methods_supported", list({"S256"})},
                                          {"token_endpoint_auth_methods_supported", list({"none"})},
                                          {"authorization_response_iss_parameter_supported", true},
                                          {"client_id_metadata_document_supported", true}});
}

Response registerClient(Gate& gate, const Request& req) {
  static const json::object kEmpty;
  const json::object& body =
      req.bodyKind == http::BodyKind::Json && req.json.is_object() ? req.json.get_object() : kEmpty;
  if (auto refusal = registrationRefusal(req, body)) return std::move(*refusal);
  const json::value* uris = body.if_contains("redirect_uris");
  if (auto refusal = refuseRegistration(body))
    return Response::json(400, json::object{{"error", refusal->error}, {"error_description", refusal->description}});
  ClientRecord record;
  record.client_id = crypto::randomHex(16);
  record.client_name = clientNameOf(body);
  record.redirect_uris = uris->get_array();

  json::object answer{{"client_id", record.client_id},
                      {"client_name", record.client_name},
                      {"redirect_uris", record.redirect_uris},
                      {"token_endpoint_auth_method", record.token_endpoint_auth_method},
                      {"grant_types", list({"authorization_code", "refresh_token"})},
                      {"response_types", list({"code"})},
                      {"scope", record.scope},
                      {"client_id_issued_at", gate.now() / 1000}};
  if (const json::value* type = body.if_contains("application_type")) {
    record.application_type = type->get_string();
    answer["application_type"] = record.application_type;
  }
  if (gate.anonymousLog().registrations.admit(steadyMs()))
    gate.anonymousLog().registrations.print("registered client \"" + text::forLog(record.client_name) + "\" (" +
                                            record.client_id + ")");
  // Into the pool of clients without a grant, which is not saved: nothing
  // a stranger registers reaches the disk.
  gate.state().addClient(std::move(record), gate.now());
  Response r = Response::json(201, answer);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response authorizeGet(Gate& gate, const Request& req) {
  Params p = queryParams(req);
  AuthzCheck check = readAuthzRequest(gate.state(), p, req);
  if (check.fatal) return refusal(p, *check.fatal);
  if (check.error) return requestError(p, req, *check.error);
  return html(200, consentPage(check.client->client_name, origin(req), destinationOf(p), pageFields(p), std::nullopt,
                               check.client->document));
}

Response authorizePost(Gate& gate, const Request& req) {
  Params p = bodyParams(req);
  AuthzCheck check = readAuthzRequest(gate.state(), p, req);
  if (check.fatal) return refusal(p, *check.fatal);
  if (check.error) return requestError(p, req, *check.error);

  const std::int64_t now = gate.now();
  GateState& state = gate.state();
  const std::string& clientName = check.client->client_name;
  auto& failed = gate.anonymousLog().failedConsents;
  if (now < state.lockedUntil) {
    std::int64_t seconds = (state.lockedUntil - now + 999) / 1000;
    failed.admit(steadyMs());  // counted, summed up once a minute
    return html(429, consentPage(clientName, origin(req), destinationOf(p), pageFields(p),
                                 "Too many failed attempts. Try again in " + std::to_string(seconds) + "s.",
                                 check.client->document));
  }
  if (!crypto::safeEqual(paramOr(p, "passphrase", ""), gate.passphrase())) {
    failed.admit(steadyMs());
    if (++state.failures >= MAX_FAILURES) {
      state.lockedUntil = now + LOCKOUT_MS;
      state.failures = 0;
      log("too many failed passphrase attempts \xE2\x80\x94 locked for 60s");
    }
    return html(401, consentPage(clientName, origin(req), destinationOf(p), pageFields(p), "Wrong passphrase.",
                                 check.client->document));
  }
  state.failures = 0;

  std::string code = crypto::randomHex(24);
  CodeRecord record{std::string(paramOr(p, "client_id", "")),
                    std::string(paramOr(p, "redirect_uri", "")),
                    std::string(paramOr(p, "code_challenge", "")),
                    *authorizedResource(p, req),
                    SCOPE,
                    now + CODE_TTL_MS};
  std::string redirectUri = record.redirect_uri;
  // A redirect URI that cannot carry the code leaves no code behind.
  Response answer = redirectTo(redirectUri, req, p, {"code", code});
  if (answer.status != 302) return answer;
  state.promoteClient(record.client_id);  // the passphrase was typed: no stranger may evict it now
  state.codes.emplace(code, std::move(record));
  log("approved \"" + text::forLog(clientName) + "\"");
  return answer;
}

namespace {

Response tokenAnswer(Gate& gate, const Request& req) {
  Params p = bodyParams(req);
  auto grant = paramOr(p, "grant_type", "");
  // A client this server does not know (after a restart without a state folder, or
  // one with a new passphrase) is told so: invalid_grant would make it keep its dead registration
  // and send the user to a consent page that refuses it; invalid_client makes it
  // register again.
  if (auto clientId = param(p, "client_id"); clientId && !gate.state().clients.contains(std::string(*clientId)))
    return oauthError("invalid_client", "unknown client_id; register again");
  if (grant == "authorization_code") return codeGrant(gate, p, req);
  if (grant == "refresh_token") return refreshGrant(gate, p, req);
  return oauthError("unsupported_grant_type");
}

}  // namespace

Response token(Gate& gate, const Request& req) {
  Response answer = tokenAnswer(gate, req);
  // Counted, summed up once a minute.
  if (answer.status != 200) gate.anonymousLog().refusedTokens.admit(steadyMs());
  return answer;
}

namespace {

// Runs a handler as one step over the state, recording what it changes; a
// handler that throws takes back its own changes and no one else's.
Response runHandler(Gate& gate, Response (*handle)(Gate&, const Request&), const Request& req, ChangeSet& changes) {
  try {
    Recording recording(gate.state(), changes);
    return handle(gate, req);
  } catch (...) {
    changes.undo();
    throw;
  }
}

// Lets a handler's answer go once what it changed is saved; a failed save
// has taken the changes back, and the request is refused instead.
boost::asio::awaitable<Response> settle(Gate& gate, Response answer, ChangeSet& changes) {
  StateFolder* folder = gate.stateFolder();
  if (!changes.needsSave() || !folder) {
    changes.forget();
    co_return answer;
  }
  auto error = co_await folder->save(changes);
  if (!error) co_return answer;
  log("could not save the state (" + text::forLog(*error, 300) + "): the request was refused and nothing changed");
  co_return oauthError("server_error", "the server could not save its state; nothing was changed, try again", 500);
}

}  // namespace

void mountRoutes(http::Router& app, std::shared_ptr<Gate> gate) {
  using Awaitable = boost::asio::awaitable<Response>;
  auto document = [](Response (*make)(const Request&)) {
    return [make](Request& req) -> Awaitable { co_return make(req); };
  };
  auto withGate = [gate](Response (*handle)(Gate&, const Request&)) {
    return [gate, handle](Request& req) -> Awaitable {
      ChangeSet changes;
      Response answer = runHandler(*gate, handle, req, changes);
      co_return co_await settle(*gate, std::move(answer), changes);
    };
  };
  app.add("GET", "/.well-known/oauth-protected-resource", document(protectedResourceMetadata));
  app.add("GET", "/.well-known/oauth-protected-resource/mcp", document(protectedResourceMetadata));
  app.add("GET", "/.well-known/oauth-authorization-server", document(authorizationServerMetadata));
  app.add("GET", "/.well-known/oauth-authorization-server/mcp", document(authorizationServerMetadata));
  app.add("GET", "/.well-known/openid-configuration", document(authorizationServerMetadata));
  // The OAuth endpoints read small bodies only: a registration in JSON (its
  // own bound, answered as a registration error), the others as forms or
  // JSON objects of a few short fields.
  http::RouteOptions registration;
  registration.bodyLimit = MAX_REGISTRATION_BODY_BYTES + 1;  // one more: the handler tells why it is too large
  registration.json = true;
  http::RouteOptions form;
  form.bodyLimit = MAX_OAUTH_FORM_BYTES;
  form.json = form.form = true;
  app.add("POST", "/oauth/register", withGate(registerClient), registration);
  // A client_id that is a metadata document URL is fetched before the
  // handler looks the client up; what that changes (a client entered or
  // dropped) is saved with the request, before its answer, refusal or not.
  using Admit = boost::asio::awaitable<std::optional<Response>> (*)(Gate&, const Request&, ChangeSet&);
  auto admitted = [gate](Admit admit, Response (*handle)(Gate&, const Request&)) {
    return [gate, admit, handle](Request& req) -> Awaitable {
      ChangeSet changes;
      std::optional<Response> answer = co_await admit(*gate, req, changes);
      if (!answer) answer = runHandler(*gate, handle, req, changes);
      co_return co_await settle(*gate, std::move(*answer), changes);
    };
  };
  app.add("GET", "/oauth/authorize", admitted(admitAuthorizeClient, authorizeGet));
  app.add("POST", "/oauth/authorize", admitted(admitAuthorizeClient, authorizePost), form);
  app.add("POST", "/oauth/token", admitted(admitTokenClient, token), form);
}

}  // namespace brisk::oauth
