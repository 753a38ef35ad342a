// The route table: the first route whose method and path match answers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace brisk::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // An empty method matches any method. Paths match whole, letter case
  // ignored, one trailing slash tolerated. A path ending in "/:param" also
  // matches exactly one further non-empty segment.
  void add(std::string method, std::string path, Handler handler);

  // Runs the first matching route, or answers 404. HEAD is served by GET
  // routes without a body; OPTIONS lists the methods of a known path.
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
  };
  static bool matches(const Route& r, std::string_view path);
  std::vector<Route> routes_;
  std::vector<DrainHook> drainHooks_;
};

}  // namespace brisk::http
