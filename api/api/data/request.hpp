#pragma once
// The spine every data, exchange and administration route shares: who calls
// (a test user the developer names, else the sign-in cookie), under which
// policy and against which model; other sites' pages refused; the store work
// run on the blocking pool, its permission and database failures written to
// the run log.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/app.hpp"
#include "api/http/headers.hpp"
#include "api/http/json.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/policy.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::data {

// The value of "x-velmo-as": the user the developer acts as.
struct TestUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  // None: the roles assigned to `id` in the app.
  std::optional<std::vector<std::string>> roles;
};

// Whether the request comes from a page of another site.
bool cross_site(const http::Headers& headers);

// The record a write's body holds: invalid-argument with the extractor's
// text, or "the body must be a JSON object: the record's fields".
velmo_core::store::Outcome<velmo_core::json::Value> record(
    velmo_core::Result<velmo_core::json::Value, http::Rejection> body);

class Request {
 public:
  velmo_core::store::Caller caller;
  std::shared_ptr<AppState> state;
  std::shared_ptr<velmo_core::store::Store> store;
  std::shared_ptr<const velmo_core::model::Model> model;
  std::shared_ptr<const velmo_core::store::Policy> policy;
  velmo_core::store::Via via = velmo_core::store::Via::api;

  // The cross-site rule, then `from_any_site`.
  static http::Task<velmo_core::store::Outcome<Request>> create(std::shared_ptr<AppState> state,
                                                                const http::Headers& headers);
  // The same, on the calling thread, which may wait on the store.
  static velmo_core::store::Outcome<Request> create_now(std::shared_ptr<AppState> state,
                                                        const http::Headers& headers);
  // The context without the cross-site rule (the admin token's way in).
  static http::Task<velmo_core::store::Outcome<Request>> from_any_site(
      std::shared_ptr<AppState> state, const http::Headers& headers);
  // The same, on the calling thread, which may wait on the store.
  static velmo_core::store::Outcome<Request> from_any_site_now(std::shared_ptr<AppState> state,
                                                               const http::Headers& headers);

  // Runs `work(store, actor)` on the blocking pool. A permission failure is
  // logged as a warning, an unavailable or internal one as a database error;
  // a job that ends without a result is internal with the runtime's text.
  template <class F, class O = std::invoke_result_t<F&, velmo_core::store::Store&,
                                                    const velmo_core::store::Actor&>>
  http::Task<O> run(F work) &&;
  // The same, on the calling thread, which may wait on the store (a route
  // that makes its context there too hands the pool one job, not two).
  template <class F, class O = std::invoke_result_t<F&, velmo_core::store::Store&,
                                                    const velmo_core::store::Actor&>>
  O run_now(F work) &&;

 private:
  void log_failure(const velmo_core::store::Error& error) const;
};

template <class F, class O>
O Request::run_now(F work) && {
  velmo_core::store::Actor actor{*model, *policy, caller, state->triggers, via};
  O out = work(*store, actor);
  if (!out) log_failure(out.error());
  return out;
}

template <class F, class O>
http::Task<O> Request::run(F work) && {
  auto job = [self = std::move(*this), work = std::move(work)]() mutable -> O {
    return std::move(self).run_now(std::move(work));
  };
  auto done = co_await velmo_core::runtime::blocking(std::move(job));
  if (!done) {
    co_return O(velmo_core::err(velmo_core::store::Error::internal(std::move(done.error().text))));
  }
  co_return std::move(*done);
}

}  // namespace api::data

template <>
struct velmo_core::json::Read<api::data::TestUser> {
  static void read(Reader& r, api::data::TestUser& out) {
    r.record("TestUser", Unknown::refuse, required("id", out.id), defaulted("email", out.email),
             defaulted("name", out.name), defaulted("roles", out.roles));
  }
};
