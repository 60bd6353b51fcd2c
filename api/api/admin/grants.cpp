// Role assignments and invitations.

#include "api/admin/common.hpp"
#include "api/admin/routes.hpp"
#include "velmo_core/store/store.hpp"

namespace api::admin {

namespace vc = velmo_core;
using common::answer;
using vc::json::Value;
using vc::store::Actor;
using vc::store::Error;
using vc::store::Store;

// The owner, the assignments and the invitations are read in one store job, and the first read
// that fails ends it, so the caller gets either the whole listing or a refusal, never a part of
// it.
http::Task<http::Response> assignments(std::shared_ptr<AppState> state, http::Request& request) {
  // The refusal comes before the guard, so on an app whose people the console manages even a
  // caller with no rights gets the 412.
  if (auto refused = managed_elsewhere(*state)) co_return std::move(*refused);
  auto guarding = admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  auto work = [](Store& store, const Actor&) -> vc::store::Outcome<Value> {
    Value out = Value::object();
    VELMO_TRY(auto held, store.assignments());
    VELMO_TRY(auto invited, store.invitations());
    VELMO_TRY(auto owner, store.owner());
    // The key is there even without an owner, as null, so a client tells "no owner" from its value
    // and not from a missing field.
    out["owner"] = owner ? Value(*owner) : Value(nullptr);
    // Made before the loop, so an app without assignments answers an empty array; the invitations
    // below do the same.
    out["assignments"] = Value::array();
    for (const auto& a : held) out["assignments"].push_back(vc::store::assignments::to_json(a));
    out["invitations"] = Value::array();
    for (const auto& i : invited) out["invitations"].push_back(vc::store::assignments::to_json(i));
    return out;
  };
  auto running = std::move(*context).run(std::move(work));
  auto listing = co_await std::move(running);
  if (!listing) co_return data::failure(std::move(listing.error()));
  co_return answer(200, *listing);
}

// The body is read before the guard asks the store anything: a malformed body is refused as
// invalid-argument whoever sent it.
http::Task<http::Response> assign(std::shared_ptr<AppState> state, http::Request& request) {
  if (auto refused = managed_elsewhere(*state)) co_return std::move(*refused);
  auto reading = common::body<Assign>(request);
  auto given = co_await std::move(reading);
  if (!given) co_return data::failure(std::move(given.error()));
  auto guarding = admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // Built now because the job below takes `given` by move and leaves its strings unspecified. A
  // role `editor` for the user u1 reads: gave the role `editor` to u1.
  auto message = "gave the role `" + given->role + "` to " + given->user_id;
  // A copy, since `run` is called on the moved context and the log entry still needs the caller
  // afterwards.
  auto caller = context->caller;
  // `by` is the giver's user id, and none when the guard let a developer through without a user.
  // The job owns everything it captures, so it borrows nothing from this coroutine's locals. The
  // role goes to the store with the actor's model.
  auto work = [by = common::user_id(caller), given = std::move(*given)](Store& store,
                                                                        const Actor& actor) {
    return store.assign(actor.model, by, given.user_id, given.role);
  };
  auto running = std::move(*context).run(std::move(work));
  auto granted = co_await std::move(running);
  if (!granted) co_return data::failure(std::move(granted.error()));
  // Reached only once the store has taken the assignment; a failed job has returned above and
  // leaves no entry.
  logged(*state, caller, message);
  co_return answer(201, vc::store::assignments::to_json(*granted));
}

http::Task<http::Response> unassign(std::shared_ptr<AppState> state, http::Request& request) {
  if (auto refused = managed_elsewhere(*state)) co_return std::move(*refused);
  // The names must match the placeholders of this route's pattern in `routes`, {user} and {role}.
  // Both values are copied out because the message and then the job need them.
  std::string user = request.params.at("user");
  std::string role = request.params.at("role");
  auto guarding = admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // The message must come before the captures below, which move `user` and `role` away.
  auto message = "took the role `" + role + "` from " + user;
  auto caller = context->caller;
  auto work = [user = std::move(user), role = std::move(role)](Store& store, const Actor& actor) {
    return store.unassign(actor.model, user, role);
  };
  auto running = std::move(*context).run(std::move(work));
  auto taken = co_await std::move(running);
  if (!taken) co_return data::failure(std::move(taken.error()));
  logged(*state, caller, message);
  co_return common::no_content();
}

// Runs like `assign`, with one more check between the guard and the store job: it needs the
// caller, which only the guard can tell, and it must refuse before anything is written.
http::Task<http::Response> invite(std::shared_ptr<AppState> state, http::Request& request) {
  if (auto refused = managed_elsewhere(*state)) co_return std::move(*refused);
  auto reading = common::body<Invite>(request);
  auto given = co_await std::move(reading);
  if (!given) co_return data::failure(std::move(given.error()));
  auto guarding = admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  // Compared as the store keeps addresses: an address that only differs in
  // a letter case the store folds (the Kelvin sign's "K") would otherwise
  // let an admin invite themselves and claim the role at their next sign-in.
  const auto& user = context->caller.user;
  // Both sides go through the same normal form, so two spellings that the store would keep as one
  // address count as equal here. A caller without a user or without an email has nothing to
  // compare and goes on.
  if (user && user->email &&
      vc::store::assignments::normal_email(given->email) ==
          vc::store::assignments::normal_email(*user->email)) {
    co_return data::failure(
        Error::denied("an admin can't invite themselves to a role: another admin does"));
  }
  // The entry shows the address as the admin typed it, not the normal form used for the
  // comparison.
  auto message = "invited " + given->email + " to the role `" + given->role + "`";
  auto caller = context->caller;
  auto work = [by = common::user_id(caller), given = std::move(*given)](Store& store,
                                                                        const Actor& actor) {
    return store.invite(actor.model, by, given.email, given.role);
  };
  auto running = std::move(*context).run(std::move(work));
  auto invited = co_await std::move(running);
  if (!invited) co_return data::failure(std::move(invited.error()));
  logged(*state, caller, message);
  co_return answer(201, vc::store::assignments::to_json(*invited));
}

// The invitation is named by its email and role together, both from the path, so there is no body
// to read and the guard follows directly.
http::Task<http::Response> cancel(std::shared_ptr<AppState> state, http::Request& request) {
  if (auto refused = managed_elsewhere(*state)) co_return std::move(*refused);
  std::string email = request.params.at("email");
  std::string role = request.params.at("role");
  auto guarding = admin(state, request.headers);
  auto context = co_await std::move(guarding);
  if (!context) co_return data::failure(std::move(context.error()));
  auto message = "withdrew the invitation of " + email + " to `" + role + "`";
  auto caller = context->caller;
  // No model is handed over here, unlike in `unassign`: the store gets just the email and the
  // role.
  auto work = [email = std::move(email), role = std::move(role)](Store& store, const Actor&) {
    return store.cancel_invitation(email, role);
  };
  auto running = std::move(*context).run(std::move(work));
  auto withdrawn = co_await std::move(running);
  if (!withdrawn) co_return data::failure(std::move(withdrawn.error()));
  logged(*state, caller, message);
  co_return common::no_content();
}

}  // namespace api::admin
