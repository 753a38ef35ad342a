#include "manage/routes.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "http/body.h"
#include "manage/page.h"
#include "oauth/connections.h"

namespace brisk::manage {
using http::Request;
using http::Response;

namespace {

Response withPolicy(Response r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Not no-referrer: with it a browser sends "Origin: null" on the form posts.
  r.headers.emplace_back("Referrer-Policy", "same-origin");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  return r;
}

Response body(unsigned status, std::string_view type, std::string content) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(type));
  r.body = std::move(content);
  return withPolicy(std::move(r));
}

Response htmlPage(unsigned status, std::string content) {
  return body(status, "text/html; charset=utf-8", std::move(content));
}

Response plain(unsigned status, std::string content) {
  return body(status, "text/plain; charset=utf-8", std::move(content));
}

Response seeOther(std::string location) {
  Response r = Response::empty(303);
  r.headers.emplace_back("Location", std::move(location));
  return withPolicy(std::move(r));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string queryParam(const Request& req, std::string_view name) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  for (const auto& [k, v] : http::parseForm(std::string_view(req.target).substr(q + 1)))
    if (k == name) return v;
  return {};
}

std::string formParam(const Request& req, std::string_view name) {
  if (req.bodyKind != http::BodyKind::Form) return {};
  for (const auto& [k, v] : req.form)
    if (k == name) return v;
  return {};
}

// The Origin a browser sends with a POST must be this very page's: the
// loopback host it was loaded from.
bool sameOrigin(const Request& req) {
  auto origin = req.header("origin");
  auto host = req.header("host");
  return origin && host && lower(*origin) == "http://" + lower(*host);
}

}  // namespace

bool fromThisComputer(const Request& req) {
  auto host = req.header("host");
  if (!host || !isLoopbackHost(*host)) return false;
  auto forwarded = req.header("x-forwarded-host");
  return !forwarded || isLoopbackHost(*forwarded);
}

std::string linkPort(const Request& req) {
  auto portOf = [](std::string_view hostPort) -> std::string {
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || hostPort.find(']', colon) != std::string_view::npos) return {};
    std::string_view port = hostPort.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    return std::string(port);
  };
  if (auto port = portOf(req.localHost); !port.empty()) return port;
  if (auto port = portOf(req.header("host").value_or("")); !port.empty()) return port;
  return "80";
}

Manage::Manage(std::shared_ptr<oauth::Gate> gate, Activity& activity, JobsText jobsText, Access::Clock clock)
    : gate_(std::move(gate)), activity_(activity), jobsText_(std::move(jobsText)), access_(std::move(clock)) {}

boost::asio::awaitable<Response> Manage::handle(Request& req) {
  if (!fromThisComputer(req)) co_return Response::rpcError(404, -32000, "Not found");
  std::string path = lower(req.path);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (path == "/manage" && get) {
    if (std::string code = queryParam(req, "code"); !code.empty()) co_return open(req, code);
    co_return co_await page(req);
  }
  if (path == "/manage/link" && req.method == "POST") co_return link(req);
  if (path == "/manage/end" && req.method == "POST") co_return co_await end(req);
  if (path == "/manage/style.css" && get) co_return body(200, "text/css; charset=utf-8", std::string(pageStyle()));
  if (path == "/manage/page.js" && get)
    co_return body(200, "text/javascript; charset=utf-8", std::string(pageScript()));
  co_return Response::rpcError(404, -32000, "Not found");
}

