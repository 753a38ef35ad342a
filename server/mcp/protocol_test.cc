#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace brisk::mcp {
namespace {

namespace json = boost::json;
using brisk::testing::runAwaitable;

constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapsKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kInfoKey = "io.modelcontextprotocol/serverInfo";

class Endpoint : public ::testing::Test {
 protected:
  Endpoint() {
    registry_.add({"echo", "Echo", "Repeats the text.",
                   {Field{.name = "text", .type = FieldType::Text, .required = true},
                    Field{.name = "times", .type = FieldType::Integer, .minimum = 1, .maximum = 3}},
                   [](const json::object& args) -> boost::asio::awaitable<ToolResult> {
                     std::string text(args.at("text").as_string());
                     std::int64_t times = args.contains("times") ? args.at("times").to_number<std::int64_t>() : 1;
                     std::string out;
                     for (std::int64_t i = 0; i < times; ++i) out += text;
                     co_return ok(out, 60000);
                   },
                   ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false}});
    registry_.add({"explode", "Explode", "Always throws.", {},
                   [](const json::object&) -> boost::asio::awaitable<ToolResult> {
                     throw std::runtime_error("kaboom");
                     co_return ok("", 60000);
                   },
                   ToolHints{.readOnly = false, .destructive = true, .idempotent = false, .openWorld = true}});
  }

  // A tool that answers with a record, and fails on the empty text.
  void addMeasure() {
    registry_.add({"measure", "Measure", "Counts the bytes.",
                   {Field{.name = "text", .type = FieldType::Text, .required = true}},
                   [](const json::object& args) -> boost::asio::awaitable<ToolResult> {
                     const auto& text = args.at("text").as_string();
                     if (text.empty()) throw std::runtime_error("nothing to measure");
                     ToolResult result = ok(std::to_string(text.size()) + " bytes", 60000);
                     result.structured = json::object{{"bytes", text.size()}};
                     co_return result;
                   },
                   ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                   {Field{.name = "bytes", .type = FieldType::Integer, .required = true}}});
  }

  http::Response send(const json::value& body, http::Fields headers = {}) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/mcp";
    req.headers = std::move(headers);
    req.headers.emplace_back("content-type", "application/json");
    req.body = json::serialize(body);
    req.bodyKind = http::BodyKind::Json;
    req.json = body;
    McpEndpoint endpoint(registry_, identity_);
    return runAwaitable(endpoint.handle(req));
  }
  http::Response sendJson(std::string_view body, http::Fields headers = {}) {
    return send(json::parse(body), std::move(headers));
  }

  ToolRegistry registry_{60000};
  ServerIdentity identity_{"test-server", "9.9.9", "Be nice."};
};

json::value bodyOf(const http::Response& res) { return json::parse(res.body); }

int errorCode(const http::Response& res) {
  return static_cast<int>(bodyOf(res).at_pointer("/error/code").to_number<std::int64_t>());
}

std::string text(const json::value& v) { return std::string(v.as_string()); }

// ---- What each revision sees of a tool ----------------------------------------

