#include "app.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cctype>
#include <map>
#include <string>

#include "http/body.h"
#include "http/server.h"

namespace brisk {
namespace {

namespace json = boost::json;

constexpr const char* kPass = "correct-horse-battery-staple";

struct Wire {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
  json::value json() const { return json::parse(body); }
};

Wire parseWire(const std::string& raw) {
  Wire w;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return w;
  w.status = static_cast<unsigned>(std::stoul(raw.substr(raw.find(' ') + 1, 3)));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    std::size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    w.headers[name] = v == std::string::npos ? "" : line.substr(v);
    at = eol + 2;
  }
  w.body = raw.substr(end + 4);
  return w;
}

class AppTest : public ::testing::Test {
 protected:
  static Config config() {
    Config c;
    c.port = 0;
    c.token = kPass;
    c.root = c.realRoot = "/srv/work";
    return c;
  }

  Wire serve(const std::string& method, const std::string& target, std::string body = "",
             std::vector<std::string> headers = {}) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: a.test\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return parseWire(http::serveRaw(io_, app_.router(), raw));
  }

  Wire mcp(const std::string& body, std::vector<std::string> headers = {}, const std::string& target = "/mcp") {
    headers.push_back("Content-Type: application/json");
    return serve("POST", target, body, std::move(headers));
  }

  static std::string bearer() { return std::string("Authorization: Bearer ") + kPass; }

  // The same io_context drives the app (its gate's sweep timer) and the requests.
  boost::asio::io_context io_;
  App app_{io_, config()};
};

TEST_F(AppTest, HealthIsExact) {
  for (const char* target : {"/health", "/HEALTH", "/health/", "/health?probe=1"}) {
    SCOPED_TRACE(target);
    auto res = serve("GET", target);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"status":"ok"})");
    EXPECT_EQ(res.header("content-type"), "application/json");
  }
  auto head = serve("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "15");
}

TEST_F(AppTest, ErrorEnvelopes) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* message;  // nullptr: checked by prefix below
  };
  const Case cases[] = {
      {"GET", "/mcp", 405, "Method not allowed. Use POST."},
      {"DELETE", "/mcp/", 405, "Method not allowed. Use POST."},
      {"GET", "/mcp/old-token", 410, nullptr},
      {"POST", "/MCP/old-token", 410, nullptr},
      {"GET", "/nope", 404, "Not found"},
      {"PUT", "/health", 404, "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    auto body = res.json();
    EXPECT_EQ(body.at("jsonrpc"), "2.0");
    EXPECT_TRUE(body.at("id").is_null());
    EXPECT_EQ(body.at_pointer("/error/code"), -32000);
    std::string message(body.at_pointer("/error/message").as_string());
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_EQ(message.rfind("The /mcp/<token> URL was removed.", 0), 0u) << message;
    }
    EXPECT_EQ(body.as_object().size(), 3u) << res.body;
  }
}

TEST_F(AppTest, McpNeedsAuthentication) {
  auto res = mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(res.status, 401u);
  EXPECT_EQ(res.header("www-authenticate"),
            R"(Bearer resource_metadata="http://a.test/.well-known/oauth-protected-resource", scope="mcp")");
  EXPECT_EQ(res.json().at_pointer("/error/code"), -32001);

  auto wrong = mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {"Authorization: Bearer not-the-passphrase"});
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_NE(wrong.header("www-authenticate").find(R"(error="invalid_token")"), std::string::npos);
}

// The bearer is checked on the header: without it the body is never read,
// so a malformed one is a 401 like any other; with it, a 400 parse error.
TEST_F(AppTest, MalformedJsonIs400OnlyOnceSignedIn) {
  for (const char* body : {R"({"jsonrpc":)", "42"}) {
    auto anonymous = mcp(body);
    EXPECT_EQ(anonymous.status, 401u) << body;
    EXPECT_EQ(anonymous.json().at_pointer("/error/code"), -32001) << body;
    auto res = mcp(body, {bearer()});
    EXPECT_EQ(res.status, 400u) << body;
    EXPECT_EQ(res.json().at_pointer("/error/code"), -32700) << body;
  }
}

TEST_F(AppTest, AuthenticatedToolListKeepsRegistrationOrder) {
  for (const char* target : {"/mcp", "/MCP/"}) {
    SCOPED_TRACE(target);
    auto res = mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", {bearer()}, target);
    ASSERT_EQ(res.status, 200u) << res.body;
    // Other tools come and go; these keep their order relative to each other.
    std::vector<std::string> known;
    const json::value body = res.json();
    for (const auto& t : body.at_pointer("/result/tools").as_array()) {
      std::string name(t.at("name").as_string());
      if (name == "todo_write" || name == "todo_read" || name == "system_info") known.push_back(name);
    }
    EXPECT_EQ(known, (std::vector<std::string>{"todo_write", "todo_read", "system_info"}));
  }
}

TEST_F(AppTest, TaskListOutlivesTheRequest) {
  auto write = mcp(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"todo_write","arguments":
                     {"todos":[{"content":"ship it","status":"in_progress"}]}}})",
                   {bearer()});
  ASSERT_EQ(write.status, 200u) << write.body;
  auto read = mcp(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"todo_read"}})", {bearer()});
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.json().at_pointer("/result/content/0/text"), "[~] ship it");
}

TEST_F(AppTest, WrongMediaTypeWithAuth) {
  auto res = serve("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                   {bearer(), "Content-Type: text/plain"});
  EXPECT_EQ(res.status, 415u);
}

TEST_F(AppTest, BodyLimit) {
  std::string atLimit(http::kMaxBodyBytes, 'x');
  auto fits = serve("POST", "/mcp", atLimit, {"Content-Type: text/plain"});
  EXPECT_EQ(fits.status, 401u);  // read whole, then refused for want of credentials

  auto over = serve("POST", "/mcp", atLimit + "x", {"Content-Type: text/plain", bearer()});
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.json().at_pointer("/error/code"), -32000);
}

TEST_F(AppTest, Options) {
  auto res = serve("OPTIONS", "/mcp");
  EXPECT_EQ(res.status, 204u);
  EXPECT_EQ(res.header("allow"), "POST, GET, DELETE");
  EXPECT_EQ(serve("OPTIONS", "/nope").status, 404u);
}

}  // namespace
}  // namespace brisk
