#include "http/router.h"

#include "base/text.h"

namespace brisk::http {
void Router::add(std::string method, std::string path, Handler handler, RouteOptions options) {
  Route r;
  r.options = std::move(options);
  r.method = std::move(method);
  constexpr std::string_view kParam = "/:";
  if (auto at = path.rfind(kParam); at != std::string::npos) {
    r.param = true;
    path.resize(at);
  }
  r.path = std::move(path);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::matches(const Route& r, std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!r.param) return text::equalsIgnoreCase(path, r.path);
  if (path.size() <= r.path.size() + 1 || !text::equalsIgnoreCase(path.substr(0, r.path.size()), r.path) ||
      path[r.path.size()] != '/')
    return false;
  return path.substr(r.path.size() + 1).find('/') == std::string_view::npos;
}

const Router::Route* Router::find(const Request& req) const {
  if (req.method == "OPTIONS") return nullptr;
  const bool head = req.method == "HEAD";
  for (const auto& r : routes_) {
    bool methodOk = r.method.empty() || r.method == req.method || (head && r.method == "GET");
    if (methodOk && matches(r, req.path)) return &r;
  }
  return nullptr;
}

Admission Router::admit(Request& req) const {
  req.admitted = true;
  Admission a;
  const Route* r = find(req);
  if (!r) return a;
  if (r->options.guard) {
    a.refusal = r->options.guard(req);
    if (a.refusal) return a;
    a.signedIn = true;
  }
  a.bodyLimit = r->options.bodyLimit;
  a.json = r->options.json;
  a.form = r->options.form;
  return a;
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
  if (req.method == "OPTIONS") {
    std::string allow;
    for (const auto& r : routes_) {
      if (!matches(r, req.path)) continue;
      std::string m = r.method.empty() ? "GET, HEAD, POST, PUT, PATCH, DELETE" : r.method;
      if (allow.find(m) == std::string::npos) allow += (allow.empty() ? "" : ", ") + m;
    }
    if (!allow.empty()) {
      Response res = Response::empty(204);
      res.headers.emplace_back("Allow", allow);
      co_return res;
    }
  } else if (const Route* r = find(req)) {
    if (!req.admitted) {
      Admission a = admit(req);
      if (a.refusal) co_return std::move(*a.refusal);
    }
    Response res = co_await r->handler(req);
    co_return res;
  }
  co_return Response::rpcError(404, -32000, "Not found");
}

}  // namespace brisk::http
