// Where a request's body ends must be read the same way by every hop in
// front of the server: a request whose framing two readers could take
// differently is refused and its connection closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::http {

// `transferEncodings`: the values of every Transfer-Encoding field, in
// order; `hasContentLength`: whether a Content-Length field is present.
// Returns why the framing is refused, or nothing when it is sound: no
// Transfer-Encoding at all, or exactly the one coding `chunked` with no
// Content-Length beside it. The server decodes no other coding, and a
// chunked coding that is not last (or that appears twice) leaves the end of
// the body to whoever reads it.
std::optional<std::string> framingProblem(const std::vector<std::string_view>& transferEncodings,
                                          bool hasContentLength);

// Whether the start of a request header (`bytes`, as much of it as has
// arrived, maybe more) holds more than `maxFields` field lines before its
// blank line. Checked before the header is parsed: each field costs the
// parser an allocation, and a 16 KiB header of empty fields has thousands.
bool tooManyHeaderFields(std::string_view bytes, std::size_t maxFields);

}  // namespace brisk::http
