#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace brisk::http {
namespace {

using brisk::testing::runAwaitable;

// Each route answers with its own name, so a test sees which one ran.
Handler named(std::string name) {
  return [name](Request&) -> boost::asio::awaitable<Response> {
    Response res = Response::empty(200);
    res.body = name;
    co_return res;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.add("GET", "/health", named("health"));
    router_.add("POST", "/mcp", named("post-mcp"));
    router_.add("", "/mcp/:token", named("mcp-token"));
    router_.add("GET", "/mcp", named("get-mcp"));
    router_.add("POST", "/mcp", named("shadowed"));
  }
  Response dispatch(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.path = req.target = std::move(path);
    return runAwaitable(router_.dispatch(req));
  }
  std::string allowOf(const Response& res) {
    for (const auto& [k, v] : res.headers)
      if (k == "Allow") return v;
    return "(none)";
  }
  Router router_;
};

TEST_F(RouterTest, MatchTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* route;  // nullptr: 404
  };
  const Case cases[] = {
      {"GET", "/health", "health"},
      {"GET", "/HEALTH", "health"},
      {"GET", "/health/", "health"},
      {"GET", "/health//", nullptr},  // only one trailing slash
      {"GET", "/healthz", nullptr},
      {"GET", "/", nullptr},
      {"HEAD", "/health", "health"},  // GET routes serve HEAD
      {"POST", "/health", nullptr},
      {"POST", "/mcp", "post-mcp"},  // first match wins
      {"GET", "/mcp", "get-mcp"},
      {"DELETE", "/mcp/abc", "mcp-token"},  // empty method: any
      {"GET", "/MCP/AbC/", "mcp-token"},
      {"GET", "/mcp/", "get-mcp"},  // no segment: the plain route
      {"GET", "/mcp/a/b", nullptr},
      {"GET", "/mcpx/a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = dispatch(c.method, c.path);
    if (c.route) {
      EXPECT_EQ(res.status, 200u);
      EXPECT_EQ(res.body, c.route);
    } else {
      EXPECT_EQ(res.status, 404u);
    }
  }
}

TEST_F(RouterTest, OptionsListsMethodsOfKnownPaths) {
  auto mcp = dispatch("OPTIONS", "/mcp");
  EXPECT_EQ(mcp.status, 204u);
  EXPECT_EQ(allowOf(mcp), "POST, GET");  // the repeated POST route listed once

  auto health = dispatch("OPTIONS", "/Health/");
  EXPECT_EQ(health.status, 204u);
  EXPECT_EQ(allowOf(health), "GET");

  EXPECT_EQ(dispatch("OPTIONS", "/nowhere").status, 404u);
}

}  // namespace
}  // namespace brisk::http
