/*
 * Serves the HTML page of a custom block and logs the failures reported for such blocks. Both
 * handlers accept an id only if the model has a block of type "custom" under it: the page looks in
 * the state's current model, the log in the model of the request's context. The page's content
 * policy is worked out from the block and the hosts the store allows.
 */
#include "api/custom/routes.hpp"

#include "api/custom/failure.hpp"
#include "api/data/failure.hpp"
#include "api/data/request.hpp"
#include "api/error.hpp"
#include "api/http/json.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/logs/redact.hpp"
#include "velmo_core/model/custom.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/store.hpp"

namespace api::custom {

namespace vc = velmo_core;

namespace {

// The block when it is a custom one.
const vc::json::Value* custom_block(const vc::model::Model& model, std::string_view id) {
  const auto* block = vc::model::custom::find_block(model, id);
  if (!block || !block->is_object()) return nullptr;
  const auto type = block->find("type");
  if (type == block->end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "custom") {
    // A block of another type counts as missing, so callers answer not found for it. The pointer
    // returned leads into the model, which must outlive it.
    return nullptr;
  }
  return block;
}

}  // namespace

http::Task<http::Response> page(std::shared_ptr<AppState> state, std::string id) {
  // Kept for the whole coroutine: the block points into this model and is still used after the
  // wait below. When no model is held, the answer is the same 404 as for an unknown id.
  auto current = state->models.current();
  const auto* model = std::get_if<std::shared_ptr<const vc::model::Model>>(&current);
  const vc::json::Value* block = model ? custom_block(**model, id) : nullptr;
  if (!block) co_return http::Response(404);
  // A store that can't say which hosts it allows allows none: the page still
  // shows, with no network.
  auto read = [store = state->store] { return store->allowed_hosts(); };
  auto got = co_await vc::runtime::blocking(read);
  std::vector<std::string> allowed;
  // Both the outer result and the one inside it must hold a value; otherwise the list stays empty.
  if (got && *got) allowed = std::move(**got);
  const auto hosts = vc::model::custom::hosts(*block, allowed);
  const auto policy = vc::model::custom::policy(hosts);
  http::Response answer(200, vc::model::custom::page(*block));
  answer.headers.set("content-type", "text/html; charset=utf-8");
  // Keeps browsers from storing the page, so a later visit gets the block and policy of that
  // moment.
  answer.headers.set("cache-control", "no-store");
  if (http::visible(policy)) {
    answer.headers.set("content-security-policy", policy);
    // Set only along with the header, so the marker never stands on an answer that lacks this
    // policy.
    answer.markers.put(OwnPolicy{});
  }
  co_return answer;
}

http::Task<http::Response> log(std::shared_ptr<AppState> state, http::Request& request) {
  auto report = co_await http::json<Failure>(request);
  if (!report) {
    co_return data::failure(vc::store::Error::invalid(report.error().body_text()));
  }
  auto context = co_await data::Request::create(state, request.headers);
  if (!context) co_return data::failure(std::move(context.error()));
  // Checked before logging, so a report for an unknown id leaves no entry.
  if (!custom_block(*context->model, report->block)) {
    co_return data::failure(
        vc::store::Error::not_found("no custom component `" + report->block + "`"));
  }
  // Only the reported message is cut; the prefix with the block's id stays whole.
  const std::string message = "custom component `" + report->block +
                              "`: " + vc::logs::truncate(std::move(report->message), 1000);
  // A view into the context's user, which lives until the handler ends; it stays empty when the
  // caller has no user.
  std::optional<std::string_view> user;
  if (context->caller.user) user = context->caller.user->id;
  state->log(
      vc::logs::Entry(vc::logs::Level::error, vc::logs::Kind::component, message).user(user));
  co_return http::Response(204);
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  // The name in braces must match the key looked up in the handler.
  r.add("GET", "/__velmo/custom/{block}",
        [state](http::Request& request) { return page(state, request.params.at("block")); });
  r.add("POST", "/api/logs/component",
        [state](http::Request& request) { return log(state, request); });
  return r;
}

}  // namespace api::custom
