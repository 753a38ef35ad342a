// A response as the bytes that go on the wire: the status line, the Server
// header, the route's headers, the connection and length headers, then the
// body, all in one buffer so that one send carries the whole answer.
#pragma once

#include <string>

#include "http/message.h"

namespace brisk::http {

// version is the request's (10 or 11); keepAlive whether the connection
// stays open afterwards; head leaves the body out but keeps its length.
// Server, Connection and Content-Length are the server's own; of a header
// the route sets twice, the last value is sent, in the place of the last.
// Values lose surrounding blanks.
std::string wireResponse(Response&& res, unsigned version, bool keepAlive, bool head);

}  // namespace brisk::http
