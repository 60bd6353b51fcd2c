// The app's network, secrets and services: what its scripts may reach, what
// they may send there, and the settings of the services they use.

#include <map>

#include "api/admin/common.hpp"
#include "api/admin/routes.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/builtins/needs.hpp"
#include "velmo_core/builtins/settings.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/step.hpp"
#include "velmo_core/store/store.hpp"

namespace api::admin {

namespace vc = velmo_core;
namespace held = velmo_core::store::assignments;
using common::answer;
using vc::json::Value;
using vc::store::Actor;
using vc::store::Error;
using vc::store::Outcome;
using vc::store::Store;

namespace {

// For the log messages: the hosts `a` and `b` give "a, b", one host stands alone, and an empty
// list gives an empty string.
std::string joined_hosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out += ", ";
    out += h;
  }
  return out;
}

// The hosts the scripts call (before they run), each with its scripts in
// model order and whether the list allows it; and the scripts whose hosts
// are only known while they run.
Value called_hosts(const vc::model::Model& model, const std::vector<std::string>& allowed,
                   Value& computed) {
  // Keyed by host, so a host that several scripts call becomes one entry, and the entries come out
  // in string order. If `first` calls b and `second` calls a and b, the result is a with [second],
  // then b with [first, second].
  std::map<std::string, std::vector<std::string>> callers;
  for (const auto& [name, script] : model.scripts) {
    auto steps = script.flow();
    // A script without a flow has no steps to look through, so it appears in neither list.
    if (!steps) continue;
    auto touches = vc::flows::Touches::of(*steps);
    for (const auto& host : touches.hosts) callers[host].push_back(name);
    // Not an alternative to the line above: a script with one fixed and one computed host is
    // listed in both places.
    if (touches.computed_hosts) computed.push_back(name);
  }
  Value out = Value::array();
  for (auto& [host, names] : callers) {
    Value one = Value::object();
    one["host"] = host;
    one["flows"] = std::move(names);
    one["allowed"] = held::host_allowed(allowed, host);
    out.push_back(std::move(one));
  }
  return out;
}

// The service's view: what it needs and whether the secrets are set, the
// app's own key the platform's credits make unneeded, its settings.
Outcome<Value> service_view(Store& store, const vc::builtins::Need& need, bool on_credits) {
  Value secrets = Value::array();
  for (const auto& name : need.secrets) {
    // The value is read just to learn whether there is one; the view carries the name and a flag,
    // never the value. A failed read here fails the whole view, unlike the hint below.
    VELMO_TRY(auto value, store.secret(name));
    Value one = Value::object();
    one["name"] = name;
    one["set"] = value.has_value();
    secrets.push_back(std::move(one));
  }
  Value unused = Value::array();
  if (on_credits && need.service == vc::builtins::BuiltIn::llm) {
    // Only a hint to the admin: a key that can't be read is not worth
    // failing the page for.
    auto own = store.secret("ANTHROPIC_API_KEY");
    // Two questions: whether the read succeeded, then whether it found a value. A failure and a
    // missing key both leave the list empty.
    if (own && *own) unused.push_back("ANTHROPIC_API_KEY");
  }
  Value out = Value::object();
  out["name"] = std::string(vc::model::name(need.service));
  out["what"] = need.what;
  out["scripts"] = need.scripts;
  out["secrets"] = std::move(secrets);
  out["unused"] = std::move(unused);
  VELMO_TRY(out["settings"], store.service_settings(vc::model::name(need.service)));
  return out;
}

// An exact comparison with the name of each built-in service; none for any other name, which
// `set_service` answers as not found.
std::optional<vc::builtins::BuiltIn> service_named(std::string_view name) {
  for (auto b : vc::builtins::all) {
    if (vc::model::name(b) == name) return b;
  }
  return std::nullopt;
}

}  // namespace

http::Task<http::Response> hosts(std::shared_ptr<AppState> state, http::Request& request) {
  auto guarding = settings_admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // Taken before `run` consumes the context, because the called hosts are worked out from the
  // model once the job is done.
  auto model = context->model;
  auto work = [](Store& store, const Actor&) { return store.allowed_hosts(); };
  auto running = std::move(*context).run(std::move(work));
  auto allowed = co_await std::move(running);
  if (!allowed) co_return data::failure(std::move(allowed.error()));
  Value computed = Value::array();
  // Fills `computed` as well as returning the called hosts, so it must run before `computed` is
  // moved into the answer.
  Value called = called_hosts(*model, *allowed, computed);
  Value out = Value::object();
  out["hosts"] = *allowed;
  out["called"] = std::move(called);
  out["computed"] = std::move(computed);
  co_return answer(200, out);
}

