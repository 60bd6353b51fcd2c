#pragma once
// The administration routes of an app server: who the caller is, the people
// who used the app, its roles, role assignments and invitations, the hosts
// its scripts may reach, its secrets and its services' settings.
//
// Every handler keeps one order: the console's own refusal where the console
// manages the people, the body, the guard, the checks that need no store,
// the log message, the one store job, and the run-log entry once it
// succeeded. A refusal before the store job changes nothing and writes
// nothing to the run log.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "api/http/router.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/store/assignments.hpp"

namespace api::admin {

// POST /api/admin/assignments.
struct Assign {
  std::string user_id;  // "userId"
  std::string role;
};
// POST /api/admin/invitations.
struct Invite {
  std::string email;
  std::string role;
};
// PUT /api/admin/hosts.
struct Hosts {
  std::vector<std::string> hosts;
};
// A secret's use as a PUT gives it: absent (unchanged), null (removed:
// scripts never get the secret) or a use.
struct UseChange {
  bool given = false;
  std::optional<velmo_core::store::assignments::SecretUse> use;
};
// PUT /api/admin/secrets/{name}; a null value is no value.
struct Secret {
  std::optional<std::string> value;
  UseChange use;
};

// The sixteen routes, to be merged into the app's router.
http::Router routes(std::shared_ptr<AppState> state);

// GET /api/me: the caller, its roles, whether it administers the app.
http::Task<http::Response> me(std::shared_ptr<AppState> state, http::Request& request);
// GET /api/people: everyone who signed in.
http::Task<http::Response> people(std::shared_ptr<AppState> state, http::Request& request);
// GET /_admin: 303 to the page where the app is administered.
http::Response admin_page(const AppState& state);
// GET /api/admin/roles: the roles a user can be given.
http::Task<http::Response> roles(std::shared_ptr<AppState> state, http::Request& request);

// GET /api/admin/assignments: {"owner", "assignments", "invitations"}.
http::Task<http::Response> assignments(std::shared_ptr<AppState> state, http::Request& request);
// POST /api/admin/assignments: 201 with the assignment as stored.
http::Task<http::Response> assign(std::shared_ptr<AppState> state, http::Request& request);
// DELETE /api/admin/assignments/{user}/{role}: 204.
http::Task<http::Response> unassign(std::shared_ptr<AppState> state, http::Request& request);
// POST /api/admin/invitations: 201 with the invitation as stored (a
// repeated one keeps its first inviter and time).
http::Task<http::Response> invite(std::shared_ptr<AppState> state, http::Request& request);
// DELETE /api/admin/invitations/{email}/{role}: 204.
http::Task<http::Response> cancel(std::shared_ptr<AppState> state, http::Request& request);

// GET /api/admin/hosts: {"hosts", "called", "computed"}.
http::Task<http::Response> hosts(std::shared_ptr<AppState> state, http::Request& request);
// PUT /api/admin/hosts: 204.
http::Task<http::Response> set_hosts(std::shared_ptr<AppState> state, http::Request& request);
// GET /api/admin/secrets: {"secrets"[, "readOnly"]}, never a value.
http::Task<http::Response> secrets(std::shared_ptr<AppState> state, http::Request& request);
// PUT /api/admin/secrets/{name}: 204.
http::Task<http::Response> set_secret(std::shared_ptr<AppState> state, http::Request& request);
// DELETE /api/admin/secrets/{name}: 204.
http::Task<http::Response> remove_secret(std::shared_ptr<AppState> state, http::Request& request);
// GET /api/admin/services: {"services"}, one view per service scripts use.
http::Task<http::Response> services(std::shared_ptr<AppState> state, http::Request& request);
// PUT /api/admin/services/{name}: 204.
http::Task<http::Response> set_service(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::admin

namespace velmo_core::json {
template <>
struct Read<api::admin::Assign> {
  static void read(Reader& r, api::admin::Assign& out) {
    r.record("Assign", Unknown::refuse, required("userId", out.user_id),
             required("role", out.role));
  }
};
template <>
struct Read<api::admin::Invite> {
  static void read(Reader& r, api::admin::Invite& out) {
    r.record("Invite", Unknown::refuse, required("email", out.email), required("role", out.role));
  }
};
template <>
struct Read<api::admin::Hosts> {
  static void read(Reader& r, api::admin::Hosts& out) {
    r.record("Hosts", Unknown::refuse, required("hosts", out.hosts));
  }
};
template <>
struct Read<api::admin::UseChange> {
  static void read(Reader& r, api::admin::UseChange& out) {
    out.given = true;
    json::read(r, out.use);
  }
};
template <>
struct Read<api::admin::Secret> {
  static void read(Reader& r, api::admin::Secret& out) {
    r.record("Secret", Unknown::refuse, defaulted("value", out.value), defaulted("use", out.use));
  }
};
}  // namespace velmo_core::json
