// Callers: the JSON of users and ways in, and Store::caller.

#include "velmo_core/store/caller.hpp"

#include "velmo_core/store/store.hpp"

namespace velmo_core::store {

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

namespace {
// The user's role names, in byte order (the same read as the roles of a user).
constexpr const char* roles_of_user =
    "SELECT role FROM _velmo_role_assignments WHERE user_id = ?1 ORDER BY role";
}  // namespace

Outcome<Caller> Store::caller(std::optional<User> user) {
  Caller c;
  if (!user) return c;
  VELMO_TRY(c.roles,
            sqlite_->read([&](sqlite::Connection& db) -> Outcome<std::vector<std::string>> {
              auto s = db.cached(roles_of_user);
              if (!s.ok()) return err(Error::from(s.error()));
              if (auto b = s->bind(1, user->id); !b.ok()) return err(Error::from(b.error()));
              std::vector<std::string> roles;
              for (;;) {
                auto row = s->step();
                if (!row.ok()) return err(Error::from(row.error()));
                if (!*row) break;
                auto role = s->text(0);
                if (!role.ok()) return err(Error::from(role.error()));
                roles.push_back(std::move(role).value());
              }
              return roles;
            }));
  c.user = std::move(user);
  return c;
}

}  // namespace velmo_core::store
