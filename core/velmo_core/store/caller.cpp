// Callers: the JSON of users and ways in, and Store::caller.

#include "velmo_core/store/caller.hpp"

#include "velmo_core/store/store.hpp"

namespace velmo_core::store {

// Writes users and ways in as JSON and builds the Caller that acts for a user. Store::caller fills
// in the roles found for the user's id; without a user it looks nothing up and gives a Caller with
// no roles.
void to_json(json::Value& out, const User& user) {
  out = json::Value::object();
  out["id"] = user.id;
  out["email"] = user.email ? json::Value(*user.email) : json::Value(nullptr);
  out["name"] = user.name ? json::Value(*user.name) : json::Value(nullptr);
}

std::string_view via_name(Via via) {
  switch (via) {
    case Via::api:
      return "api";
    case Via::export_:
      return "export";
    case Via::file:
      return "file";
    case Via::script:
      return "script";
    case Via::agent:
      return "agent";
  }
  return "api";
}

void to_json(json::Value& out, Via via) {
  out = std::string(via_name(via));
}

Outcome<Caller> Store::caller(std::optional<User> user) {
  Caller c;
  if (!user) return c;
  // The id is read here before the next line moves the user away. A failed lookup returns its
  // error, not a Caller without roles.
  VELMO_TRY(c.roles, roles_of(user->id));
  c.user = std::move(user);
  return c;
}

}  // namespace velmo_core::store