// Annotations from 2025-03-26 on (also for a client that sends no version
// header, which the transport takes as 2025-03-26), output schemas and
// structured content from 2025-06-18 on; 2024-11-05 sees the tools as before.
TEST_F(Endpoint, EachRevisionSeesWhatItKnows) {
  addMeasure();
  struct Case {
    const char* version;  // the MCP-Protocol-Version header; nullptr: none; "modern": the 2026 era
    bool annotations;
    bool structured;
  };
  const Case cases[] = {
      {"2024-11-05", false, false}, {nullptr, true, false},       {"2025-03-26", true, false},
      {"2025-06-18", true, true},   {"2025-11-25", true, true},   {"modern", true, true},
  };
  auto ask = [&](const Case& c, const char* method, json::object params) {
    const bool modern = c.version && std::string_view(c.version) == "modern";
    if (modern) {
      params["_meta"] = json::object{{kVersionKey, "2026-07-28"}, {kCapsKey, json::object{}}};
      http::Fields h{{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", method}};
      if (params.contains("name")) h.emplace_back("mcp-name", std::string(params.at("name").as_string()));
      return bodyOf(send(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}, h));
    }
    http::Fields h;
    if (c.version) h.emplace_back("mcp-protocol-version", c.version);
    return bodyOf(send(json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}, h));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "(no header)");
    const json::value listing = ask(c, "tools/list", {});
    const auto& tools = listing.at_pointer("/result/tools").as_array();
    ASSERT_EQ(tools.size(), 3u);
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool.at("name").as_string().c_str());
      EXPECT_EQ(tool.as_object().contains("annotations"), c.annotations);
      // Only the tool that answers with a record has an output schema.
      EXPECT_EQ(tool.as_object().contains("outputSchema"), c.structured && tool.at("name") == "measure");
    }
    if (c.annotations) {
      EXPECT_EQ(tools[1].at("annotations"), json::parse(R"({"readOnlyHint":false,"destructiveHint":true,)"
                                                        R"("idempotentHint":false,"openWorldHint":true})"));
    }
    if (c.structured) {
      EXPECT_EQ(tools[2].at("outputSchema"),
                json::parse(R"({"type":"object","properties":{"bytes":{"type":"integer"}},"required":["bytes"]})"));
    }

    const json::value answer = ask(c, "tools/call", {{"name", "measure"}, {"arguments", {{"text", "four"}}}});
    const auto& result = answer.at("result").as_object();
    EXPECT_EQ(result.at("content"), json::parse(R"([{"type":"text","text":"4 bytes"}])"));
    EXPECT_EQ(result.contains("structuredContent"), c.structured);
    if (c.structured) EXPECT_EQ(result.at("structuredContent"), json::parse(R"({"bytes":4})"));

    // A failure carries no record in any revision.
    const json::value failed = ask(c, "tools/call", {{"name", "measure"}, {"arguments", {{"text", ""}}}});
    EXPECT_EQ(failed.at_pointer("/result/isError"), true);
    EXPECT_EQ(failed.at_pointer("/result/content/0/text"), "Error: nothing to measure");
    EXPECT_FALSE(failed.at("result").as_object().contains("structuredContent"));
  }
}

TEST(ToolRegistry, EveryToolStatesItsHints) {
  ToolRegistry registry(1000);
  EXPECT_THROW(registry.add({"vague", "Vague", "Says nothing of what it does.", {},
                             [](const json::object&) -> boost::asio::awaitable<ToolResult> { co_return ok("", 1000); }}),
               std::logic_error);
  EXPECT_TRUE(registry.tools().empty());
}

// ---- 2025 era -----------------------------------------------------------------

using Legacy = Endpoint;

TEST_F(Legacy, InitializeNegotiatesVersion) {
  struct Case {
    const char* params;  // JSON, or nullptr for no params at all
    const char* answered;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},  // not negotiated by initialize
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? c.params : "(no params)");
    json::object msg{{"jsonrpc", "2.0"}, {"id", "init-1"}, {"method", "initialize"}};
    if (c.params) msg["params"] = json::parse(c.params);
    auto res = send(msg);
    ASSERT_EQ(res.status, 200u) << res.body;
    json::value expected = {
        {"jsonrpc", "2.0"},
        {"id", "init-1"},
        {"result",
         {{"protocolVersion", c.answered},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "test-server"}, {"version", "9.9.9"}}},
          {"instructions", "Be nice."}}}};
    EXPECT_EQ(bodyOf(res), expected) << res.body;
  }
}

TEST_F(Legacy, InitializeIgnoresTheVersionHeader) {
  auto res = sendJson(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                  {{"mcp-protocol-version", "1999-01-01"}});
  EXPECT_EQ(res.status, 200u) << res.body;
}

TEST_F(Legacy, NotificationsAndClientResponsesGet202) {
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})",
                           R"({"jsonrpc":"2.0","id":5,"result":{}})",
                           R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"no"}})"}) {
    auto res = sendJson(body);
    EXPECT_EQ(res.status, 202u) << body;
    EXPECT_EQ(res.body, "") << body;
  }
}

