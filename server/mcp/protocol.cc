#include "mcp/protocol.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <chrono>

#include "base/text.h"
#include "base/log_text.h"
#include "mcp/audit.h"

namespace brisk::mcp {
namespace json = boost::json;
namespace asio = boost::asio;
using http::Response;

namespace {

constexpr std::array<std::string_view, 4> kLegacyVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                             "2025-11-25"};
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// A body that is not JSON (-32700) is answered before it gets here, where
// bodies are read (http/body.cc).
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedVersion = -32022;
constexpr int kBatchTooLarge = -32000;

// The list-like results may be cached by modern clients for this long.
constexpr std::int64_t kListTtlMs = 60'000;

json::object rpcError(const json::value& id, int code, std::string_view message, json::value data = nullptr) {
  json::object err{{"code", code}, {"message", message}};
  if (!data.is_null()) err["data"] = std::move(data);
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
}

json::object rpcResult(const json::value& id, json::object result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::array supportedList() {
  json::array all;
  all.emplace_back(kModernVersion);
  for (auto v : kLegacyVersions) all.emplace_back(v);
  return all;
}

const json::object* paramsOf(const json::object& msg) {
  auto it = msg.find("params");
  return it != msg.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

const json::object* metaOf(const json::object& msg) {
  const json::object* params = paramsOf(msg);
  if (!params) return nullptr;
  auto it = params->find("_meta");
  return it != params->end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

std::optional<std::string> headerValue(const http::Request& req, std::string_view name) {
  auto raw = req.header(name);
  if (!raw) return std::nullopt;
  return decodeHeaderValue(text::trim(*raw));
}

// A message as it arrives: a request (method and id), a notification
// (method, no id) or a client's response (no method).
struct Message {
  const json::object* obj = nullptr;
  std::string_view method;
  json::value id;  // null for notifications
  bool isNotification = false;
  bool isResponse = false;
};

std::optional<Message> classify(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  auto jsonrpc = obj.find("jsonrpc");
  if (jsonrpc == obj.end() || !jsonrpc->value().is_string() || jsonrpc->value().get_string() != "2.0")
    return std::nullopt;
  Message m;
  m.obj = &obj;
  auto id = obj.find("id");
  if (id != obj.end()) {
    if (!id->value().is_string() && !id->value().is_number()) return std::nullopt;
    m.id = id->value();
  }
  auto method = obj.find("method");
  if (method == obj.end()) {
    if (id == obj.end() || (!obj.contains("result") && !obj.contains("error"))) return std::nullopt;
    m.isResponse = true;
    return m;
  }
  if (!method->value().is_string()) return std::nullopt;
  m.method = method->value().get_string();
  if (auto p = obj.find("params"); p != obj.end() && !p->value().is_object() && !p->value().is_array())
    return std::nullopt;
  m.isNotification = id == obj.end();
  return m;
}

// What one message produces: an answer body (or none, for notifications
// and client responses) and the HTTP status it travels with.
struct Outcome {
  unsigned status = 200;
  std::optional<json::object> body;
  // The answer already serialized (the tool listing, spliced around the id).
  std::optional<std::string> raw;
};

// The listing never changes once the tools are registered, so its answer is
// the serialized listing with the request's id spliced in: serializing the
// whole tree on every request cost most of the request's time.
Outcome listingOutcome(const json::value& id, std::string_view before, std::string_view listing,
                       std::string_view after) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  std::string idText = json::serialize(id);
  out.reserve(out.size() + idText.size() + before.size() + listing.size() + after.size() + 16);
  out += idText;
  out += R"(,"result":{)";
  out += before;
  out += listing;
  out += after;
  out += "}}";
  return Outcome{200, std::nullopt, std::move(out)};
}

Outcome errorOutcome(unsigned status, const Message& m, int code, std::string_view message,
                     json::value data = nullptr) {
  return {status, rpcError(m.id, code, message, std::move(data))};
}

}  // namespace

bool isLegacyVersion(std::string_view v) {
  for (auto known : kLegacyVersions)
    if (v == known) return true;
  return false;
}

bool isSupportedVersion(std::string_view v) { return v == kModernVersion || isLegacyVersion(v); }

std::optional<std::string> decodeHeaderValue(std::string_view value) {
  constexpr std::string_view kPrefix = "=?base64?", kSuffix = "?=";
  if (value.size() < kPrefix.size() + kSuffix.size() || value.substr(0, kPrefix.size()) != kPrefix ||
      value.substr(value.size() - kSuffix.size()) != kSuffix)
    return std::string(value);
  std::string_view b64 = value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size());
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : b64) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (!text::isValidUtf8(out)) return std::nullopt;
  return out;
}

