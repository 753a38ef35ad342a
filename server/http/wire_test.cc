#include "http/wire.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <sstream>
#include <string>

namespace brisk::http {
namespace {

namespace bhttp = boost::beast::http;

// What the general-purpose serializer writes for the same answer: the bytes
// clients and the suites have always received.
std::string reference(Response res, unsigned version, bool keepAlive, bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  out.set(bhttp::field::server, "brisklet");
  for (auto& [k, v] : res.headers) out.set(k, v);
  std::size_t length = res.body.size();
  if (!head) out.body() = res.body;
  out.keep_alive(keepAlive);
  out.content_length(length);
  std::ostringstream s;
  s << out;
  return s.str();
}

struct WireCase {
  const char* name;
  Response res;
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireResponse : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireResponse, MatchesTheGeneralSerializer) {
  const auto& c = GetParam();
  EXPECT_EQ(wireResponse(Response(c.res), c.version, c.keepAlive, c.head),
            reference(c.res, c.version, c.keepAlive, c.head));
}

Response withHeaders(unsigned status, Fields headers, std::string body) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireResponse,
    ::testing::Values(
        WireCase{"JsonKeptAlive", Response::jsonText(200, R"({"jsonrpc":"2.0","id":1,"result":{}})")},
        WireCase{"ClosingOnHttp11", Response::rpcError(401, -32001, "Unauthorized"), 11, false},
        WireCase{"KeptAliveOnHttp10", Response::jsonText(200, "{}"), 10, true},
        WireCase{"ClosingOnHttp10", Response::jsonText(200, "{}"), 10, false},
        WireCase{"HeadKeepsTheLength", Response::jsonText(200, R"({"a":1})"), 11, true, true},
        WireCase{"EmptyBody", Response::empty(204)},
        WireCase{"RepeatedNameKeepsTheLast",
                 withHeaders(302, {{"Location", "/a"}, {"Cache-Control", "no-store"}, {"location", "/b"}}, "")},
        WireCase{"ValuesLoseBlanks", withHeaders(200, {{"X-Pad", " \tv \t"}, {"X-Empty", ""}}, "x")},
        WireCase{"UncommonStatus", withHeaders(429, {{"Retry-After", "5"}}, "slow down")},
        WireCase{"BinaryBody", withHeaders(200, {{"Content-Type", "application/octet-stream"}},
                                           std::string("\0\r\n\xff", 4))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireResponse, TheServerOwnsItsFraming) {
  auto wire = wireResponse(withHeaders(200, {{"Content-Length", "999"}, {"connection", "upgrade"}, {"Server", "x"}}, "ok"),
                           11, true, false);
  EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nServer: brisklet\r\nContent-Length: 2\r\n\r\nok");
}

}  // namespace
}  // namespace brisk::http
