#pragma once
// Who acts on the store, and how they reach it. Plain values: copied into
// every request, run and tool call that acts for someone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace velmo_core::store {

// A signed-in user of an app.
struct User {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool operator==(const User&) const = default;
};

// {"id": ..., "email": ... or null, "name": ... or null}: all three keys, always.
void to_json(json::Value& out, const User& user);

struct Caller {
  std::vector<std::string> roles;  // the role names, in their maker's order
  std::optional<User> user;        // none for a visitor and the system's own callers
  // Acts with a script's own role: no fallback role when none of its roles
  // exists; the read audit says "script-role".
  bool script_role = false;
  // A test user the developer acts as; the read audit says "test-user".
  bool test_user = false;
  bool operator==(const Caller&) const = default;
};

// How a caller's read or write reaches the store; travels beside the
// Caller, for the read audit. The store never branches on it.
enum class Via : std::uint8_t { api, export_, file, script, agent };

// "api", "export", "file", "script", "agent".
std::string_view via_name(Via via);
void to_json(json::Value& out, Via via);

}  // namespace velmo_core::store
