/*
 * Answers the two POST routes that start a script. Both handlers are coroutines that check the
 * request in steps, build an `event` object, hand it to `App` and turn the `Run` that comes back
 * into JSON through `ran`. A step that fails ends the request with its own answer before the
 * script starts. A run that started but failed becomes a 500 carrying its run id. The handlers
 * differ in who vouches for the call: the button runs with the request's caller and policy, the
 * webhook with an empty caller after its proof held.
 */
#include "api/scripts/routes.hpp"

#include <chrono>
#include <optional>

#include "api/data/failure.hpp"
#include "api/data/request.hpp"
#include "api/http/json.hpp"
#include "api/scripts/bodies.hpp"
#include "api/scripts/runs.hpp"
#include "api/scripts/webhook.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/store.hpp"

namespace api::scripts {

namespace vc = velmo_core;
using vc::json::Value;
using vc::store::Error;

namespace {

http::Response json_answer(unsigned status, const Value& body) {
  http::Response answer(status, vc::json::dump(body));
  answer.headers.set("content-type", "application/json");
  return answer;
}

// The first webhook script of the model, in its order, whose hook is `name`.
const std::pair<std::string, vc::model::Script>* find_hook(const vc::model::Model& model,
                                                           std::string_view name) {
  // A hook without a name of its own answers to its script's name. A script `sync` whose hook is
  // named `orders` is found as `orders` and not as `sync`. The pointer returned leads into
  // `model.scripts`, so the model must outlive its use.
  for (const auto& entry : model.scripts) {
    const auto* hook = entry.second.trigger.as<vc::model::Trigger::Webhook>();
    if (!hook) continue;
    if (hook->name.value_or(entry.first) == name) return &entry;
  }
  return nullptr;
}

// Each kind of auth in the variant must have a `header` and a `secret` member, or these two
// visitors don't compile. Both return views into `auth`, valid only as long as it is.
std::string_view auth_header(const vc::model::WebhookAuth& auth) {
  return std::visit([](const auto& a) -> std::string_view { return a.header; }, auth.value);
}
const std::string& auth_secret(const vc::model::WebhookAuth& auth) {
  return std::visit([](const auto& a) -> const std::string& { return a.secret; }, auth.value);
}

// The answer of a run that started: its output, or its failure.
http::Response ran(bool developer, const Run& run, bool hook) {
  if (!run.result) return failed(developer, run);
  const Value& output = *run.result;
  // A hook's caller gets the bare output, with null turned into `{}`. A button's page gets the
  // output wrapped beside the run id, null included.
  if (hook) return json_answer(200, output.is_null() ? Value::object() : output);
  Value body = Value::object();
  body["output"] = output;
  body["runId"] = run.id;
  return json_answer(200, body);
}

// The button's body: an empty or white-space one stands for "{}". A body cut
// off inside a value is refused like any other syntax failure, since it may
// have named the record the button acts on.
http::Task<vc::Result<ButtonRequest, std::string>> button_request(http::Request& request) {
  // The precheck looks at the request before its body is read, so a refusal here costs no reading.
  if (auto checked = http::detail::json_precheck(request); !checked) {
    co_return vc::err(std::move(checked.error().text));
  }
  auto body = co_await request.body();
  if (!body) co_return vc::err(http::detail::body_rejection(body.error()).text);
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) co_return ButtonRequest{};
  auto read = vc::json::from_body<ButtonRequest>(*body);
  if (!read) co_return vc::err(http::detail::read_rejection(read.error()).text);
  co_return std::move(*read);
}

}  // namespace

http::Response failed(bool developer, const Run& run) {
  Value body = Value::object();
  // `error()` may only be read on a failed result, hence the second test. Everyone but the
  // developer gets a text with just the run id, by which the run can be found.
  body["error"] =
      developer && !run.result ? run.result.error() : "the script failed (run " + run.id + ")";
  body["code"] = "internal";
  body["runId"] = run.id;
  return json_answer(500, body);
}

// `request` is held by reference across every wait, so it must outlive the task; `state` is a
// share owned by the coroutine itself.
http::Task<http::Response> button(std::shared_ptr<AppState> state, http::Request& request) {
  const std::string name = request.params.at("name");
  auto asked = co_await button_request(request);
  if (!asked) co_return data::failure(Error::invalid(std::move(asked.error())));
  auto context = co_await data::Request::create(state, request.headers);
  if (!context) co_return data::failure(std::move(context.error()));
  const auto* script = context->model->scripts.find(name);
  if (!script) {
    co_return data::failure(Error::not_found("no script `" + name + "`"));
  }
  if (!script->trigger.as<vc::model::Trigger::Button>()) {
    co_return data::failure(Error::invalid("the script `" + name + "` is not run by buttons"));
  }
  // What the run needs later is taken out now, because reading the record below moves `*context`
  // away. `context` and the `script` pointer must not be used after that.
  const bool developer = context->policy->developer();
  auto caller = context->caller;
  auto policy = context->policy;
  Value record;
  // The record named by the page is read through the request's own context before the script
  // starts, so a failed read is answered without any run. When no record was named, `record` stays
  // a default value and the event still has the key.
  if (asked->record) {
    // (g++ 12 mishandles temporaries inside a co_await expression: the task
    // is made in a named variable first.)
    auto get = [ref = std::move(*asked->record)](vc::store::Store& store,
                                                 const vc::store::Actor& actor) {
      return store.get(actor, ref.table, ref.id);
    };
    auto task = std::move(*context).run(std::move(get));
    auto read = co_await std::move(task);
    if (!read) co_return data::failure(std::move(read.error()));
    record = std::move(*read);
  }
  Value event = Value::object();
  event["trigger"] = "button";
  event["input"] = std::move(asked->input);
  event["record"] = std::move(record);
  const App app = App::of(state);
  auto task = app.run_with(name, std::move(event), std::move(caller), std::move(policy), 0, true);
  auto run = co_await std::move(task);
  if (!run) co_return data::failure(std::move(run.error()));
  co_return ran(developer, *run, false);
}

