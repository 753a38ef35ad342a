// Helpers shared by the unit tests; not part of the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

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

}  // namespace brisk::testing
