#pragma once
// Who holds which role, who is invited, who signed in; the app's secrets and
// the vault that keeps their values; the hosts scripts may reach. These are
// the records and rules of the store's operations on people, secrets and
// hosts (Store::assign, Store::set_secret, Store::set_allowed_hosts, ... in
// store.hpp); the functions here that take a connection run on whatever
// connection the caller holds, so a write can count admins inside its own
// transaction.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/url/url.hpp"

namespace velmo_core::model {
struct Model;
}
namespace velmo_core::store::sqlite {
class Connection;
}

namespace velmo_core::store::assignments {

// ---- people and roles ----

// A role held by a user. JSON {"userId", "role", "grantedBy", "grantedAt"}.
struct Assignment {
  std::string user_id;
  std::string role;
  std::optional<std::string> granted_by;  // null when no user granted it
  std::string granted_at;
  bool operator==(const Assignment&) const = default;
};

// A role promised to an e-mail address. JSON {"email", "role", "invitedBy",
// "invitedAt"}.
struct Invitation {
  std::string email;
  std::string role;
  std::optional<std::string> invited_by;
  std::string invited_at;
  bool operator==(const Invitation&) const = default;
};

// Someone who signed in. JSON {"id", "email", "name", "roles", "lastSeen"}.
struct Person {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::vector<std::string> roles;
  std::string last_seen;
  bool operator==(const Person&) const = default;
};

json::Value to_json(const Assignment& a);
json::Value to_json(const Invitation& i);
json::Value to_json(const Person& p);

// An e-mail address as invitations and logins store and compare it: trimmed
// of Unicode white space at both ends and lower-cased (full Unicode).
std::string normal_email(std::string_view email);
// Whether a normalised address has the form of one: an "@" that is not its
// first character, a "." somewhere after that first "@", no white space.
bool email_form(std::string_view normal);

// Nothing when `role` may be given to a user; else invalid-argument: "no role
// `{}` in the app's model: the roles are `a`, `b`" or "`{}` is a role for
// scripts only: it can't be given to a user".
Result<void, Error> user_role(const model::Model& model, std::string_view role);

// The owner's user id from the setting "owner", none without one.
Result<std::optional<std::string>, Error> owner(sqlite::Connection& c);

// The app's administrators: the owner first when there is one, then every
// user holding a role the model marks `admin`, each user once.
Result<std::vector<std::string>, Error> admins(sqlite::Connection& c, const model::Model& model);

// ---- hosts ----

// Nothing when every pattern is a host name or "*." and a domain (1 to 253
// letters, digits, hyphens and full stops with at least one full stop);
// else invalid-argument for the first other one, quoted, with examples.
Result<void, Error> check_hosts(const std::vector<std::string>& patterns);

// Whether a host matches one of the patterns (url.hpp), as the settings'
// hosts and a secret's hosts are matched.
using url::host_allowed;

// ---- secrets ----

// "Authorization" and "Bearer ": a use's header and prefix when its JSON
// leaves them out.
std::string authorization();
std::string bearer();

// Where a script may send a secret: to these hosts, in this header, after
// this prefix. JSON {"hosts", "header", "prefix"}.
struct SecretUse {
  std::vector<std::string> hosts;
  std::string header = authorization();
  std::string prefix = bearer();
  bool operator==(const SecretUse&) const = default;
};

// A secret as its administrator sees it, never its value. JSON {"name",
// "use" (null when none), "set", "source" (left out when none)}.
struct SecretInfo {
  std::string name;
  std::optional<SecretUse> use;
  bool set = false;
  std::optional<std::string> source;
  bool operator==(const SecretInfo&) const = default;
};

// A secret handed to a script run: only one with a value and a use.
struct ScriptSecret {
  std::string name;
  std::string value;
  SecretUse use;
  bool operator==(const ScriptSecret&) const = default;
};

json::Value to_json(const SecretUse& use);
json::Value to_json(const SecretInfo& info);

// Whether a secret's name is 1 to 64 characters of A-Z, 0-9 and "_".
bool secret_name(std::string_view name);

// Where the values of secrets live, installed by the host program
// (Store::set_vault). Any thread may call it, several at once. Errors are
// texts the store wraps as "the secret {}: {}".
class Vault {
 public:
  virtual ~Vault() = default;
  // The value kept for the name, none when there is none.
  virtual Result<std::optional<std::string>, std::string> get(std::string_view name) = 0;
  // Keeps the value for the name; none removes it.
  virtual Result<void, std::string> set(std::string_view name,
                                        std::optional<std::string_view> value) = 0;
  // Present when the values can't be changed from here: why, in words shown
  // to the user as they are.
  virtual std::optional<std::string> read_only() = 0;
  // The names the vault holds of its own accord (a server's environment),
  // listed even when the app file does not know them.
  virtual Result<std::vector<std::string>, std::string> names() = 0;
  // A short text naming where the name's value comes from, if it says.
  virtual std::optional<std::string> source(std::string_view name) = 0;
};

// Seals values so that they may stay in the app file without being readable
// there. No sealer is installed in this system; the store only reads the slot.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual std::string seal(std::string_view name, std::string_view value) = 0;
  // The value, or none when this sealer's key does not open the text.
  virtual std::optional<std::string> open(std::string_view name, std::string_view sealed) = 0;
};

}  // namespace velmo_core::store::assignments

namespace velmo_core::json {
// "hosts" required, "header" and "prefix" defaulted, other keys skipped; the
// array form of one to three values too.
template <>
struct Read<store::assignments::SecretUse> {
  static void read(Reader& r, store::assignments::SecretUse& out);
};
}  // namespace velmo_core::json
