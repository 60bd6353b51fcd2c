// People, assignments, invitations and logins as the app file holds them:
// the reads, and the writes that need nothing of the model. The rules that
// do (which roles may be given, who administers) are in roles.cpp.

#include <algorithm>

#include "velmo_core/id.hpp"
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

// The sort makes the list come back in the same order however the rows were inserted.
constexpr const char* roles_of_sql =
    "SELECT role FROM _velmo_role_assignments WHERE user_id = ?1 ORDER BY role";
constexpr const char* assignments_sql =
    "SELECT user_id, role, granted_by, granted_at FROM _velmo_role_assignments "
    "ORDER BY user_id, "
    "role";
constexpr const char* invitations_sql =
    "SELECT email, role, invited_by, invited_at FROM _velmo_invitations ORDER "
    "BY email, role";
// Latest seen come first, and the id settles equal times, so the order is the same from one call
// to the next.
constexpr const char* people_sql =
    "SELECT id, email, name, roles, last_seen FROM _velmo_people ORDER BY "
    "last_seen DESC, id";
constexpr const char* owner_sql = "SELECT value FROM _velmo_settings WHERE key = 'owner'";
constexpr const char* cancel_sql = "DELETE FROM _velmo_invitations WHERE email = ?1 AND role = ?2";
// A first sighting inserts the row and a later one overwrites every column but the id. Nothing
// falls back to the stored value, so a NULL email or name replaces one recorded earlier.
constexpr const char* saw_sql =
    "INSERT INTO _velmo_people (id, email, name, roles, last_seen) VALUES (?1, "
    "?2, ?3, ?4, ?5) ON "
    "CONFLICT (id) DO UPDATE SET email = excluded.email, name = excluded.name, "
    "roles = "
    "excluded.roles, last_seen = excluded.last_seen";
constexpr const char* login_sql =
    "SELECT user_id FROM _velmo_logins WHERE provider = ?1 AND subject = ?2";
// Several logins may carry one address; the one created first decides which user it stands for.
constexpr const char* login_by_email_sql =
    "SELECT user_id FROM _velmo_logins WHERE email = ?1 ORDER BY created_at "
    "LIMIT 1";
constexpr const char* new_login_sql =
    "INSERT INTO _velmo_logins (provider, subject, user_id, email, created_at) "
    "VALUES (?1, ?2, "
    "?3, ?4, ?5)";

// Text that doesn't parse as a JSON list of strings gives an empty list instead of an error, so
// one unreadable cell doesn't make the whole of Store::people fail.
std::vector<std::string> role_list(std::string_view text) {
  auto read = json::from_text<std::vector<std::string>>(text);
  return read.ok() ? std::move(read).value() : std::vector<std::string>();
}

Outcome<std::vector<std::string>> roles_of_user(sqlite::Connection& c, std::string_view user) {
  return rows::query<std::string>(c, roles_of_sql, text_at, user);
}

}  // namespace

// ---- the module's rules ----

namespace assignments {

// Works on a connection the caller already holds, so it can run inside a larger read or write;
// Store::owner wraps it in a read of its own. A missing row is a success holding nothing, distinct
// from a failed query.
Result<std::optional<std::string>, Error> owner(sqlite::Connection& c) {
  VELMO_TRY(auto found, rows::query<std::string>(c, owner_sql, text_at));
  if (found.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found.front()));
}

}  // namespace assignments

// ---- reads ----

Outcome<std::vector<assignments::Assignment>> Store::assignments() {
  using assignments::Assignment;
  return sqlite().read([](sqlite::Connection& c) {
    // The column numbers follow the order of the SELECT list, so the two must change together. The
    // first column that fails to read ends the whole call with its error.
    return rows::query<Assignment>(c, assignments_sql, [](sqlite::Statement& s) -> Outcome<Assignment> {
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
    return rows::query<Invitation>(c, invitations_sql, [](sqlite::Statement& s) -> Outcome<Invitation> {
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
    return rows::query<Person>(c, people_sql, [](sqlite::Statement& s) -> Outcome<Person> {
      Person p;
      VELMO_TRY(p.id, lift(s.text(0)));
      VELMO_TRY(p.email, lift(s.optional_text(1)));
      VELMO_TRY(p.name, lift(s.optional_text(2)));
      // The cell holds the JSON that Store::saw wrote, so it is read as text first and then
      // parsed.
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

// ---- writes ----

Outcome<void> Store::cancel_invitation(std::string_view email, std::string_view role) {
  // The stored address is compared exactly, so the argument has to be in normal form before the
  // DELETE can match it.
  const std::string normal = assignments::normal_email(email);
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    // The count of deleted rows tells a real cancellation from a missing one: cancelling the same
    // invitation twice succeeds, then gives not-found.
    VELMO_TRY(std::int64_t removed, lift(c.execute(cancel_sql, normal, role)));
    if (removed == 0) {
      return err(
          Error::not_found("no invitation of " + normal + " to `" + std::string(role) + "`"));
    }
    return {};
  });
}

Outcome<void> Store::saw(const User& user, const std::vector<std::string>& roles) {
  // Kept as JSON text in one column, the form role_list reads back.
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
    // Both lookups and the insert share one transaction, so the id is chosen and stored as one
    // step.
    return sqlite::transaction(c, [&](sqlite::Connection& c) -> Outcome<std::string> {
      VELMO_TRY(auto known, rows::query<std::string>(c, login_sql, text_at, provider, subject));
      // A known provider and subject settle the user at once: the email passed in is neither
      // compared nor stored.
      if (!known.empty()) return std::move(known.front());
      std::string user;
      if (normal) {
        // For example, a login by provider A with a new address gets a fresh id; a later one by
        // provider B with that address finds no row of its own, takes the id from A's row here,
        // and is then stored as a second row for the same user.
        VELMO_TRY(auto same, rows::query<std::string>(c, login_by_email_sql, text_at, *normal));
        if (!same.empty()) user = std::move(same.front());
      }
      // An empty id means that no address was given or none matched.
      if (user.empty()) user = id::new_id();
      // The address is stored in normal form, which is what the lookup by email compares with on
      // later logins.
      VELMO_CHECK(lift(c.execute(new_login_sql, provider, subject, user, normal, time::utc_now())));
      return user;
    });
  });
}

}  // namespace velmo_core::store
