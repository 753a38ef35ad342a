#include "app.h"

#include <boost/json/object.hpp>

#include <iostream>

#include "base/log_text.h"
#include "tools/all_tools.h"

namespace brisk {
namespace json = boost::json;
using http::Request;
using http::Response;

std::string instructionsFor(const std::string& root) {
  return "MCP server with access to the user's desktop machine. Working directory: " + root +
         ". Use paths relative to that directory. Always read a file with read_file before editing it.";
}

App::App(boost::asio::io_context& io, Config config, cgroup::ToolGroups* toolGroups)
    : config_(std::move(config)),
      confinement_(config_.root, config_.realRoot, config_.allowOutsideRoot),
      roster_(io.get_executor(), toolGroups),
      jobs_(io.get_executor(), roster_, {config_.jobsDir, config_.jobsMaxBytes}),
      audit_(config_.auditKey),
      registry_(config_.maxOutput),
      identity_{"brisklet", BRISKLET_VERSION, instructionsFor(config_.root)},
      origins_(config_.allowedOrigins) {
  tools::registerAllTools(registry_, config_, confinement_, tasks_, roster_, jobs_, fileWork_, searchWork_);

  oauth::FetchSettings fetch;
  if (!config_.metadataTestCa.empty()) {
    fetch.extraCaFile = config_.metadataTestCa;
    fetch.policy.admitLoopback = true;
    fetch.policy.anyPort = true;
  }
  requireAuth_ = oauth::installOAuth(router_, io, config_.token, std::move(fetch), config_.stateDir);

  router_.add("GET", "/health", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(200, json::object{{"status", "ok"}});
  });
  router_.add("POST", "/mcp", [this](Request& req) -> boost::asio::awaitable<Response> {
    // A browser page may not use the user's browser to reach /mcp: the Origin
    // it names must be a loopback one, the request origin or a trusted one.
    if (!origins_.allows(req.header("origin"), oauth::origin(req)))
      co_return Response::rpcError(403, -32000, "Forbidden: Origin not allowed");
    if (auto refusal = requireAuth_(req)) co_return std::move(*refusal);
    co_return co_await handleMcp(req);
  });
  router_.add("", "/mcp/:token", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::rpcError(410, -32000,
                                 "The /mcp/<token> URL was removed. Use https://<host>/mcp and authenticate "
                                 "with OAuth, or send 'Authorization: Bearer <passphrase>'.");
  });
  auto notAllowed = [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::rpcError(405, -32000, "Method not allowed. Use POST.");
  };
  router_.add("GET", "/mcp", notAllowed);
  router_.add("DELETE", "/mcp", notAllowed);
}

boost::asio::awaitable<Response> App::handleMcp(Request& req) {
  // A fresh endpoint per request: nothing of one exchange reaches the next.
  mcp::McpEndpoint endpoint(registry_, identity_, &audit_);
  std::string failure;
  try {
    co_return co_await endpoint.handle(req);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The message may quote the request: one escaped line, however it reads.
  std::cerr << "Error handling MCP request: " << text::forLog(failure, 500) << std::endl;
  co_return Response::rpcError(500, -32603, "Internal server error");
}

std::string App::banner(const Config& c) {
  std::string port = std::to_string(c.port);
  return "\n"
         "  brisklet listening on http://127.0.0.1:" + port + "\n" +
         "  Allowed root  : " + c.root + "\n" +
         "  Outside root  : " + (c.allowOutsideRoot ? "ALLOWED" : "blocked") + "\n" +
         "  Shell         : " + c.shell + "\n" +
         "  Local endpoint: http://127.0.0.1:" + port + "/mcp  (OAuth, or Bearer <passphrase>)\n" +
         "\n";
}

}  // namespace brisk
