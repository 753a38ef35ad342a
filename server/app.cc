#include "app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <iostream>

#include "base/crypto.h"
#include "base/log_burst.h"
#include "base/log_text.h"
#include "http/body.h"
#include "tools/all_tools.h"

namespace brisk {
namespace json = boost::json;
using http::Request;
using http::Response;

namespace {

// Sums up the bursts of anonymous log lines that have ended, so that a
// flood that stops is summed up without waiting for the next event.
boost::asio::awaitable<void> flushLogBurstsEvery(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    flushLogBursts(steadyMs());
  }
}

}  // namespace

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
  std::shared_ptr<oauth::Gate> gate;
  LogBurst::setProcessBurst(config_.logBurst);
  requireAuth_ = oauth::installOAuth(router_, io, config_.token, std::move(fetch), config_.stateDir, &gate,
                                     &saveUnderWay_);
  boost::asio::co_spawn(io, flushLogBurstsEvery(std::chrono::seconds(5)), boost::asio::detached);

  activity_ = std::make_unique<manage::Activity>(activityKey(config_), config_.stateDir);
  // Without a state folder there is nothing to restore and nothing to say.
  if (!config_.stateDir.empty()) std::cout << "[manage] " << activity_->openedLine() << std::endl;
  audit_.setObserver([activity = activity_.get()](const mcp::AuditRecord& call) { activity->add(call); });
  auto jobsText = [this]() -> boost::asio::awaitable<std::string> {
    const mcp::ToolSpec* list = registry_.find("job_list");
    if (!list) co_return std::string();
    // Named, not temporaries: g++ 12 mishandles temporaries in a co_await operand.
    static const json::object kNoArguments;
    const mcp::CallContext call{};
    mcp::ToolResult result = co_await list->handler(kNoArguments, call);
    co_return result.text;
  };
  manage_ = std::make_shared<manage::Manage>(gate, *activity_, jobsText, oauth::wallClockMs);
  manage::mountManage(router_, manage_);

  router_.add("GET", "/health", [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(200, json::object{{"status", "ok"}});
  });
  // The origin and the bearer are checked on the header alone: a body sent
  // without a valid bearer is never read.
  http::RouteOptions mcp;
  mcp.bodyLimit = http::kMaxBodyBytes;
  mcp.json = true;
  mcp.guard = [this](Request& req) -> std::optional<Response> {
    // A browser page may not use the user's browser to reach /mcp: the Origin
    // it names must be a loopback one, the request origin or a trusted one.
    if (!origins_.allows(req.header("origin"), oauth::origin(req)))
      return Response::rpcError(403, -32000, "Forbidden: Origin not allowed");
    return requireAuth_(req);
  };
  router_.add(
      "POST", "/mcp", [this](Request& req) -> boost::asio::awaitable<Response> { co_return co_await handleMcp(req); },
      std::move(mcp));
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

std::string activityKey(const Config& config) {
  if (!config.auditKey.empty()) return crypto::hmacSha256Hex(config.auditKey, "brisklet activity");
  // Slow on purpose, as for the gate's state file: the seals in a readable
  // file are no cheap test of a guessed passphrase.
  auto derived = crypto::pbkdf2Sha256(config.token, "brisklet activity", 100'000);
  return crypto::hmacSha256Hex(std::string_view(reinterpret_cast<const char*>(derived.data()), derived.size()),
                               "brisklet activity");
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
