// Whose eyes a read of records uses. An unknown role is not refused here:
// the role policy passes over the names the model lacks, so it reads as no
// role, and the model's role for a signed-in user stands in.

#include "api/tools/reader.hpp"

#include "api/mcp/arguments.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

std::optional<std::string> user_text(const Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

vc::Result<Reader, std::string> reader(const Value& arguments, vc::store::Store& store) {
  const Value& user = mcp::member(arguments, "user");
  if (user.is_null()) {
    if (mcp::member(arguments, "developer") == Value(true)) {
      return Reader{std::make_shared<const vc::store::Unrestricted>(), vc::store::Caller{}};
    }
    return vc::err(std::string(
        "say whose eyes to read with: `user`, a test user (`{\"id\": \"test\", \"roles\": "
        "[\"manager\"]}`: the roles are in list_roles), or `\"developer\": true` to read every "
        "record as the developer (an app without roles yet)"));
  }
  if (!user.is_object()) return vc::err(std::string("user must be an object with an id"));
  auto id = user_text(user, "id");
  if (!id) return vc::err(std::string("user.id is required"));
  vc::store::Caller caller;
  if (auto roles = user.find("roles"); roles != user.end() && roles->is_array()) {
    for (const Value& role : *roles) {
      if (role.is_string()) caller.roles.push_back(role.get<std::string>());
    }
  } else {
    auto assigned = store.roles_of(*id);
    if (!assigned) return vc::err(std::move(assigned).error().message);
    caller.roles = std::move(*assigned);
  }
  caller.user = vc::store::User{std::move(*id), user_text(user, "email"), user_text(user, "name")};
  return Reader{std::make_shared<const vc::permissions::RolePolicy>(), std::move(caller)};
}

Value with_masked(Value result, const std::vector<std::string>& masked) {
  if (masked.empty()) return result;
  result["masked"] = masked;
  return result;
}

}  // namespace api::tools
