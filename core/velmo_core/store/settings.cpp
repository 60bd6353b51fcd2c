// The app's settings table as keys and texts, and the settings kept in it
// for the network: the hosts scripts and custom blocks may reach, and each
// outside service's settings. A stored text that can't be read is no error:
// it reads as nothing set.

#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {

namespace {

constexpr const char* setting_sql = "SELECT value FROM _velmo_settings WHERE key = ?1";
// One statement both adds and replaces; ON CONFLICT (key) needs `key` to be unique in the table.
constexpr const char* set_setting_sql =
    "INSERT INTO _velmo_settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
    "value = excluded.value";
constexpr const char* delete_setting_sql = "DELETE FROM _velmo_settings WHERE key = ?1";

constexpr const char* hosts_key = "allowed_hosts";

// The prefix keeps a service's key apart from the table's other keys: "mail" becomes
// "service.mail". The name itself is not checked here.
std::string service_key(std::string_view name) {
  return "service." + std::string(name);
}

}  // namespace

// No row gives nullopt, while a stored empty text gives "", so callers can tell the two apart.
Outcome<std::optional<std::string>> Store::setting(std::string_view key) {
  return sqlite().read([&](sqlite::Connection& c) -> Outcome<std::optional<std::string>> {
    VELMO_TRY(auto statement, lift(c.prepare(setting_sql)));
    VELMO_CHECK(lift(statement.bind_all(key)));
    VELMO_TRY(bool row, lift(statement.step()));
    if (!row) return std::optional<std::string>();
    VELMO_TRY(std::string value, lift(statement.text(0)));
    return std::optional<std::string>(std::move(value));
  });
}

// nullopt deletes the row, whereas "" is stored as a value. Deleting a key that isn't there
// succeeds, as the DELETE simply matches no row.
Outcome<void> Store::set_setting(std::string_view key, std::optional<std::string_view> value) {
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    if (value) {
      VELMO_CHECK(lift(c.execute(set_setting_sql, key, std::string(*value))));
    } else {
      VELMO_CHECK(lift(c.execute(delete_setting_sql, key)));
    }
    return {};
  });
}

// A missing row, malformed JSON and JSON that isn't a list of strings all give an empty list; a
// failure of the database is still returned as an error.
Outcome<std::vector<std::string>> Store::allowed_hosts() {
  VELMO_TRY(auto stored, setting(hosts_key));
  if (!stored) return std::vector<std::string>();
  auto hosts = json::from_text<std::vector<std::string>>(*stored);
  return hosts.ok() ? std::move(hosts).value() : std::vector<std::string>();
}

Outcome<void> Store::set_allowed_hosts(const std::vector<std::string>& patterns) {
  // Checked before the write, so a refused list leaves the stored one as it was.
  VELMO_CHECK(assignments::check_hosts(patterns));
  return set_setting(hosts_key, json::dump(json::Value(patterns)));
}

Outcome<json::Value> Store::service_settings(std::string_view name) {
  VELMO_TRY(auto stored, setting(service_key(name)));
  if (!stored) return json::Value::object();
  auto value = json::parse(*stored);
  // Only text that fails to parse becomes {}. Valid JSON of another kind, such as [1], is returned
  // as it is, so a caller can't count on an object.
  return value.ok() ? std::move(value).value() : json::Value::object();
}

// Replaces the whole stored value without merging members, and doesn't check its shape.
Outcome<void> Store::set_service_settings(std::string_view name, const json::Value& value) {
  return set_setting(service_key(name), json::dump(value));
}

}  // namespace velmo_core::store
