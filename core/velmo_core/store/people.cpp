// People, role assignments, invitations and logins, and the rule that keeps
// an app administered: every write that could leave it without an admin
// counts the admins inside its own transaction, on the writer, so two
// withdrawals racing for the last two admin roles can't both pass.

#include <algorithm>

#include "velmo_core/id.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store {

namespace {

constexpr const char* roles_of_sql =
    "SELECT role FROM _velmo_role_assignments WHERE user_id = ?1 ORDER BY role";
constexpr const char* assignments_sql =
    "SELECT user_id, role, granted_by, granted_at FROM _velmo_role_assignments "
    "ORDER BY user_id, "
    "role";
constexpr const char* invitations_sql =
    "SELECT email, role, invited_by, invited_at FROM _velmo_invitations ORDER "
    "BY email, role";
constexpr const char* people_sql =
    "SELECT id, email, name, roles, last_seen FROM _velmo_people ORDER BY "
    "last_seen DESC, id";
constexpr const char* owner_sql = "SELECT value FROM _velmo_settings WHERE key = 'owner'";
constexpr const char* holders_sql = "SELECT user_id, role FROM _velmo_role_assignments";
constexpr const char* grant_sql =
    "INSERT INTO _velmo_role_assignments (user_id, role, granted_by, "
    "granted_at) VALUES (?1, ?2, "
    "?3, ?4) ON CONFLICT DO NOTHING";
constexpr const char* granted_sql =
    "SELECT granted_by, granted_at FROM _velmo_role_assignments WHERE user_id "
    "= ?1 AND role = ?2";
constexpr const char* withdraw_sql =
    "DELETE FROM _velmo_role_assignments WHERE user_id = ?1 AND role = ?2";
constexpr const char* invite_sql =
    "INSERT INTO _velmo_invitations (email, role, invited_by, invited_at) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT DO NOTHING";
constexpr const char* invited_sql =
    "SELECT invited_by, invited_at FROM _velmo_invitations WHERE email = ?1 "
    "AND role = ?2";
constexpr const char* cancel_sql = "DELETE FROM _velmo_invitations WHERE email = ?1 AND role = ?2";
constexpr const char* claimable_sql =
    "SELECT role, invited_by FROM _velmo_invitations WHERE email = ?1";
constexpr const char* claimed_sql = "DELETE FROM _velmo_invitations WHERE email = ?1";
constexpr const char* saw_sql =
    "INSERT INTO _velmo_people (id, email, name, roles, last_seen) VALUES (?1, "
    "?2, ?3, ?4, ?5) ON "
    "CONFLICT (id) DO UPDATE SET email = excluded.email, name = excluded.name, "
    "roles = "
    "excluded.roles, last_seen = excluded.last_seen";
constexpr const char* login_sql =
    "SELECT user_id FROM _velmo_logins WHERE provider = ?1 AND subject = ?2";
constexpr const char* login_by_email_sql =
    "SELECT user_id FROM _velmo_logins WHERE email = ?1 ORDER BY created_at "
    "LIMIT 1";
constexpr const char* new_login_sql =
    "INSERT INTO _velmo_logins (provider, subject, user_id, email, created_at) "
    "VALUES (?1, ?2, "
    "?3, ?4, ?5)";

// Every row of a statement, each made by `row(statement)`.
template <class T, class F>
Outcome<std::vector<T>> rows(sqlite::Statement& statement, F&& row) {
  std::vector<T> out;
  for (;;) {
    VELMO_TRY(bool more, lift(statement.step()));
    if (!more) return out;
    VELMO_TRY(T item, row(statement));
    out.push_back(std::move(item));
  }
}

template <class T, class F, class... A>
Outcome<std::vector<T>> query(sqlite::Connection& c, const char* sql, F&& row, const A&... args) {
  VELMO_TRY(auto statement, lift(c.cached(sql)));
  VELMO_CHECK(lift(statement.bind_all(args...)));
  return rows<T>(statement, std::forward<F>(row));
}

Outcome<std::string> text_at(sqlite::Statement& s) {
  return lift(s.text(0));
}

std::vector<std::string> role_list(std::string_view text) {
  auto read = json::from_text<std::vector<std::string>>(text);
  return read.ok() ? std::move(read).value() : std::vector<std::string>();
}

Outcome<std::vector<std::string>> roles_of_user(sqlite::Connection& c, std::string_view user) {
  return query<std::string>(c, roles_of_sql, text_at, user);
}

const model::Role* role_named(const model::Model& model, std::string_view name) {
  return model.roles.find(name);
}

}  // namespace

// ---- the module's rules ----

namespace assignments {

Result<void, Error> user_role(const model::Model& model, std::string_view role) {
  const model::Role* found = role_named(model, role);
  if (!found) {
    std::string names;
    for (const auto& [name, r] : model.roles) {
      if (!names.empty()) names += ", ";
      names += "`" + name + "`";
    }
    return err(Error::invalid("no role `" + std::string(role) +
                              "` in the app's model: the roles are " + names));
  }
  if (found->scripts_only) {
    return err(Error::invalid("`" + std::string(role) +
                              "` is a role for scripts only: it can't be given to a user"));
  }
  return {};
}

Result<std::optional<std::string>, Error> owner(sqlite::Connection& c) {
  VELMO_TRY(auto found, query<std::string>(c, owner_sql, text_at));
  if (found.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found.front()));
}