http::Task<http::Response> set_hosts(std::shared_ptr<AppState> state, http::Request& request) {
  auto reading = common::body<Hosts>(request);
  auto given = co_await std::move(reading);
  if (!given) co_return data::failure(std::move(given.error()));
  auto guarding = settings_admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // Must be built before the job moves the hosts out of `given`. With an empty list nothing
  // follows the colon.
  auto message = "allowed the scripts to reach: " + joined_hosts(given->hosts);
  auto caller = context->caller;
  auto work = [hosts = std::move(given->hosts)](Store& store, const Actor&) {
    return store.set_allowed_hosts(hosts);
  };
  auto running = std::move(*context).run(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return data::failure(std::move(done.error()));
  logged(*state, caller, message);
  co_return common::no_content();
}

http::Task<http::Response> secrets(std::shared_ptr<AppState> state, http::Request& request) {
  auto guarding = settings_admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  auto work = [](Store& store, const Actor&) -> Outcome<Value> {
    VELMO_TRY(auto listed, store.secrets());
    Value list = Value::array();
    // Each secret goes through `to_json` of its listing entry; `store.secret`, which reads a
    // value, isn't called here.
    for (const auto& s : listed) list.push_back(held::to_json(s));
    Value out = Value::object();
    out["secrets"] = std::move(list);
    // The field holds the store's reason and is left out when there is none, so its presence alone
    // tells a client that secrets can't be changed.
    if (auto why = store.secrets_read_only()) out["readOnly"] = *why;
    return out;
  };
  auto running = std::move(*context).run(std::move(work));
  auto listing = co_await std::move(running);
  if (!listing) co_return data::failure(std::move(listing.error()));
  co_return answer(200, *listing);
}

namespace {

// The store job of a secret's PUT: the value must exist when none is given;
// the use, then the value, each its own write. A value the vault can't take
// is refused before the use is touched, and a value that fails once the use
// is written puts the old use back: scripts must never send the old value to
// hosts chosen for the new one.
Outcome<void> put_secret(Store& store, const std::string& name, const Secret& body) {
  // A null value counts as absent here, so it doesn't remove a secret; that is the DELETE's work.
  // With neither a value nor a use, an existing secret passes this check and nothing is written.
  if (!body.value) {
    VELMO_TRY(auto held, store.secret(name));
    if (!held) return vc::err(Error::invalid("no secret " + name + " yet: give its `value`"));
  } else if (held::secret_name(name)) {
    // Asked before any write, so a store that can't take the value answers failed-precondition
    // with its reason while the use is still the old one.
    if (auto why = store.secrets_read_only()) {
      return vc::err(Error(vc::store::Code::failed_precondition, std::move(*why)));
    }
  }
  // The raw setting behind the use, for a secret K "secret_use.K". It must stay the key that
  // `set_secret_use` writes, or the rollback would restore a different setting and leave the new
  // use in force.
  const std::string use_key = "secret_use." + name;
  std::optional<std::string> old_use;
  if (body.use.given && body.value && held::secret_name(name)) {
    // Read before the use is overwritten, and only when both a use and a value are given: with
    // just one write there is nothing to roll back. None means that there was no such setting.
    VELMO_TRY(old_use, store.setting(use_key));
  }
  // A use that can't be written returns here, with the value still untouched. A null use is passed
  // on as none.
  if (body.use.given) VELMO_CHECK(store.set_secret_use(name, body.use.use));
  // A change of the use alone is complete at this point.
  if (!body.value) return {};
  auto set = store.set_secret(name, *body.value);
  if (!set && body.use.given) {
    // The failure answered is the value's; the rollback's own failure would
    // only hide it.
    (void)store.set_setting(use_key, old_use);
  }
  // The outcome of writing the value, whether or not the use was put back.
  return set;
}

}  // namespace

// The body is parsed before the guard and the message is made after it, so a refused caller leaves
// no entry. The store work itself is in `put_secret`.
http::Task<http::Response> set_secret(std::shared_ptr<AppState> state, http::Request& request) {
  std::string name = request.params.at("name");
  auto reading = common::body<Secret>(request);
  auto given = co_await std::move(reading);
  if (!given) co_return data::failure(std::move(given.error()));
  auto guarding = settings_admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // Made from the use alone: the value never enters the run log.
  std::string message = "set the secret " + name;
  // Three forms of the message: a value alone gives "set the secret K"; a null use adds ", never
  // sent by scripts"; a use with the hosts a and b and the header H adds ", sent to a, b in `H`".
  if (given->use.given) {
    if (!given->use.use) {
      message += ", never sent by scripts";
    } else {
      message += ", sent to " + joined_hosts(given->use.use->hosts) + " in `" +
                 given->use.use->header + "`";
    }
  }
  auto caller = context->caller;
  // The move takes the whole body, value included, so the message above has to be finished first.
  auto work = [name = std::move(name), body = std::move(*given)](Store& store, const Actor&) {
    return put_secret(store, name, body);
  };
  auto running = std::move(*context).run(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return data::failure(std::move(done.error()));
  logged(*state, caller, message);
  co_return common::no_content();
}

http::Task<http::Response> remove_secret(std::shared_ptr<AppState> state, http::Request& request) {
  std::string name = request.params.at("name");
  auto guarding = settings_admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  auto message = "removed the secret " + name;
  auto caller = context->caller;
  auto work = [name = std::move(name)](Store& store, const Actor&) {
    // Removing is the same store call as setting, with none for the value.
    return store.set_secret(name, std::nullopt);
  };
  auto running = std::move(*context).run(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return data::failure(std::move(done.error()));
  logged(*state, caller, message);
  co_return common::no_content();
}

http::Task<http::Response> services(std::shared_ptr<AppState> state, http::Request& request) {
  auto guarding = settings_admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // A plain pointer into the state, null when the app has no endpoints; both flags below are then
  // false.
  const auto* ends = state->endpoints.get();
  // Either a gateway or a studio endpoint is enough. The flag is used twice: to work out the
  // needs, and in `service_view` to decide whether the app's own key is listed as unused.
  const bool on_credits = ends && (ends->gateway || ends->studio);
  const bool platform_mail = ends && ends->platform_mail;
  // Worked out from the model before `run` consumes the context; the job then owns the list and
  // reads only secrets and settings from the store.
  auto needs = vc::builtins::needs_in(*context->model, on_credits, platform_mail);
  auto work = [needs = std::move(needs), on_credits](Store& store, const Actor&) -> Outcome<Value> {
    Value list = Value::array();
    for (const auto& need : needs) {
      // One view that can't be read fails the whole listing instead of leaving a gap in it.
      VELMO_TRY(auto view, service_view(store, need, on_credits));
      list.push_back(std::move(view));
    }
    Value out = Value::object();
    out["services"] = std::move(list);
    return out;
  };
  auto running = std::move(*context).run(std::move(work));
  auto listing = co_await std::move(running);
  if (!listing) co_return data::failure(std::move(listing.error()));
  co_return answer(200, *listing);
}

http::Task<http::Response> set_service(std::shared_ptr<AppState> state, http::Request& request) {
  std::string name = request.params.at("name");
  // Read as plain JSON, since the shape depends on the service: `check_settings` judges it once
  // the service is known.
  auto reading = common::body<Value>(request);
  auto given = co_await std::move(reading);
  if (!given) co_return data::failure(std::move(given.error()));
  auto guarding = settings_admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // Looked up after the guard, so a caller who isn't an admin gets the same refusal for a known
  // and an unknown name.
  auto service = service_named(name);
  if (!service) co_return data::failure(Error::not_found("no service `" + name + "`"));
  // From here on the checked settings are used, for the message and for the store alike, and no
  // longer the body as it was sent.
  auto settings = vc::builtins::check_settings(*service, *given);
  if (!settings) co_return data::failure(std::move(settings.error()));
  // The entry holds the settings in full, as JSON. It is built before the job moves `name` and
  // `settings` away.
  auto message = "set the settings of the service " + name + ": " + vc::json::dump(*settings);
  auto caller = context->caller;
  auto work = [name = std::move(name), settings = std::move(*settings)](Store& store,
                                                                        const Actor&) {
    return store.set_service_settings(name, settings);
  };
  auto running = std::move(*context).run(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return data::failure(std::move(done.error()));
  logged(*state, caller, message);
  co_return common::no_content();
}

}  // namespace api::admin
