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

namespace brisk::http {
namespace {

// What a route reads is decided from the header: the guard runs there once
// (dispatch does not run it again), and a route reads no body unless it
// says how much.
TEST(RouterAdmission, DecidedFromTheHeader) {
  Router router;
  int guardRuns = 0;
  RouteOptions guarded;
  guarded.bodyLimit = 1000;
  guarded.json = true;
  guarded.guard = [&guardRuns](Request& req) -> std::optional<Response> {
    ++guardRuns;
    if (req.header("authorization") != "ok") return Response::empty(401);
    return std::nullopt;
  };
  RouteOptions forms;
  forms.bodyLimit = 64;
  forms.form = true;
  router.add("POST", "/mcp", named("mcp"), guarded);
  router.add("POST", "/form", named("form"), forms);
  router.add("GET", "/health", named("health"));

  const struct {
    const char* method;
    const char* path;
    const char* auth;
    std::size_t bodyLimit;
    bool json, form, signedIn;
    unsigned refusal;  // 0: none
  } cases[] = {
      {"POST", "/mcp", "ok", 1000, true, false, true, 0},
      {"POST", "/mcp", "no", 0, false, false, false, 401},
      {"POST", "/form", "", 64, false, true, false, 0},
      {"GET", "/health", "", 0, false, false, false, 0},
      {"POST", "/health", "", 0, false, false, false, 0},  // no such route: 404 later, no body read
      {"OPTIONS", "/mcp", "", 0, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.auth);
    Request req;
    req.method = c.method;
    req.path = req.target = c.path;
    if (*c.auth) req.headers.emplace_back("authorization", c.auth);
    Admission a = router.admit(req);
    EXPECT_EQ(a.bodyLimit, c.bodyLimit);
    EXPECT_EQ(a.json, c.json);
    EXPECT_EQ(a.form, c.form);
    EXPECT_EQ(a.signedIn, c.signedIn);
    EXPECT_EQ(a.refusal ? a.refusal->status : 0u, c.refusal);
  }

  guardRuns = 0;
  Request req;
  req.method = "POST";
  req.path = req.target = "/mcp";
  req.headers.emplace_back("authorization", "ok");
  router.admit(req);
  EXPECT_EQ(runAwaitable(router.dispatch(req)).body, "mcp");
  EXPECT_EQ(guardRuns, 1);
  Request fresh;  // not admitted: dispatch runs the guard itself
  fresh.method = "POST";
  fresh.path = fresh.target = "/mcp";
  EXPECT_EQ(runAwaitable(router.dispatch(fresh)).status, 401u);
  EXPECT_EQ(guardRuns, 2);
}

}  // namespace
}  // namespace brisk::http