Result<std::vector<std::string>, Error> admins(sqlite::Connection& c, const model::Model& model) {
  std::vector<std::string> out;
  VELMO_TRY(auto first, owner(c));
  if (first) out.push_back(std::move(*first));
  using Pair = std::pair<std::string, std::string>;
  VELMO_TRY(auto holders, query<Pair>(c, holders_sql, [](sqlite::Statement& s) -> Outcome<Pair> {
              VELMO_TRY(std::string user, lift(s.text(0)));
              VELMO_TRY(std::string role, lift(s.text(1)));
              return Pair{std::move(user), std::move(role)};
            }));
  for (auto& [user, role] : holders) {
    const model::Role* found = role_named(model, role);
    if (!found || !found->admin) continue;
    if (std::find(out.begin(), out.end(), user) == out.end()) out.push_back(std::move(user));
  }
  return out;
}

}  // namespace assignments

// ---- reads ----

Outcome<std::vector<assignments::Assignment>> Store::assignments() {
  using assignments::Assignment;
  return sqlite().read([](sqlite::Connection& c) {
    return query<Assignment>(c, assignments_sql, [](sqlite::Statement& s) -> Outcome<Assignment> {
      Assignment a;
      VELMO_TRY(a.user_id, lift(s.text(0)));
      VELMO_TRY(a.role, lift(s.text(1)));
      VELMO_TRY(a.granted_by, lift(s.optional_text(2)));
      VELMO_TRY(a.granted_at, lift(s.text(3)));
      return a;
    });
  });
}

Outcome<std::vector<assignments::Invitation>> Store::invitations() {
  using assignments::Invitation;
  return sqlite().read([](sqlite::Connection& c) {
    return query<Invitation>(c, invitations_sql, [](sqlite::Statement& s) -> Outcome<Invitation> {
      Invitation i;
      VELMO_TRY(i.email, lift(s.text(0)));
      VELMO_TRY(i.role, lift(s.text(1)));
      VELMO_TRY(i.invited_by, lift(s.optional_text(2)));
      VELMO_TRY(i.invited_at, lift(s.text(3)));
      return i;
    });
  });
}

Outcome<std::vector<assignments::Person>> Store::people() {
  using assignments::Person;
  return sqlite().read([](sqlite::Connection& c) {
    return query<Person>(c, people_sql, [](sqlite::Statement& s) -> Outcome<Person> {
      Person p;
      VELMO_TRY(p.id, lift(s.text(0)));
      VELMO_TRY(p.email, lift(s.optional_text(1)));
      VELMO_TRY(p.name, lift(s.optional_text(2)));
      VELMO_TRY(std::string roles, lift(s.text(3)));
      p.roles = role_list(roles);
      VELMO_TRY(p.last_seen, lift(s.text(4)));
      return p;
    });
  });
}

Outcome<std::optional<std::string>> Store::owner() {
  return sqlite().read([](sqlite::Connection& c) { return assignments::owner(c); });
}

Outcome<std::vector<std::string>> Store::roles_of(std::string_view user_id) {
  return sqlite().read([&](sqlite::Connection& c) { return roles_of_user(c, user_id); });
}

Outcome<bool> Store::is_admin(const model::Model& model, std::string_view user_id) {
  return sqlite().read([&](sqlite::Connection& c) -> Outcome<bool> {
    VELMO_TRY(auto list, assignments::admins(c, model));
    return std::find(list.begin(), list.end(), user_id) != list.end();
  });
}

// ---- writes ----

Outcome<assignments::Assignment> Store::assign(const model::Model& model,
                                               const std::optional<std::string>& by,
                                               std::string_view user_id, std::string_view role) {
  VELMO_CHECK(assignments::user_role(model, role));
  if (user_id.empty()) return err(Error::invalid("the user needs an id"));
  if (by && *by == user_id) {
    return err(Error::denied("an admin can't give a role to themselves: another admin does"));
  }
  const std::string now = time::utc_now();
  // The writer lock is held across the insert and the read-back, so the row
  // read is the one this call left, or the first grant it ran into.
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<assignments::Assignment> {
    VELMO_CHECK(lift(c.execute(grant_sql, user_id, role, by, now)));
    VELMO_TRY(auto statement, lift(c.prepare(granted_sql)));
    VELMO_CHECK(lift(statement.bind_all(user_id, role)));
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) return err(Error::internal("the assignment wasn't written"));
    assignments::Assignment a{std::string(user_id), std::string(role), std::nullopt, {}};
    VELMO_TRY(a.granted_by, lift(statement.optional_text(0)));
    VELMO_TRY(a.granted_at, lift(statement.text(1)));
    return a;
  });
}

