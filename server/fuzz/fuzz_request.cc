// Feeds raw bytes through the whole request path: HTTP parsing, body
// parsing, routing, the bearer guard and the MCP endpoint.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app.h"
#include "http/server.h"

namespace {

struct Harness {
  boost::asio::io_context io{1};
  brisk::App app;
  static brisk::Config config() {
    brisk::Config c;
    // The corpus carries this value as its bearer, so inputs reach the tools.
    c.token = "fuzz-passphrase-0123456789";
    c.root = c.realRoot = "/nonexistent-fuzz-root";
    c.maxOutput = 2000;
    return c;
  }
  Harness() : app(io, config()) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  brisk::http::serveRaw(harness->io, harness->app.router(),
                        std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
