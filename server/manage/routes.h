// The management page's routes under /manage, answered only to a browser on
// this computer (a loopback Host; 404 under any other, the public host
// included):
//   POST /manage/link    with the passphrase as bearer: a one-time link
//   GET  /manage?code=   the link: sets the session cookie, redirects to /manage
//   GET  /manage         the page (without a session: how to open it)
//   POST /manage/end     ends a client (session, form token, same Origin)
//   GET  /manage/style.css, /manage/page.js
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"
#include "http/router.h"
#include "manage/access.h"
#include "manage/activity.h"
#include "oauth/gate.h"

namespace brisk::manage {

class Manage {
 public:
  using JobsText = std::function<boost::asio::awaitable<std::string>()>;
  // `jobsText`: the jobs as job_list shows them.
  Manage(std::shared_ptr<oauth::Gate> gate, Activity& activity, JobsText jobsText, Access::Clock clock);

  boost::asio::awaitable<http::Response> handle(http::Request& req);

  Access& access() { return access_; }

 private:
  http::Response link(const http::Request& req);
  http::Response open(const http::Request& req, std::string_view code);
  boost::asio::awaitable<http::Response> page(const http::Request& req);
  boost::asio::awaitable<http::Response> end(const http::Request& req);

  std::shared_ptr<oauth::Gate> gate_;
  Activity& activity_;
  JobsText jobsText_;
  Access access_;
};

// Whether a request comes from this computer's browser as the page needs:
// a loopback Host, and a loopback X-Forwarded-Host when there is one.
bool fromThisComputer(const http::Request& req);

// The port a link names: the one the request came in on (the listener's),
// else the Host header's, else 80.
std::string linkPort(const http::Request& req);

void mountManage(http::Router& router, std::shared_ptr<Manage> manage);

}  // namespace brisk::manage