TEST_F(Legacy, UnknownMethodIsAnInBandError) {
  auto res = sendJson(R"({"jsonrpc":"2.0","id":"x1","method":"resources/list"})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(errorCode(res), -32601);
  EXPECT_EQ(bodyOf(res).at("id"), "x1");
}

TEST_F(Legacy, PingAndToolList) {
  EXPECT_EQ(bodyOf(sendJson(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")),
            json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));

  auto res = sendJson(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(res.status, 200u);
  const json::value body = bodyOf(res);
  const auto& tools = body.at_pointer("/result/tools").as_array();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name"), "echo");  // registration order
  EXPECT_EQ(tools[1].at("name"), "explode");
  EXPECT_EQ(tools[0].at("title"), "Echo");
  EXPECT_EQ(tools[0].at("description"), "Repeats the text.");
  EXPECT_EQ(tools[0].at_pointer("/inputSchema/required"), json::parse(R"(["text"])"));
}

// The listing is spliced around the request id: every id form comes back
// as sent, and the answer is the same inside a batch.
TEST_F(Legacy, ToolListEchoesEveryIdForm) {
  for (std::string id : {"0", "-17", "9007199254740993", "1.5e3", R"("")", R"("a\"b\\c\u0000")", R"("\u00e9\ud83d\ude00")"}) {
    auto res = sendJson(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})");
    ASSERT_EQ(res.status, 200u) << id;
    const json::value body = bodyOf(res);
    EXPECT_EQ(body.at("id"), json::parse(id)) << res.body;
    EXPECT_EQ(body.at("jsonrpc"), "2.0");
    EXPECT_EQ(body.at_pointer("/result/tools").as_array().size(), 2u) << res.body;
    EXPECT_EQ(body.as_object().size(), 3u) << res.body;
  }
  auto batch = sendJson(R"([{"jsonrpc":"2.0","id":"x","method":"tools/list"},{"jsonrpc":"2.0","id":2,"method":"ping"}])");
  ASSERT_EQ(batch.status, 200u);
  const json::value answers = bodyOf(batch);
  ASSERT_EQ(answers.as_array().size(), 2u) << batch.body;
  EXPECT_EQ(answers.at(0), bodyOf(sendJson(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})")));
}

// A batch is checked whole before any of it runs: a refused batch has no
// side effects, and one within the bounds runs every element.
TEST_F(Legacy, BatchCheckedWholeBeforeAnyOfItRuns) {
  int runs = 0;
  registry_.add({"count", "Count", "Counts its calls.", {},
                 [&runs](const json::object&) -> boost::asio::awaitable<ToolResult> {
                   ++runs;
                   co_return ok(std::string(300 * 1024, 'x'), 1 << 20);
                 },
                 ToolHints{.readOnly = false, .destructive = false, .idempotent = false, .openWorld = false}});
  auto call = [](int id) {
    return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", json::object{{"name", "count"}, {"arguments", json::object()}}}};
  };
  json::object modernPing{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "ping"},
                          {"params", json::object{{"_meta", json::object{{kVersionKey, "2026-07-28"}}}}}};
  json::array tooLong;
  for (std::size_t i = 0; i <= kMaxBatchLength; ++i) tooLong.push_back(call(static_cast<int>(i)));
  json::array atTheBound = tooLong;
  atTheBound.pop_back();

  struct Case {
    const char* name;
    json::array batch;
    unsigned status;
    int runs;
  };
  const Case cases[] = {
      {"a call, then a 2026-era element", json::array{call(1), modernPing}, 400, 0},
      {"one message over the length bound", tooLong, 400, 0},
      // 300 KiB answers: the 8 MiB answer bound stops the batch after 28.
      {"at the length bound", atTheBound, 200, static_cast<int>(kMaxBatchAnswerBytes / (300 * 1024) + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs = 0;
    auto res = send(c.batch);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(runs, c.runs);
    if (res.status != 200) continue;
    const auto answers = bodyOf(res).as_array();
    ASSERT_EQ(answers.size(), c.batch.size());
    EXPECT_LT(res.body.size(), kMaxBatchAnswerBytes + 400 * 1024);
    EXPECT_EQ(answers.back().at("id"), c.batch.back().at("id"));  // each message answered, in order
    EXPECT_EQ(answers.back().at_pointer("/error/code"), -32000);
  }
}

TEST_F(Legacy, VersionHeader) {
  auto ok = sendJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {{"mcp-protocol-version", "2025-06-18"}});
  EXPECT_EQ(ok.status, 200u);

  auto res = sendJson(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {{"mcp-protocol-version", "1999-01-01"}});
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(errorCode(res), -32000);
  EXPECT_TRUE(bodyOf(res).at("id").is_null());
  EXPECT_NE(text(bodyOf(res).at_pointer("/error/message")).find("1999-01-01"), std::string::npos) << res.body;
}

TEST_F(Legacy, InvalidRequests) {
  for (const char* body : {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"id":1,"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"method":5})",
                           R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})",
                           R"({"jsonrpc":"2.0","id":1})"}) {
    auto res = sendJson(body);
    EXPECT_EQ(res.status, 400u) << body;
    EXPECT_EQ(errorCode(res), -32600) << body;
  }
}

TEST_F(Legacy, BodyMustBeJson) {
  http::Request req;
  req.method = "POST";
  req.path = "/mcp";
  req.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  req.bodyKind = http::BodyKind::Form;
  McpEndpoint endpoint(registry_, identity_);
  auto res = runAwaitable(endpoint.handle(req));
  EXPECT_EQ(res.status, 415u);
}

TEST_F(Legacy, ToolCalls) {
  auto call = [&](const char* params) {
    return sendJson(std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)") + params + "}");
  };

  auto res = call(R"({"name":"echo","arguments":{"text":"hi","times":2}})");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(bodyOf(res), json::parse(R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"hihi"}]}})"));

  // Protocol errors for the call itself.
  res = call(R"({"name":"nope"})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(errorCode(res), -32602);
  EXPECT_EQ(text(bodyOf(res).at_pointer("/error/message")), "Unknown tool: nope");
  EXPECT_EQ(errorCode(call(R"({"arguments":{}})")), -32602);

  // Tool errors travel as results the model can read.
  struct ToolError {
    const char* params;
    const char* text;
  };
  const ToolError toolErrors[] = {
      {R"({"name":"echo","arguments":{"text":"hi","times":5}})",
       "Error: Invalid arguments for tool echo: times: must be at most 3"},
      {R"({"name":"echo"})", "Error: Invalid arguments for tool echo: text: required"},
      {R"({"name":"echo","arguments":null})", "Error: Invalid arguments for tool echo: text: required"},
      {R"({"name":"echo","arguments":["hi"]})",
       "Error: Invalid arguments for tool echo: arguments must be an object"},
      {R"({"name":"explode","arguments":{}})", "Error: kaboom"},
  };
  for (const auto& e : toolErrors) {
    SCOPED_TRACE(e.params);
    res = call(e.params);
    EXPECT_EQ(res.status, 200u);
    json::value expected = {{"content", {{{"type", "text"}, {"text", e.text}}}}, {"isError", true}};
    EXPECT_EQ(bodyOf(res).at("result"), expected) << res.body;
  }
}

