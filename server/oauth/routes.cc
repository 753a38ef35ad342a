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

AuthzCheck readAuthzRequest(const GateState& state, const Params& p) {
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

Response requestError(const Params& p, std::string_view error) {
  std::string_view why = error == "unsupported_response_type"
                             ? "response_type must be \"code\""
                             : "PKCE is required: code_challenge with code_challenge_method S256";
  return refusal(p, std::string(error) + " (" + std::string(why) + ")");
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
  state.access[accessKey] = AccessRecord{clientId, audience, scope, gate.now() + ACCESS_TTL_MS, family};
  state.addRefresh(refreshKey, RefreshRecord{clientId, audience, scope, family});
  gate.changed([&state, accessKey, refreshKey] {
    state.access.erase(accessKey);
    state.refresh.erase(refreshKey);
  });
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

Response codeGrant(Gate& gate, const Params& p) {
  auto& codes = gate.state().codes;
  auto it = codes.find(std::string(paramOr(p, "code", "")));
  if (it == codes.end()) return oauthError("invalid_grant");
  CodeRecord record = std::move(it->second);
  codes.erase(it);  // used up, whatever follows
  if (isExpired(record.expiresAt, gate.now())) return oauthError("invalid_grant");
  auto clientId = param(p, "client_id");
  auto redirectUri = param(p, "redirect_uri");
  if (!clientId || *clientId != record.client_id || !redirectUri || *redirectUri != record.redirect_uri)
    return oauthError("invalid_grant");
  auto verifier = paramOr(p, "code_verifier", "");
  if (verifier.empty() || crypto::s256(verifier) != record.code_challenge)
    return oauthError("invalid_grant", "PKCE check failed");
  auto resource = paramOr(p, "resource", "");
  if (auto client = gate.state().clients.find(record.client_id); client != gate.state().clients.end())
    client->second.approvedAt = gate.now();
  // A new approval starts a family of its own.
  return issue(gate, record.client_id, resource.empty() ? record.resource : std::string(resource), record.scope,
               crypto::randomHex(16));
}

Response refreshGrant(Gate& gate, const Params& p) {
  GateState& state = gate.state();
  std::string presented = tokenKey(paramOr(p, "refresh_token", ""));
  auto it = state.refresh.find(presented);
  if (it == state.refresh.end()) {
    // A token that was already rotated, presented again: it was copied, and
    // either copy may be the thief's. The whole family goes.
    if (auto was = state.rotated.find(presented); was != state.rotated.end()) {
      GateState::Rotated used = was->second;
      std::size_t revoked = state.revokeFamily(used.family, gate.now());
      gate.changed([] {});  // saved like any change; a revocation is never taken back
      log("refresh token used twice: revoked the grant of " + callerName(state, used.client_id) + " (" +
          std::to_string(revoked) + " valid token" + (revoked == 1 ? "" : "s") + ")");
    }
    return oauthError("invalid_grant");
  }
  RefreshRecord record = std::move(it->second);
  state.refresh.erase(it);  // rotation: a refresh token works once
  state.markRotated(presented, {record.family, record.client_id});
  gate.changed([&state, presented, record] {
    // Back in force, unless a replay has ended its family meanwhile.
    if (state.rotated.erase(presented)) state.addRefresh(presented, record);
  });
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
  log("registered client \"" + text::forLog(record.client_name) + "\" (" + record.client_id + ")");
  gate.state().addClient(std::move(record));
  gate.changed([&state = gate.state(), id = std::string(answer.at("client_id").as_string())] { state.removeClient(id); });
  Response r = Response::json(201, answer);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response authorizeGet(Gate& gate, const Request& req) {
  Params p = queryParams(req);
  AuthzCheck check = readAuthzRequest(gate.state(), p);
  if (check.fatal) return refusal(p, *check.fatal);
  if (check.error) return requestError(p, *check.error);
  return html(200, consentPage(check.client->client_name, origin(req), destinationOf(p), pageFields(p), std::nullopt,
                               check.client->document));
}

Response authorizePost(Gate& gate, const Request& req) {
  Params p = bodyParams(req);
  AuthzCheck check = readAuthzRequest(gate.state(), p);
  if (check.fatal) return refusal(p, *check.fatal);
  if (check.error) return requestError(p, *check.error);

  const std::int64_t now = gate.now();
  GateState& state = gate.state();
  const std::string& clientName = check.client->client_name;
  if (now < state.lockedUntil) {
    std::int64_t seconds = (state.lockedUntil - now + 999) / 1000;
    return html(429, consentPage(clientName, origin(req), destinationOf(p), pageFields(p),
                                 "Too many failed attempts. Try again in " + std::to_string(seconds) + "s.",
                                 check.client->document));
  }
  if (!crypto::safeEqual(paramOr(p, "passphrase", ""), gate.passphrase())) {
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
  auto resource = paramOr(p, "resource", "");
  auto scope = paramOr(p, "scope", "");
  CodeRecord record{std::string(paramOr(p, "client_id", "")),
                    std::string(paramOr(p, "redirect_uri", "")),
                    std::string(paramOr(p, "code_challenge", "")),
                    resource.empty() ? origin(req) + "/mcp" : std::string(resource),
                    scope.empty() ? std::string(SCOPE) : std::string(scope),
                    now + CODE_TTL_MS};
  std::string redirectUri = record.redirect_uri;
  // A redirect URI that cannot carry the code leaves no code behind.
  Response answer = redirectTo(redirectUri, req, p, {"code", code});
  if (answer.status != 302) return answer;
  state.codes.emplace(code, std::move(record));
  log("approved \"" + text::forLog(clientName) + "\"");
  return answer;
}

Response token(Gate& gate, const Request& req) {
  Params p = bodyParams(req);
  auto grant = paramOr(p, "grant_type", "");
  // A client this server does not know (after a restart without a state folder, or
  // one with a new passphrase) is told so: invalid_grant would make it keep its dead registration
  // and send the user to a consent page that refuses it; invalid_client makes it
  // register again.
  if (auto clientId = param(p, "client_id"); clientId && !gate.state().clients.contains(std::string(*clientId)))
    return oauthError("invalid_client", "unknown client_id; register again");
  if (grant == "authorization_code") return codeGrant(gate, p);
  if (grant == "refresh_token") return refreshGrant(gate, p);
  return oauthError("unsupported_grant_type");
}

namespace {

// Lets a handler's answer go once what it changed is saved; a failed save
// takes the changes back and refuses the request instead.
boost::asio::awaitable<Response> settle(Gate& gate, Response answer, std::vector<std::function<void()>> changes) {
  StateFolder* folder = gate.stateFolder();
  if (changes.empty() || !folder) co_return answer;
  auto error = co_await folder->save();
  if (!error) co_return answer;
  for (auto undo = changes.rbegin(); undo != changes.rend(); ++undo) (*undo)();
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
      Response answer = handle(*gate, req);
      co_return co_await settle(*gate, std::move(answer), gate->takeChanges());
    };
  };
  app.add("GET", "/.well-known/oauth-protected-resource", document(protectedResourceMetadata));
  app.add("GET", "/.well-known/oauth-protected-resource/mcp", document(protectedResourceMetadata));
  app.add("GET", "/.well-known/oauth-authorization-server", document(authorizationServerMetadata));
  app.add("GET", "/.well-known/oauth-authorization-server/mcp", document(authorizationServerMetadata));
  app.add("GET", "/.well-known/openid-configuration", document(authorizationServerMetadata));
  app.add("POST", "/oauth/register", withGate(registerClient));
  // A client_id that is a metadata document URL is fetched before the
  // handler looks the client up.
  using Admit = boost::asio::awaitable<std::optional<Response>> (*)(Gate&, const Request&);
  auto admitted = [gate](Admit admit, Response (*handle)(Gate&, const Request&)) {
    return [gate, admit, handle](Request& req) -> Awaitable {
      if (auto refusal = co_await admit(*gate, req)) co_return std::move(*refusal);
      Response answer = handle(*gate, req);
      co_return co_await settle(*gate, std::move(answer), gate->takeChanges());
    };
  };
  app.add("GET", "/oauth/authorize", admitted(admitAuthorizeClient, authorizeGet));
  app.add("POST", "/oauth/authorize", admitted(admitAuthorizeClient, authorizePost));
  app.add("POST", "/oauth/token", admitted(admitTokenClient, token));
}

}  // namespace brisk::oauth
