#pragma once
// One job of a route on the blocking pool, for the routes that build their
// request context there too (the context reads the store): a job that ends
// without a result is internal with the runtime's description of it.

#include <type_traits>
#include <utility>

#include "api/http/request.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/error.hpp"

namespace api::data {

template <class F, class O = std::invoke_result_t<F&>>
http::Task<O> on_pool(F job) {
  // g++ 12 mishandles temporaries inside a co_await expression: the task is
  // made in a named variable first.
  auto running = velmo_core::runtime::blocking(std::move(job));
  auto done = co_await std::move(running);
  if (!done) {
    co_return O(velmo_core::err(velmo_core::store::Error::internal(std::move(done.error().text))));
  }
  co_return std::move(*done);
}

}  // namespace api::data