namespace {

class Exchange {
 public:
  Exchange(const ToolRegistry& tools, const ServerIdentity& identity, const AuditLog* audit, const http::Request& req)
      : tools_(tools), identity_(identity), audit_(audit), req_(req) {}

  asio::awaitable<Response> run() {
    if (req_.bodyKind != http::BodyKind::Json)
      co_return Response::rpcError(415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    const json::value& body = req_.json;
    if (body.is_array()) co_return co_await batch(body.get_array());

    auto m = classify(body);
    if (!m) co_return Response::rpcError(400, kInvalidRequest, "Invalid Request");
    Outcome out = co_await one(*m, /*inBatch=*/false);
    if (out.raw) co_return Response::jsonText(out.status, std::move(*out.raw));
    if (!out.body) co_return Response::empty(202);
    co_return Response::json(out.status, *out.body);
  }

 private:
  // Batches belong to the 2025 era only. The whole batch is checked before
  // any of it runs, so a refusal never follows side effects; then each
  // element is served in turn.
  asio::awaitable<Response> batch(const json::array& items) {
    if (items.empty()) co_return Response::rpcError(400, kInvalidRequest, "Invalid Request: empty batch");
    if (items.size() > kMaxBatchLength)
      co_return Response::rpcError(400, kInvalidRequest,
                                   "Invalid Request: a batch holds at most " + std::to_string(kMaxBatchLength) +
                                       " messages");
    for (const auto& item : items) {
      auto m = classify(item);
      if (m && metaOf(*m->obj) && metaOf(*m->obj)->contains(kMetaVersion))
        co_return Response::rpcError(400, kInvalidRequest, "Invalid Request: batches are not allowed in 2026-07-28");
    }
    // The answers are gathered as text: parsing each one back into a tree
    // only to write it again cost more than serving it.
    std::string answers = "[";
    bool full = false;
    for (const auto& item : items) {
      auto m = classify(item);
      std::string piece;
      if (!m) {
        piece = json::serialize(rpcError(nullptr, kInvalidRequest, "Invalid Request"));
      } else if (full && !m->isNotification && !m->isResponse) {
        piece = json::serialize(rpcError(m->id, kBatchTooLarge, "Batch answer too large: this message was not run"));
      } else if (!full) {
        Outcome out = co_await one(*m, /*inBatch=*/true);
        if (out.raw) piece = std::move(*out.raw);
        if (out.body) piece = json::serialize(*out.body);
      }
      if (piece.empty()) continue;
      if (answers.size() > 1) answers += ',';
      answers += piece;
      // Past the bound, what is left is answered without being run.
      if (answers.size() >= kMaxBatchAnswerBytes) full = true;
    }
    if (answers.size() == 1) co_return Response::empty(202);
    answers += ']';
    co_return Response::jsonText(200, std::move(answers));
  }

  asio::awaitable<Outcome> one(const Message& m, bool inBatch) {
    if (m.isResponse) co_return Outcome{202, std::nullopt};
    const json::object* meta = metaOf(*m.obj);
    bool modern = meta && meta->contains(kMetaVersion);
    auto headerVersion = headerValue(req_, "mcp-protocol-version");
    if (!modern && !inBatch && headerVersion && *headerVersion == kModernVersion) {
      if (m.method == "initialize")
        co_return errorOutcome(400, m, kHeaderMismatch,
                               "Header mismatch: MCP-Protocol-Version 2026-07-28 does not apply to initialize");
      co_return errorOutcome(400, m, kInvalidParams,
                             "Invalid params: _meta." + std::string(kMetaVersion) + " is required in 2026-07-28");
    }
    if (modern) co_return co_await modernMessage(m, *meta);
    co_return co_await legacyMessage(m, headerVersion);
  }

  // ---- 2025 era -------------------------------------------------------

  asio::awaitable<Outcome> legacyMessage(const Message& m, const std::optional<std::string>& headerVersion) {
    if (m.method != "initialize" && headerVersion && !isLegacyVersion(*headerVersion)) {
      std::string supported;
      for (auto v : kLegacyVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
      co_return Outcome{400, rpcError(nullptr, -32000,
                                      "Bad Request: Unsupported protocol version: " + *headerVersion +
                                          " (supported versions: " + supported + ")")};
    }
    if (m.isNotification) co_return Outcome{202, std::nullopt};

    // Errors travel in-band with status 200, as 2025-era clients expect.
    if (m.method == "initialize") {
      std::string version = kLatestLegacyVersion;
      if (const json::object* params = paramsOf(*m.obj)) {
        auto it = params->find("protocolVersion");
        if (it != params->end() && it->value().is_string() && isLegacyVersion(it->value().get_string()))
          version = it->value().get_string();
      }
      json::object result{{"protocolVersion", version},
                          {"capabilities", capabilities()},
                          {"serverInfo", serverInfo()},
                          {"instructions", identity_.instructions}};
      co_return Outcome{200, rpcResult(m.id, std::move(result))};
    }
    if (m.method == "ping") co_return Outcome{200, rpcResult(m.id, json::object())};
    // A stateless server knows the negotiated revision only from the header;
    // without one, the transport's rule is to assume 2025-03-26.
    const ToolView view = toolViewFor(headerVersion.value_or("2025-03-26"));
    if (m.method == "tools/list") co_return listingOutcome(m.id, R"("tools":)", tools_.listingText(view), "");
    if (m.method == "tools/call") co_return co_await callTool(m, /*modern=*/false, view);
    co_return errorOutcome(200, m, kMethodNotFound, "Method not found: " + std::string(m.method));
  }

  // ---- 2026-07-28 era ---------------------------------------------------

  asio::awaitable<Outcome> modernMessage(const Message& m, const json::object& meta) {
    const json::value& version = meta.at(kMetaVersion);
    if (!version.is_string())
      co_return errorOutcome(400, m, kInvalidParams,
                             "Invalid params: _meta." + std::string(kMetaVersion) + " must be a string");
    auto caps = meta.find(kMetaCapabilities);
    if (caps == meta.end() || !caps->value().is_object())
      co_return errorOutcome(400, m, kInvalidParams,
                             "Invalid params: _meta." + std::string(kMetaCapabilities) + " must be an object");
    std::string_view bodyVersion = version.get_string();

    auto headerVersion = headerValue(req_, "mcp-protocol-version");
    if (!headerVersion || *headerVersion != bodyVersion)
      co_return mismatch(m, "MCP-Protocol-Version", headerVersion, bodyVersion);
    auto headerMethod = headerValue(req_, "mcp-method");
    if ((headerMethod || !m.isNotification) && (!headerMethod || *headerMethod != m.method))
      co_return mismatch(m, "Mcp-Method", headerMethod, m.method);
    if (bodyVersion != kModernVersion) {
      json::object data{{"supported", supportedList()}, {"requested", bodyVersion}};
      co_return errorOutcome(400, m, kUnsupportedVersion, "Unsupported protocol version", std::move(data));
    }
    if (m.method == "tools/call" && !m.isNotification) {
      const json::object* params = paramsOf(*m.obj);
      const json::value* name = params ? params->if_contains("name") : nullptr;
      std::string_view bodyName = name && name->is_string() ? std::string_view(name->get_string()) : std::string_view();
      auto headerName = headerValue(req_, "mcp-name");
      if (!headerName || *headerName != bodyName) co_return mismatch(m, "Mcp-Name", headerName, bodyName);
    }
    if (m.isNotification) co_return Outcome{202, std::nullopt};

    if (m.method == "server/discover") {
      json::array versions;
      versions.emplace_back(kModernVersion);
      json::object result{{"resultType", "complete"},
                          {"supportedVersions", std::move(versions)},
                          {"capabilities", capabilities()},
                          {"instructions", identity_.instructions},
                          {"ttlMs", kListTtlMs},
                          {"cacheScope", "private"},
                          {"_meta", modernMeta()}};
      co_return Outcome{200, rpcResult(m.id, std::move(result))};
    }
    if (m.method == "tools/list") {
      std::string after = R"(,"ttlMs":)" + std::to_string(kListTtlMs) + R"(,"cacheScope":"private","_meta":)" +
                          json::serialize(modernMeta());
      co_return listingOutcome(m.id, R"("resultType":"complete","tools":)", tools_.listingText(ToolView::Structured),
                               after);
    }
    if (m.method == "tools/call") co_return co_await callTool(m, /*modern=*/true, ToolView::Structured);
    co_return errorOutcome(404, m, kMethodNotFound, "Method not found: " + std::string(m.method));
  }

  Outcome mismatch(const Message& m, std::string_view header, const std::optional<std::string>& got,
                   std::string_view body) {
    std::string message = "Header mismatch: ";
    message += header;
    auto raw = req_.header(header);
    if (got) {
      message += " header value '" + *got + "' does not match body value '" + std::string(body) + "'";
    } else if (raw) {
      message += " header value is not valid (malformed base64 or not UTF-8)";
    } else {
      message += " header is missing; the body has '" + std::string(body) + "'";
    }
    json::value shown = got ? json::value(*got) : raw ? json::value(*raw) : json::value("(missing)");
    json::object data{{"mismatch", json::object{{"header", shown}, {"body", body}}}};
    return errorOutcome(400, m, kHeaderMismatch, message, std::move(data));
  }

  // ---- shared -------------------------------------------------------------

  asio::awaitable<Outcome> callTool(const Message& m, bool modern, ToolView view) {
    const auto started = std::chrono::steady_clock::now();
    const json::object* params = paramsOf(*m.obj);
    const json::value* args = params ? params->if_contains("arguments") : nullptr;
    // Every call leaves its line, refused ones too.
    auto audit = [&](std::string_view tool, const std::vector<Field>& fields, std::string_view outcome) {
      if (!audit_) return;
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      AuditRecord call;
      call.atMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
      call.caller = req_.caller.empty() ? "unknown" : req_.caller;
      call.clientId = req_.clientId;
      call.tool = text::forLog(tool, 64);
      call.arguments = auditArguments(fields, args);
      if (!call.arguments.empty()) call.arguments.erase(0, 1);
      call.outcome = outcome;
      call.elapsedMs = elapsed.count();
      audit_->record(call);
    };
    static const std::vector<Field> kNoFields;
    if (!params || !params->contains("name") || !params->at("name").is_string()) {
      audit("(no name)", kNoFields, "error");
      co_return errorOutcome(200, m, kInvalidParams, "Invalid params: name must be a string");
    }
    std::string_view name = params->at("name").get_string();
    const ToolSpec* tool = tools_.find(name);
    if (!tool) {
      audit(name, kNoFields, "error");
      co_return errorOutcome(200, m, kInvalidParams, "Unknown tool: " + std::string(name));
    }

    static const json::object kNoArguments;
    ToolResult result;
    if (args && !args->is_object() && !args->is_null()) {
      result = fail("Invalid arguments for tool " + tool->name + ": arguments must be an object",
                           tools_.maxOutput());
    } else if (auto problem = validateArguments(tool->fields, args ? *args : json::value(nullptr))) {
      result = fail("Invalid arguments for tool " + tool->name + ": " + *problem, tools_.maxOutput());
    } else {
      // Named, not a temporary: g++ 12 mishandles temporaries inside a
      // co_await operand (it destroyed this one twice).
      const CallContext call{req_.watchClient};
      result = co_await tool->handler(args && args->is_object() ? args->get_object() : kNoArguments, call);
    }
    std::string outcome = !result.auditOutcome.empty() ? result.auditOutcome : result.isError ? "error" : "ok";
    if (!result.auditDetail.empty()) outcome += " " + result.auditDetail;
    audit(tool->name, tool->fields, outcome);
    json::object body = result.toJson(/*withStructured=*/view >= ToolView::Structured && !tool->output.empty());
    if (modern) {
      body["resultType"] = "complete";
      body["_meta"] = modernMeta();
    }
    co_return Outcome{200, rpcResult(m.id, std::move(body))};
  }

  json::object capabilities() const { return json::object{{"tools", json::object{{"listChanged", false}}}}; }
  json::object serverInfo() const {
    return json::object{{"name", identity_.name}, {"version", identity_.version}};
  }
  json::object modernMeta() const { return json::object{{kMetaServerInfo, serverInfo()}}; }

  const ToolRegistry& tools_;
  const ServerIdentity& identity_;
  const AuditLog* audit_;
  const http::Request& req_;
};

}  // namespace

asio::awaitable<Response> McpEndpoint::handle(const http::Request& req) {
  Exchange exchange(tools_, identity_, audit_, req);
  co_return co_await exchange.run();
}

}  // namespace brisk::mcp
