// The gate's one outbound client: a GET over HTTPS on the server's own event
// loop, for client metadata documents. Every step is bounded: public
// addresses only (checked on the connected socket too), port 443, TLS
// verified against the system's trust store with the host name checked, one
// deadline for the whole exchange, a small body, no redirects followed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/address_rules.h"

namespace brisk::oauth {

struct FetchSettings {
  FetchPolicy policy;
  std::chrono::milliseconds timeout{5'000};  // resolve, connect, handshake, request and body together
  std::size_t maxBodyBytes = 5 * 1024;
  std::size_t maxHeaderBytes = 8 * 1024;
  std::string extraCaFile;  // a PEM file trusted besides the system's store (tests)
};

struct FetchResult {
  std::optional<std::string> error;  // why the fetch failed; nothing on an answer
  unsigned status = 0;
  std::string body;
  std::string cacheControl;
  std::string expires;
  std::string date;
  std::string age;
};

class HttpsFetcher {
 public:
  // Runs on the executor of the coroutine that awaits get(); not thread-safe.
  explicit HttpsFetcher(FetchSettings settings);
  ~HttpsFetcher();

  // Fetches an https URL. A redirect, like any status but 200, is returned
  // as it came (the caller refuses it); a failure sets `error`.
  boost::asio::awaitable<FetchResult> get(std::string url);

 private:
  struct Tls;
  Tls& tls();  // made on first use

  FetchSettings settings_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace brisk::oauth
