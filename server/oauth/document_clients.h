// Clients known by their metadata documents: before the authorization and
// token endpoints look a client up, a client_id that is a document URL is
// fetched (or taken from the cache), checked, and entered among the
// registered clients; a document that cannot be had answers the request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "http/message.h"
#include "oauth/client_metadata.h"
#include "oauth/gate.h"
#include "oauth/https_fetch.h"

namespace brisk::oauth {

// At most this many documents are fetched at once; more callers are refused
// rather than queued, so the gate cannot be made to hold many sockets open.
constexpr int MAX_CONCURRENT_FETCHES = 8;

class DocumentClients {
 public:
  explicit DocumentClients(FetchSettings settings);

  // The client record for a document URL, from the cache or a fresh fetch;
  // or why it cannot be had. A success also enters it into the gate state,
  // a failure drops it; `changes` records either.
  boost::asio::awaitable<std::variant<ClientRecord, std::string>> resolve(Gate& gate, std::string url,
                                                                          ChangeSet& changes);

  MetadataCache& cache() { return cache_; }

 private:
  HttpsFetcher fetcher_;
  MetadataCache cache_;
  int inFlight_ = 0;
};

// Before GET and POST /oauth/authorize: a refusal to answer with, or nothing.
boost::asio::awaitable<std::optional<http::Response>> admitAuthorizeClient(Gate& gate, const http::Request& req,
                                                                          ChangeSet& changes);

// Before POST /oauth/token: a code grant for a live code whose client is a
// metadata document needs that document still to be good.
boost::asio::awaitable<std::optional<http::Response>> admitTokenClient(Gate& gate, const http::Request& req,
                                                                      ChangeSet& changes);

}  // namespace brisk::oauth
