// Helpers shared by the unit tests; not part of the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisk::testing {

// Runs one coroutine to completion on a fresh io_context and returns its
// value; an exception it throws is rethrown here.
template <typename T>
T runAwaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  if (!result) throw std::logic_error("coroutine did not finish");
  return std::move(*result);
}

// A case's text as it names a test: quoted, with every byte outside
// printable ASCII as \xNN, so that test names and logs stay plain text and
// read the same in every run (a case printed as raw bytes would show its
// pointers).
inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace brisk::testing
