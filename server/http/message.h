// The request and response as the routes see them, free of the wire library.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisk::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class BodyKind { None, Json, Form };

struct Request {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  Fields headers;      // names lower-cased, in arrival order
  std::string body;    // raw bytes
  std::string scheme = "http";  // of the connection
  std::string localHost;        // address and port the connection came in on
  // Starts watching the connection and returns a flag that turns true once
  // the client has closed it while the request is being answered; empty
  // when the request has no connection to watch.
  std::function<std::shared_ptr<const std::atomic<bool>>()> watchClient;
  // Who the bearer guard let through, as the log names them (set by the
  // guard; empty before it ran).
  std::string caller;
  // The client id behind an access token (empty for the passphrase).
  std::string clientId;
  // Set once the route's guard has run on the header (see Router::admit).
  bool admitted = false;

  BodyKind bodyKind = BodyKind::None;
  boost::json::value json;  // when bodyKind is Json
  Fields form;              // when bodyKind is Form, in arrival order

  // First value of a header, matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Fields headers;
  std::string body;

  static Response json(unsigned status, const boost::json::value& body);
  // A body that is already serialized JSON.
  static Response jsonText(unsigned status, std::string body);
  static Response empty(unsigned status);
  // The JSON-RPC error envelope with id null.
  static Response rpcError(unsigned status, int code, std::string_view message);
};

}  // namespace brisk::http
