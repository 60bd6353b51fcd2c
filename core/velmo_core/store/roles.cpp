// The rules of roles: which may be given to a user, who administers the
// app, and the writes that apply them. Every write that could leave the app
// without an admin counts the admins inside its own transaction, on the
// writer, so two withdrawals racing for the last two admin roles can't both
// pass.

#include <algorithm>

#include "velmo_core/model/model.hpp"
#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/rows.hpp"
#include "velmo_core/store/sqlite/transaction.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::store {

namespace {

using rows::text_at;

// Reads every assignment, because the table holds only role names: which of them make an admin is
// known from the model alone, so `admins` sorts them out in code.
constexpr const char* holders_sql = "SELECT user_id, role FROM _velmo_role_assignments";
// Shared by `assign` and `claim_invitations`. A grant that collides with a stored one changes
// nothing, so the first granter and time stay as they were.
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
// Matched on the address exactly as bound, so the caller must pass it through `normal_email`
// first, as `invite` does before storing it.
constexpr const char* claimable_sql =
    "SELECT role, invited_by FROM _velmo_invitations WHERE email = ?1";
constexpr const char* claimed_sql = "DELETE FROM _velmo_invitations WHERE email = ?1";

// The result points into `model` and is null for a name the model doesn't have. Stored rows can
// name such a role, so callers must check for null.
const model::Role* role_named(const model::Model& model, std::string_view name) {
  return model.roles.find(name);
}

}  // namespace

namespace assignments {

// Says whether a role may go to a user. `assign` and `invite` hand its error back to their caller,
// while `claim_invitations` only uses it to skip a role. `unassign` doesn't ask it, so an
// assignment whose role has left the model can still be withdrawn.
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

// The owner, if there is one, comes first, followed by each user who holds a role the given model
// marks as admin. It reads through the connection it is given, so inside a transaction it sees
// that transaction's own uncommitted changes; `unassign` depends on this.
Result<std::vector<std::string>, Error> admins(sqlite::Connection& c, const model::Model& model) {
  std::vector<std::string> out;
  VELMO_TRY(auto first, owner(c));
  if (first) out.push_back(std::move(*first));
  using Pair = std::pair<std::string, std::string>;
  VELMO_TRY(auto holders, rows::query<Pair>(c, holders_sql, [](sqlite::Statement& s) -> Outcome<Pair> {
              VELMO_TRY(std::string user, lift(s.text(0)));
              VELMO_TRY(std::string role, lift(s.text(1)));
              return Pair{std::move(user), std::move(role)};
            }));
  for (auto& [user, role] : holders) {
    const model::Role* found = role_named(model, role);
    // An assignment whose role is gone from the model makes nobody an admin, even though its row
    // is still stored.
    if (!found || !found->admin) continue;
    // Keeps each user once: an owner who also holds an admin role, or a user with two admin roles,
    // gives a single entry.
    if (std::find(out.begin(), out.end(), user) == out.end()) out.push_back(std::move(user));
  }
  return out;
}

}  // namespace assignments

Outcome<bool> Store::is_admin(const model::Model& model, std::string_view user_id) {
  return sqlite().read([&](sqlite::Connection& c) -> Outcome<bool> {
    VELMO_TRY(auto list, assignments::admins(c, model));
    return std::find(list.begin(), list.end(), user_id) != list.end();
  });
}

Outcome<assignments::Assignment> Store::assign(const model::Model& model,
                                               const std::optional<std::string>& by,
                                               std::string_view user_id, std::string_view role) {
  VELMO_CHECK(assignments::user_role(model, role));
  if (user_id.empty()) return err(Error::invalid("the user needs an id"));
  // Without a `by` there is nobody to compare, so the rule against granting to oneself doesn't
  // apply.
  if (by && *by == user_id) {
    return err(Error::denied("an admin can't give a role to themselves: another admin does"));
  }
  const std::string now = time::utc_now();
  // The writer lock is held across the insert and the read-back, so the row
  // read is the one this call left, or the first grant it ran into.
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<assignments::Assignment> {
    // The number of inserted rows is ignored on purpose: zero means the user already holds the
    // role, which is a success here. The read-back below then answers with the stored granter and
    // time rather than `by` and `now`.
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
  // The delete comes before the count, so the transaction is what puts the row back when the count
  // refuses the withdrawal.
  return sqlite().write([&](sqlite::Connection& c) {
    return sqlite::transaction(c, [&](sqlite::Connection& c) -> Outcome<void> {
      VELMO_TRY(std::int64_t removed, lift(c.execute(withdraw_sql, user_id, role)));
      if (removed == 0) {
        return err(Error::not_found(std::string(user_id) + " doesn't have the role `" +
                                    std::string(role) + "`"));
      }
      const model::Role* found = role_named(model, role);
      // Only the loss of an admin role can shrink the list of admins, so other roles, and roles
      // the model no longer has, skip the count.
      if (found && found->admin) {
        // Counted with the row already gone. With no owner and two holders A and B, withdrawing A
        // leaves [B] and passes; withdrawing B next leaves an empty list and fails. While there is
        // an owner, the list is never empty.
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
  // The normal form is what gets checked, stored and returned; the error message shows the address
  // as it was typed.
  const std::string normal = assignments::normal_email(email);
  if (!assignments::email_form(normal)) {
    return err(Error::invalid(text::quoted(email) + " is not an e-mail address"));
  }
  const std::string now = time::utc_now();
  // Answered as stored: a repeated invitation keeps, and shows, its first
  // inviter and time, as a repeated grant does.
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<assignments::Invitation> {
    // As in `assign`, an insert that adds nothing isn't an error; the select after it fetches
    // whichever row stands.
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

Outcome<std::vector<std::string>> Store::claim_invitations(const model::Model& model,
                                                           std::string_view user_id,
                                                           std::string_view email) {
  const std::string normal = assignments::normal_email(email);
  using Pair = std::pair<std::string, std::optional<std::string>>;
  // Grants and the removal of the invitations succeed or fail together: an error halfway leaves
  // the invitations open for another try. An address without invitations gives an empty list, not
  // an error.
  return sqlite().write([&](sqlite::Connection& c) {
    return sqlite::transaction(c, [&](sqlite::Connection& c) -> Outcome<std::vector<std::string>> {
      VELMO_TRY(auto open, rows::query<Pair>(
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
        // The inviter is recorded as the granter, with the time of the claim rather than of the
        // invitation. A role the user already holds keeps its stored row but is still listed in
        // the answer.
        VELMO_CHECK(lift(c.execute(grant_sql, user_id, role, by, time::utc_now())));
        granted.push_back(std::move(role));
      }
      // Deletes by address alone, which is sound because the select above ran in the same
      // transaction on the writer: no invitation can slip in between and be removed unread. A
      // second claim finds nothing left.
      VELMO_CHECK(lift(c.execute(claimed_sql, normal)));
      return granted;
    });
  });
}

}  // namespace velmo_core::store
