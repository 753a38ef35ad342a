// The route table: the first route whose method and path match answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace brisk::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Looks at a request's header alone, before any of its body is read: an
// answer refuses the request, its body unread.
using HeaderGuard = std::function<std::optional<Response>(Request&)>;

// What a route reads of a request. By default nothing: a body sent to such
// a route is left unread and its connection closed after the answer.
struct RouteOptions {
  std::size_t bodyLimit = 0;  // bytes at most (413 beyond)
  bool json = false;          // an application/json body is parsed
  bool form = false;          // an application/x-www-form-urlencoded body is parsed
  // Runs once the header has arrived; a request it lets through counts as
  // signed in (it may use the share of the server kept for signed-in
  // clients).
  HeaderGuard guard;
};

// The route's word on a request whose header has arrived.
struct Admission {
  std::size_t bodyLimit = 0;
  bool json = false;
  bool form = false;
  bool signedIn = false;
  std::optional<Response> refusal;  // the guard's answer: the body stays unread
};

class Router {
 public:
  // An empty method matches any method. Paths match whole, letter case
  // ignored, one trailing slash tolerated. A path ending in "/:param" also
  // matches exactly one further non-empty segment.
  void add(std::string method, std::string path, Handler handler, RouteOptions options = {});

  // Finds the route and runs its guard on the header alone. Marks the
  // request as admitted, so that dispatch does not run the guard again.
  Admission admit(Request& req) const;

  // Runs the first matching route, or answers 404. HEAD is served by GET
  // routes without a body; OPTIONS lists the methods of a known path. A
  // request not yet admitted is admitted first.
  boost::asio::awaitable<Response> dispatch(Request& req) const;

  // Work a drain must let finish before it cuts the connections still open
  // (Server::drain): each hook runs once at the drain's deadline and says
  // whether it released answers that are still to be written.
  using DrainHook = std::function<boost::asio::awaitable<bool>()>;
  void atDrainDeadline(DrainHook hook) { drainHooks_.push_back(std::move(hook)); }
  const std::vector<DrainHook>& drainHooks() const { return drainHooks_; }

 private:
  struct Route {
    std::string method;
    std::string path;
    bool param = false;
    Handler handler;
    RouteOptions options;
  };
  static bool matches(const Route& r, std::string_view path);
  const Route* find(const Request& req) const;
  std::vector<Route> routes_;
  std::vector<DrainHook> drainHooks_;
};

}  // namespace brisk::http