TEST_F(Legacy, Batches) {
  auto res = sendJson(R"([
    {"jsonrpc":"2.0","id":1,"method":"ping"},
    {"jsonrpc":"2.0","method":"notifications/initialized"},
    5,
    {"jsonrpc":"2.0","id":"b","method":"nope"}
  ])");
  ASSERT_EQ(res.status, 200u);
  const json::value body = bodyOf(res);
  const auto& answers = body.as_array();
  ASSERT_EQ(answers.size(), 3u) << res.body;
  EXPECT_EQ(answers[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_TRUE(answers[1].at("id").is_null());
  EXPECT_EQ(answers[1].at_pointer("/error/code"), -32600);
  EXPECT_EQ(answers[2].at("id"), "b");
  EXPECT_EQ(answers[2].at_pointer("/error/code"), -32601);

  auto quiet = sendJson(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  EXPECT_EQ(quiet.status, 202u);
  EXPECT_EQ(quiet.body, "");

  auto empty = sendJson("[]");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(errorCode(empty), -32600);
}

// ---- 2026-07-28 era -----------------------------------------------------------

class Modern : public Endpoint {
 protected:
  static json::object message(std::string_view method, json::object params = {},
                              json::value version = "2026-07-28") {
    params["_meta"] = json::object{{kVersionKey, std::move(version)}, {kCapsKey, json::object{}}};
    return {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", std::move(params)}};
  }
  static http::Fields headers(std::string_view method, std::optional<std::string> name = std::nullopt,
                              std::string version = "2026-07-28") {
    http::Fields h{{"mcp-protocol-version", version}, {"mcp-method", std::string(method)}};
    if (name) h.emplace_back("mcp-name", *name);
    return h;
  }
  static json::object serverMeta() {
    return {{kInfoKey, json::object{{"name", "test-server"}, {"version", "9.9.9"}}}};
  }
  http::Response callTool(json::object params, std::optional<std::string> nameHeader) {
    return send(message("tools/call", std::move(params)), headers("tools/call", std::move(nameHeader)));
  }
};

TEST_F(Modern, DiscoverShape) {
  auto res = send(message("server/discover"), headers("server/discover"));
  ASSERT_EQ(res.status, 200u) << res.body;
  json::object result{{"resultType", "complete"},
                      {"supportedVersions", json::array{"2026-07-28"}},
                      {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
                      {"instructions", "Be nice."},
                      {"ttlMs", 60000},
                      {"cacheScope", "private"},
                      {"_meta", serverMeta()}};
  EXPECT_EQ(bodyOf(res), (json::object{{"jsonrpc", "2.0"}, {"id", 7}, {"result", result}})) << res.body;
}

TEST_F(Modern, ToolListShape) {
  auto res = send(message("tools/list"), headers("tools/list"));
  ASSERT_EQ(res.status, 200u) << res.body;
  const json::value body = bodyOf(res);
  const auto& result = body.at("result").as_object();
  EXPECT_EQ(result.at("resultType"), "complete");
  EXPECT_EQ(result.at("tools").as_array().size(), 2u);
  EXPECT_EQ(result.at("ttlMs"), 60000);
  EXPECT_EQ(result.at("cacheScope"), "private");
  EXPECT_EQ(result.at("_meta"), serverMeta());
}

TEST_F(Modern, ToolCallResults) {
  auto res = callTool({{"name", "echo"}, {"arguments", {{"text", "yo"}}}}, "echo");
  ASSERT_EQ(res.status, 200u) << res.body;
  json::object expected{{"content", json::array{json::object{{"type", "text"}, {"text", "yo"}}}},
                        {"resultType", "complete"},
                        {"_meta", serverMeta()}};
  EXPECT_EQ(bodyOf(res).at("result"), expected) << res.body;

  res = callTool({{"name", "echo"}, {"arguments", {{"text", 1}}}}, "echo");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(bodyOf(res).at_pointer("/result/isError"), true);
  EXPECT_EQ(bodyOf(res).at_pointer("/result/resultType"), "complete");
  EXPECT_EQ(bodyOf(res).at_pointer("/result/content/0/text"),
            "Error: Invalid arguments for tool echo: text: expected string, received number");

  res = callTool({{"name", "nope"}}, "nope");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(errorCode(res), -32602);
}

TEST_F(Modern, UnknownMethodIs404) {
  auto res = send(message("resources/list"), headers("resources/list"));
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(errorCode(res), -32601);
  EXPECT_EQ(bodyOf(res).at("id"), 7);
}

TEST_F(Modern, EncodedAndPaddedHeadersAreAccepted) {
  // "echo" in the base64 header form, and a version with white space around it.
  http::Fields h{{"mcp-protocol-version", " 2026-07-28 "},
                 {"mcp-method", "=?base64?dG9vbHMvY2FsbA==?="},
                 {"mcp-name", "=?base64?ZWNobw==?="}};
  auto res = send(message("tools/call", {{"name", "echo"}, {"arguments", {{"text", "ok"}}}}), h);
  EXPECT_EQ(res.status, 200u) << res.body;
}

TEST_F(Modern, Notifications) {
  auto note = message("notifications/initialized");
  note.erase("id");
  http::Fields versionOnly{{"mcp-protocol-version", "2026-07-28"}};

  auto res = send(note, versionOnly);  // Mcp-Method may be left out here
  EXPECT_EQ(res.status, 202u) << res.body;
  res = send(note, headers("notifications/initialized"));
  EXPECT_EQ(res.status, 202u) << res.body;
  res = send(note, headers("notifications/cancelled"));
  EXPECT_EQ(res.status, 400u) << res.body;
  EXPECT_EQ(errorCode(res), -32020);
}

struct MismatchCase {
  const char* name;
  const char* method;
  http::Fields headers;
  const char* header;  // as reported in data.mismatch
  const char* body;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class HeaderMismatch : public Modern, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(HeaderMismatch, Refused) {
  const auto& c = GetParam();
  json::object params;
  if (std::string_view(c.method) == "tools/call") params = {{"name", "echo"}, {"arguments", {{"text", "x"}}}};
  auto res = send(message(c.method, params), c.headers);
  EXPECT_EQ(res.status, 400u);
  auto body = bodyOf(res);
  EXPECT_EQ(body.at("id"), 7);
  EXPECT_EQ(body.at_pointer("/error/code"), -32020) << res.body;
  json::value mismatch = {{"header", c.header}, {"body", c.body}};
  EXPECT_EQ(body.at_pointer("/error/data/mismatch"), mismatch) << res.body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderMismatch,
    ::testing::Values(
        MismatchCase{"VersionMissing", "tools/list", {{"mcp-method", "tools/list"}}, "(missing)", "2026-07-28"},
        MismatchCase{"VersionDiffers", "tools/list",
                     {{"mcp-protocol-version", "2025-06-18"}, {"mcp-method", "tools/list"}}, "2025-06-18",
                     "2026-07-28"},
        MismatchCase{"MethodMissing", "tools/list", {{"mcp-protocol-version", "2026-07-28"}}, "(missing)",
                     "tools/list"},
        MismatchCase{"MethodDiffers", "tools/list",
                     {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}}, "tools/call",
                     "tools/list"},
        MismatchCase{"MethodCase", "tools/list",
                     {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "Tools/List"}}, "Tools/List",
                     "tools/list"},
        MismatchCase{"NameMissing", "tools/call",
                     {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}}, "(missing)", "echo"},
        MismatchCase{"NameDiffers", "tools/call",
                     {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "explode"}},
                     "explode", "echo"},
        // A malformed encoded value never matches; it is reported as sent.
        MismatchCase{"NameBadEncoding", "tools/call",
                     {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "=?base64?*?="}},
                     "=?base64?*?=", "echo"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modern, VersionHeaderWithoutMeta) {
  http::Fields h{{"mcp-protocol-version", "2026-07-28"}};
  auto res = sendJson(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", h);
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(errorCode(res), -32602);

  res = sendJson(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", h);
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(errorCode(res), -32020);
}

TEST_F(Modern, UnsupportedVersion) {
  const json::value supported = json::parse(R"(["2026-07-28","2024-11-05","2025-03-26","2025-06-18","2025-11-25"])");
  for (const char* version : {"2099-01-01", "2025-06-18"}) {
    SCOPED_TRACE(version);
    auto res = send(message("tools/list", {}, version), headers("tools/list", std::nullopt, version));
    EXPECT_EQ(res.status, 400u);
    auto body = bodyOf(res);
    EXPECT_EQ(body.at_pointer("/error/code"), -32022) << res.body;
    EXPECT_EQ(body.at_pointer("/error/data/supported"), supported) << res.body;
    EXPECT_EQ(body.at_pointer("/error/data/requested"), version) << res.body;
  }
}

TEST_F(Modern, MalformedMeta) {
  auto res = send(message("tools/list", {}, 20260728), headers("tools/list"));
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(errorCode(res), -32602);

  auto noCaps = message("tools/list");
  noCaps["params"].as_object()["_meta"].as_object().erase(kCapsKey);
  res = send(noCaps, headers("tools/list"));
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(errorCode(res), -32602);
}

TEST_F(Modern, NoBatches) {
  json::array batch{message("tools/list")};
  auto res = send(batch, headers("tools/list"));
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(errorCode(res), -32600);
}

// ---- decodeHeaderValue --------------------------------------------------------

TEST(DecodeHeaderValue, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"tools/list", "tools/list"},
      {"", ""},
      {"=?base64?dG9vbHMvbGlzdA==?=", "tools/list"},
      {"=?base64?dG9vbHMvbGlzdA?=", "tools/list"},  // padding may be left out
      {"=?base64?w6k=?=", "\xC3\xA9"},
      {"=?base64?fn5+?=", "~~~"},  // standard and URL alphabets both read
      {"=?base64?fn5-?=", "~~~"},
      {"=?base64?Pz8/?=", "???"},
      {"=?base64?Pz8_?=", "???"},
      {"=?base64?" "?=", ""},  // split so the compiler sees no trigraph
      {"=?base64?abc", "=?base64?abc"},  // not the encoded form: as it is
      {"=?base64?d G8=?=", std::nullopt},
      {"=?base64?*?=", std::nullopt},
      {"=?base64?/w==?=", std::nullopt},  // decodes to a lone 0xFF byte
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(decodeHeaderValue(value), expected) << value;
  }
}

}  // namespace
}  // namespace brisk::mcp