Response Manage::link(const Request& req) {
  // Only the passphrase opens the page: an OAuth client, whatever it holds,
  // never reaches it.
  std::string_view header = req.header("authorization").value_or("");
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view presented = header.substr(0, kScheme.size()) == kScheme ? text::trim(header.substr(kScheme.size()))
                                                                             : std::string_view();
  if (presented.empty() || !crypto::safeEqual(presented, gate_->passphrase())) {
    Response r = Response::json(401, boost::json::object{{"error", "the passphrase is required as the bearer value"}});
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  if (req.header("origin") && !sameOrigin(req)) return plain(403, "Forbidden: Origin not allowed\n");
  std::string url = "http://localhost:" + linkPort(req) + "/manage?code=" + access_.newLinkCode();
  Response r = Response::json(200, boost::json::object{{"url", url}});
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response Manage::open(const Request&, std::string_view code) {
  auto cookie = access_.redeem(code);
  if (!cookie)
    return htmlPage(403, signedOutPage("Este link já foi usado ou expirou. Peça um novo link."));
  // The code leaves the address bar; the session lives in the cookie.
  Response r = seeOther("/manage");
  r.headers.emplace_back("Set-Cookie", std::string(kCookieName) + "=" + *cookie +
                                           "; Path=/manage; HttpOnly; SameSite=Strict; Max-Age=" +
                                           std::to_string(kSessionTtlMs / 1000));
  return r;
}

boost::asio::awaitable<Response> Manage::page(const Request& req) {
  Session* session = access_.session(cookieValue(req.header("cookie").value_or(""), kCookieName).value_or(""));
  if (!session) co_return htmlPage(401, signedOutPage());
  PageData data;
  data.now = access_.now();
  data.formToken = session->formToken;
  // A notice is for the page that loads next, not for a refresh in the
  // background.
  if (!req.header("x-refresh")) data.notice = std::exchange(session->notice, {});
  const std::int64_t since = data.now - kDayMs;
  for (const oauth::Connection& c : oauth::connections(*gate_)) {
    ClientRow row{c.clientId, c.name, c.byDocument, c.approvedAt, c.lastUsedAt,
                  activity_.countSince(c.clientId, false, since)};
    row.lastUsedAt = std::max(row.lastUsedAt, activity_.lastCall(c.clientId, false));
    data.clients.push_back(std::move(row));
  }
  data.passphraseLastUse = activity_.lastCall("", true);
  data.passphraseCalls24h = activity_.countSince("", true, since);
  const auto& calls = activity_.calls();
  for (auto it = calls.rbegin(); it != calls.rend() && data.recent.size() < kShownCalls; ++it)
    data.recent.push_back(*it);
  // Looked up last: listing the jobs may wait, and the session may not
  // be held across it.
  data.jobsText = co_await jobsText_();
  co_return htmlPage(200, managePage(data));
}

boost::asio::awaitable<Response> Manage::end(const Request& req) {
  if (!sameOrigin(req)) co_return plain(403, "Forbidden: Origin not allowed\n");
  Session* session = access_.session(cookieValue(req.header("cookie").value_or(""), kCookieName).value_or(""));
  if (!session) co_return htmlPage(401, signedOutPage());
  std::string token = formParam(req, "form_token");
  if (token.empty() || !crypto::safeEqual(token, session->formToken))
    co_return plain(403, "Forbidden: the form token is missing or wrong; reload the page\n");
  std::string clientId = formParam(req, "client_id");
  std::string name;
  if (auto it = gate_->state().clients.find(clientId); it != gate_->state().clients.end()) name = it->second.client_name;
  oauth::Ended ended = co_await oauth::endConnection(*gate_, clientId);
  // The session may have been swept while the state was saved.
  session = access_.session(cookieValue(req.header("cookie").value_or(""), kCookieName).value_or(""));
  if (session) {
    if (!ended.found)
      session->notice = "Esse cliente já não tinha acesso.";
    else if (ended.saveError)
      session->notice = "Acesso de \"" + name + "\" encerrado agora, mas não foi possível gravar na pasta de estado: "
                        "se o servidor reiniciar antes da próxima gravação, encerre-o de novo.";
    else
      session->notice = "Acesso de \"" + name + "\" encerrado.";
  }
  co_return seeOther("/manage");
}

void mountManage(http::Router& router, std::shared_ptr<Manage> manage) {
  auto handler = [manage](Request& req) -> boost::asio::awaitable<Response> { co_return co_await manage->handle(req); };
  // A change is a small form (a client id and the form token); nothing else
  // reads a body.
  http::RouteOptions options;
  options.bodyLimit = 4096;
  options.form = true;
  router.add("", "/manage", handler, options);
  router.add("", "/manage/:part", handler, options);
}

}  // namespace brisk::manage
