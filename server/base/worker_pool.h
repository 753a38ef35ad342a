// A small pool of threads for work that would hold the I/O thread too long
// (searching a tree, expanding a large glob). The awaiting coroutine
// resumes on its own executor once the work is done. The threads start with
// the first piece of work, so a server that never searches never has them.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace brisk {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : threads_(threads) {}
  ~WorkerPool() {
    if (!pool_) return;
    pool_->stop();
    pool_->join();
  }

  // Runs fn on a worker and hands its result (or its exception) back on the
  // caller's executor: `co_await pool.run(fn)`. Written as a plain async
  // operation rather than a coroutine, so no coroutine frame owns fn.
  template <typename Fn>
  auto run(Fn fn) {
    using R = std::invoke_result_t<Fn>;
    static_assert(std::is_default_constructible_v<R>, "the result must be default-constructible");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [this](auto handler, Fn work) {
          std::call_once(started_, [this] { pool_.emplace(threads_); });
          boost::asio::post(*pool_, [handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            R result{};
            try {
              result = work();
            } catch (...) {
              error = std::current_exception();
            }
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          });
        },
        boost::asio::use_awaitable, std::move(fn));
  }

 private:
  std::size_t threads_;
  std::once_flag started_;
  std::optional<boost::asio::thread_pool> pool_;
};

}  // namespace brisk
