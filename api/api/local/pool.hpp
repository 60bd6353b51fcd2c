#pragma once
// The local apps' way onto the blocking pool: a job that gives
// Result<T, std::string> is awaited, and a job that ended without its
// result (it threw, or the awaiter was cancelled) gives that failure's text.

#include <string>
#include <type_traits>

#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::local {

template <class F, class R = std::invoke_result_t<F&>>
velmo_core::runtime::Task<R> on_pool(F job) {
  // The job and what it holds (a store it opened) go before its result is
  // handed back: an operation that returns has closed its stores, so the
  // next opening of the file doesn't meet their last checkpoint.
  auto once = [job = std::move(job)]() mutable {
    F f = std::move(job);
    return f();
  };
  auto done = co_await velmo_core::runtime::blocking(std::move(once));
  if (!done) co_return velmo_core::err(std::move(done).error().text);
  co_return std::move(*done);
}

}  // namespace api::local