Outcome<void> Store::unassign(const model::Model& model, std::string_view user_id,
                              std::string_view role) {
  return sqlite().write([&](sqlite::Connection& c) {
    return sqlite::transaction(c, [&](sqlite::Connection& c) -> Outcome<void> {
      VELMO_TRY(std::int64_t removed, lift(c.execute(withdraw_sql, user_id, role)));
      if (removed == 0) {
        return err(Error::not_found(std::string(user_id) + " doesn't have the role `" +
                                    std::string(role) + "`"));
      }
      const model::Role* found = role_named(model, role);
      if (found && found->admin) {
        VELMO_TRY(auto left, assignments::admins(c, model));
        if (left.empty()) {
          return err(Error(Code::failed_precondition,
                           "the app would have no admin left: give an admin role to someone "
                           "else first"));
        }
      }
      return {};
    });
  });
}

Outcome<assignments::Invitation> Store::invite(const model::Model& model,
                                               const std::optional<std::string>& by,
                                               std::string_view email, std::string_view role) {
  VELMO_CHECK(assignments::user_role(model, role));
  const std::string normal = assignments::normal_email(email);
  if (!assignments::email_form(normal)) {
    return err(Error::invalid(text::quoted(email) + " is not an e-mail address"));
  }
  const std::string now = time::utc_now();
  // Answered as stored: a repeated invitation keeps, and shows, its first
  // inviter and time, as a repeated grant does.
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<assignments::Invitation> {
    VELMO_CHECK(lift(c.execute(invite_sql, normal, role, by, now)));
    VELMO_TRY(auto statement, lift(c.prepare(invited_sql)));
    VELMO_CHECK(lift(statement.bind_all(normal, role)));
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) return err(Error::internal("the invitation wasn't written"));
    assignments::Invitation i{normal, std::string(role), std::nullopt, {}};
    VELMO_TRY(i.invited_by, lift(statement.optional_text(0)));
    VELMO_TRY(i.invited_at, lift(statement.text(1)));
    return i;
  });
}

Outcome<void> Store::cancel_invitation(std::string_view email, std::string_view role) {
  const std::string normal = assignments::normal_email(email);
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    VELMO_TRY(std::int64_t removed, lift(c.execute(cancel_sql, normal, role)));
    if (removed == 0) {
      return err(
          Error::not_found("no invitation of " + normal + " to `" + std::string(role) + "`"));
    }
    return {};
  });
}

Outcome<std::vector<std::string>> Store::claim_invitations(const model::Model& model,
                                                           std::string_view user_id,
                                                           std::string_view email) {
  const std::string normal = assignments::normal_email(email);
  using Pair = std::pair<std::string, std::optional<std::string>>;
  return sqlite().write([&](sqlite::Connection& c) {
    return sqlite::transaction(c, [&](sqlite::Connection& c) -> Outcome<std::vector<std::string>> {
      VELMO_TRY(auto open, query<Pair>(
                               c, claimable_sql,
                               [](sqlite::Statement& s) -> Outcome<Pair> {
                                 VELMO_TRY(std::string role, lift(s.text(0)));
                                 VELMO_TRY(auto by, lift(s.optional_text(1)));
                                 return Pair{std::move(role), std::move(by)};
                               },
                               normal));
      std::vector<std::string> granted;
      for (auto& [role, by] : open) {
        // A role that left the model, or became a role for scripts, grants
        // nothing; its invitation goes with the others.
        if (!assignments::user_role(model, role).ok()) continue;
        VELMO_CHECK(lift(c.execute(grant_sql, user_id, role, by, time::utc_now())));
        granted.push_back(std::move(role));
      }
      VELMO_CHECK(lift(c.execute(claimed_sql, normal)));
      return granted;
    });
  });
}

Outcome<void> Store::saw(const User& user, const std::vector<std::string>& roles) {
  const std::string list = json::dump(json::Value(roles));
  const std::string now = time::utc_now();
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    VELMO_CHECK(lift(c.execute(saw_sql, user.id, user.email, user.name, list, now)));
    return {};
  });
}

Outcome<std::string> Store::login(std::string_view provider, std::string_view subject,
                                  const std::optional<std::string>& email) {
  std::optional<std::string> normal;
  if (email) normal = assignments::normal_email(*email);
  return sqlite().write([&](sqlite::Connection& c) {
    return sqlite::transaction(c, [&](sqlite::Connection& c) -> Outcome<std::string> {
      VELMO_TRY(auto known, query<std::string>(c, login_sql, text_at, provider, subject));
      if (!known.empty()) return std::move(known.front());
      std::string user;
      if (normal) {
        VELMO_TRY(auto same, query<std::string>(c, login_by_email_sql, text_at, *normal));
        if (!same.empty()) user = std::move(same.front());
      }
      if (user.empty()) user = id::new_id();
      VELMO_CHECK(lift(c.execute(new_login_sql, provider, subject, user, normal, time::utc_now())));
      return user;
    });
  });
}

}  // namespace velmo_core::store
