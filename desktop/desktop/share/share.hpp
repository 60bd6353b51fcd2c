#pragma once
// Sharing an app published on Velmo Cloud: the roles it can be shared under
// and its general access, read from its model; the address to share with;
// and the console's three sharing calls, whose refusals become sentences.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/cloud/cloud.hpp"
#include "desktop/console/console.hpp"
#include "desktop/desktop.hpp"

namespace desktop::share {

using cloud::Account;
using cloud::Result;
using velmo_core::http::Task;
namespace json = velmo_core::json;

// A role the app can be shared under.
struct Role {
  std::string name;
  std::string label;  // the model's label, else the name
  bool operator==(const Role&) const = default;
};
// The roles that signed-in people and visitors get without an assignment.
struct Access {
  std::optional<std::string> signed_in;
  std::optional<std::string> public_;
  bool operator==(const Access&) const = default;
};
// {"name", "label"}; {"signedIn", "public"}, none as null.
json::Value to_json(const Role& role);
json::Value to_json(const Access& access);

// The roles offered (not those for scripts only, in the model's order) and
// the general access, from app.json as JSON. Never fails.
std::pair<std::vector<Role>, Access> of_model(const json::Value& model);

// The address trimmed and lower-cased, or "“{}” isn't an e-mail address."
Result<std::string> address(std::string_view text);

// The sentence a console refusal of a sharing call becomes.
std::string said(const console::Refused& refusal);

// The account's ID token: "Sign in to Velmo Console first." without one.
Task<Result<std::string>> id_token(Account account);
// Who may use the published app, and its roles.
Task<Result<console::AppUsers>> users(Account account, cloud::Link link);
// Whether the console made a new invitation or assignment.
Task<Result<bool>> share(Account account, cloud::Link link, std::string email,
                         std::vector<std::string> roles);
// Whether the console removed anything; the e-mail goes as given.
Task<Result<bool>> unshare(Account account, cloud::Link link, std::string email);

}  // namespace desktop::share

namespace desktop {
// The app's cloud link, or "The app isn't on Velmo Cloud yet: Publish and
// share puts it there."
velmo_core::Result<cloud::Link, std::string> shared_link(const Desktop& desktop,
                                                         std::string_view id);
}  // namespace desktop
