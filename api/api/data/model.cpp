#include "api/data/model.hpp"

#include <string>
#include <utility>
#include <variant>

#include "api/data/failure.hpp"
#include "api/data/pool.hpp"
#include "api/data/request.hpp"
#include "api/http/json.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/problem.hpp"
#include "velmo_core/store/marks.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/store.hpp"

namespace api::data {

namespace vc = velmo_core;
using vc::json::Value;
using vc::store::Error;

namespace {

// The two answers that carry problems: the failure's two keys, then the list.
http::Response with_problems(unsigned status, std::string_view message, vc::store::Code code,
                             const std::vector<vc::model::Problem>& problems) {
  Value body = Value::object();
  body["error"] = std::string(message);
  body["code"] = std::string(vc::store::code_name(code));
  body["problems"] = vc::model::to_json(problems);
  return http::Response::json(status, vc::json::dump(body));
}

// What a save did: saved with the database's disagreements, or the new
// definition's problems.
struct Saved {
  std::vector<vc::model::Problem> database;
  std::vector<vc::model::Problem> invalid;
};

}  // namespace

http::Task<http::Response> model(std::shared_ptr<AppState> state, http::Request& request) {
  if (cross_site(request.headers)) {
    co_return failure(Error::denied("other sites' pages can't read this app"));
  }
  // The cache may read the definition from the store.
  auto job = [state = std::move(state)]() -> vc::store::Outcome<ModelCache::Value> {
    return state->models.current();
  };
  auto running = on_pool(std::move(job));
  auto current = co_await std::move(running);
  if (!current) co_return failure(std::move(current.error()));
  if (const auto* problems = std::get_if<std::shared_ptr<const ModelCache::Problems>>(&*current)) {
    co_return with_problems(412, "the app's model (app.json) is not valid",
                            vc::store::Code::failed_precondition, **problems);
  }
  const auto& m = std::get<std::shared_ptr<const vc::model::Model>>(*current);
  co_return http::Response::json(200, vc::json::dump(m->document));
}

http::Task<http::Response> save_model(std::shared_ptr<AppState> state, http::Request& request) {
  if (cross_site(request.headers)) {
    co_return failure(Error::denied("other sites' pages can't change this app"));
  }
  // A developer acting as a test user sees the app as that user does, and
  // such a user never changes the model.
  if (!state->policy || !state->policy->developer() || request.headers.has("x-velmo-as")) {
    co_return failure(Error::denied(
        "only the app's developer changes its model, on their own server: a version comes from "
        "Velmo Studio"));
  }
  auto reading = http::json<Value>(request);
  auto body = co_await std::move(reading);
  if (!body) co_return failure(Error::invalid(body.error().body_text()));
  auto job = [state = std::move(state),
              document = std::move(*body)]() mutable -> vc::store::Outcome<Saved> {
    auto valid = vc::loader::validate(document);
    if (!valid) return Saved{{}, std::move(valid.error())};
    // The body as the developer wrote it, not as the format step upgraded it.
    std::string text = document.dump(2, ' ', false, Value::error_handler_t::replace) + "\n";
    // The columns the marks guard, those of the model saved before and of
    // this one: a mark set and its field taken away again before an agent's
    // next change still guards the values the field left.
    if (auto before = state->store->definition_file("app.json"); before && *before) {
      if (auto stored = vc::json::parse(**before)) {
        VELMO_CHECK(vc::store::marks::remember_marked(*state->store, *stored));
      }
    }
    VELMO_CHECK(state->store->set_definition_file("app.json", text));
    VELMO_CHECK(vc::store::marks::remember_marked(*state->store, document));
    auto schema = state->store->schema();
    return Saved{vc::store::schema::check_model(valid->data.tables, *schema), {}};
  };
  auto running = on_pool(std::move(job));
  auto saved = co_await std::move(running);
  if (!saved) co_return failure(std::move(saved.error()));
  if (!saved->invalid.empty()) {
    co_return with_problems(400, "the model is not valid: it isn't saved",
                            vc::store::Code::invalid_argument, saved->invalid);
  }
  Value answer = Value::object();
  answer["saved"] = true;
  answer["database"] = vc::model::to_json(saved->database);
  co_return http::Response::json(200, vc::json::dump(answer));
}

http::Task<http::Response> ask_studio(std::shared_ptr<AppState> state, http::Request& request) {
  if (cross_site(request.headers)) {
    co_return failure(Error::denied("other sites' pages can't ask Velmo Studio"));
  }
  if (!state->editing || !state->editing->requests || !state->editing->key || !state->policy ||
      !state->policy->developer()) {
    co_return failure(Error::denied("only Velmo Studio carries out its commands"));
  }
  const std::string_view sent = request.headers.first("x-velmo-studio").value_or("");
  // The key's bytes must not be guessable from how long a refusal takes.
  if (!vc::identity::same(sent, *state->editing->key)) {
    co_return failure(Error::denied("only the app's window in Velmo Studio asks it"));
  }
  auto reading = http::json<Value>(request);
  auto body = co_await std::move(reading);
  if (!body) co_return failure(Error::invalid(body.error().body_text()));
  if (!body->is_object() || !body->contains("command") || !(*body)["command"].is_string()) {
    co_return failure(Error::invalid("a command, as {\"command\": …}"));
  }
  auto asking = state->editing->requests(std::move(*body));
  auto answered = co_await std::move(asking);
  if (!answered) {
    co_return failure(Error(vc::store::Code::failed_precondition, std::move(answered.error())));
  }
  co_return http::Response::json(200, vc::json::dump(*answered));
}

}  // namespace api::data