http::Task<http::Response> webhook(std::shared_ptr<AppState> state, http::Request& request) {
  const std::string name = request.params.at("name");
  auto body = co_await http::bytes(request);
  if (!body) co_return std::move(body.error());
  if (data::cross_site(request.headers)) {
    co_return data::failure(Error::denied("web pages can't call hooks"));
  }
  App app = App::of(state);
  auto model = app.valid_model();
  if (!model) co_return data::failure(std::move(model.error()));
  // `hook` and `auth` point into what `model` holds, so `model` has to stay a local of this
  // coroutine up to the last use of either.
  const auto* hook = find_hook(**model, name);
  if (!hook) co_return data::failure(Error::not_found("no hook `" + name + "`"));
  const auto& auth = hook->second.trigger.as<vc::model::Trigger::Webhook>()->auth;
  {
    // The lock covers only this block and is gone before the first wait below. Unknown names were
    // already answered, so only names of hooks in the model get a window. `try_emplace` leaves an
    // existing window as it is; a first call starts one at `now` with 0 calls. A refused call ends
    // here, before the store is asked for the secret.
    auto hooks = state->runs.hooks.lock();
    const auto now = std::chrono::steady_clock::now();
    auto [window, made] = hooks->try_emplace(name, Window{now, 0});
    if (!count_call(window->second, now)) {
      Value refused = Value::object();
      refused["error"] = "at most " + std::to_string(hook_calls) + " calls a minute";
      refused["code"] = "unavailable";
      co_return json_answer(429, refused);
    }
  }
  // The store read is handed to `blocking` instead of being made in the coroutine. The lambda owns
  // a share of the store and a copy of the secret's name, so it doesn't depend on this frame.
  auto read = [store = state->store, secret = auth_secret(auth)] { return store->secret(secret); };
  auto reading = vc::runtime::blocking(std::move(read));
  auto secret = co_await std::move(reading);
  // The tests go from the outermost layer inwards, each one making the next dereference valid. A
  // failed read, an unset secret and an empty one all get the same answer, so `proof_holds` is
  // never given an empty secret.
  if (!secret || !*secret || !**secret || (**secret)->empty()) {
    co_return data::failure(Error(
        vc::store::Code::failed_precondition,
        "the hook's secret isn't set: its admin sets it in the app's settings, under Secrets"));
  }
  std::string_view value = request.headers.first(auth_header(auth)).value_or("");
  // A header value with other characters is treated like a missing header: both reach the check as
  // an empty view.
  if (!visible_ascii(value)) value = {};
  if (!proof_holds(auth, ***secret, value, *body)) {
    state->log(vc::logs::Entry(vc::logs::Level::warning, vc::logs::Kind::permission_denied,
                               "the hook `" + name + "` was called without its secret"));
    Value refused = Value::object();
    refused["error"] = "the hook's secret is missing or wrong";
    refused["code"] = "unauthenticated";
    co_return json_answer(401, refused);
  }
  Value headers = Value::object();
  hook_headers(request.headers, auth_header(auth), headers);
  Value event = Value::object();
  event["trigger"] = "webhook";
  event["hook"] = name;
  event["request"] = Value::object();
  event["request"]["headers"] = std::move(headers);
  event["request"]["body"] = hook_body(*body);
  const bool developer = state->policy->developer();
  // The script runs under its own name, `hook->first`, which can differ from the `name` in the
  // path.
  auto task = app.run_script(hook->first, std::move(event), vc::store::Caller{});
  auto run = co_await std::move(task);
  if (!run) co_return data::failure(std::move(run.error()));
  co_return ran(developer, *run, true);
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  r.add("POST", "/api/scripts/{name}",
        [state](http::Request& request) { return button(state, request); });
  // Only this route is given `hook_limit`, 1,048,576 bytes, as its body limit.
  r.add(
      "POST", "/hooks/{name}", [state](http::Request& request) { return webhook(state, request); },
      hook_limit);
  return r;
}

}  // namespace api::scripts
