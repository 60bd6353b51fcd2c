/*
 * Reads the roles and general access out of an app's model, checks e-mail addresses, and makes the
 * signed-in calls to Velmo Console that list, add and remove an app's users. The three calls share
 * one path: `id_token` gives the token, the cloud link gives the app's id, and a refusal passes
 * through `said` to become the error text. Each step returns early with its failure, so the
 * console is called only once a token is there.
 */
#include "desktop/share/share.hpp"

#include "velmo_core/text.hpp"

namespace desktop::share {

namespace vc = velmo_core;

namespace {

// Whether the console's answer holds the boolean true at `key`.
bool console_said_yes(const json::Value& answer, const char* key) {
  // Anything but a boolean true counts as no: a missing key, the number 1 and the text "true"
  // alike.
  if (!answer.is_object()) return false;
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

json::Value to_json(const Role& role) {
  json::Value v = json::Value::object();
  v["name"] = role.name;
  v["label"] = role.label;
  return v;
}

json::Value to_json(const Access& access) {
  json::Value v = json::Value::object();
  v["signedIn"] = access.signed_in ? json::Value(*access.signed_in) : json::Value();
  v["public"] = access.public_ ? json::Value(*access.public_) : json::Value();
  return v;
}

// Parts of the wrong type are passed over, so a damaged model gives fewer roles or no access
// instead of a failure. With roles {"clerk": {"label": "Office"}, "job": {"scriptsOnly": true}}
// the result is the one role "clerk", labelled "Office".
std::pair<std::vector<Role>, Access> of_model(const json::Value& model) {
  std::pair<std::vector<Role>, Access> out;
  if (!model.is_object()) return out;
  if (auto roles = model.find("roles"); roles != model.end() && roles->is_object()) {
    for (const auto& [name, role] : roles->items()) {
      // The name stands in until a text label is found, so a role whose value isn't an object is
      // still offered, under its name.
      std::string label = name;
      if (role.is_object()) {
        auto only = role.find("scriptsOnly");
        if (only != role.end() && only->is_boolean() && only->get<bool>()) continue;
        auto given = role.find("label");
        if (given != role.end() && given->is_string()) label = given->get<std::string>();
      }
      out.first.push_back({name, std::move(label)});
    }
  }
  if (auto access = model.find("access"); access != model.end() && access->is_object()) {
    // A value that isn't text reads the same as a missing one.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = access->find(key);
      if (it == access->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    out.second.signed_in = text("signedIn");
    out.second.public_ = text("public");
  }
  return out;
}

// Checks only the shape: one "@" with something before it, and after it a domain that has a dot
// but neither starts nor ends with one. So "a@b" and "a@.b" are refused.
Result<std::string> address(std::string_view text) {
  const std::string_view trimmed = vc::text::trim(text);
  const std::string lowered = vc::text::lower(trimmed);
  auto refuse = [&] {
    // The refused text may be invalid UTF-8, hence the replacement before it is quoted in the
    // sentence.
    return vc::err("“" + vc::text::valid_or_replaced(lowered) + "” isn't an e-mail address.");
  };
  if (!vc::text::valid_utf8(trimmed) || vc::text::has_white_space(lowered)) return refuse();
  const auto at = lowered.find('@');
  if (at == std::string::npos || at == 0) return refuse();
  const std::string_view domain = std::string_view(lowered).substr(at + 1);
  // `at` is the first "@", so finding another in the domain is enough to refuse a second one.
  if (domain.empty() || domain.find('@') != std::string_view::npos ||
      domain.find('.') == std::string_view::npos || domain.front() == '.')
    return refuse();
  // The domain isn't empty by now, so there is a last character to look at.
  if (lowered.back() == '.') return refuse();
  return lowered;
}

// Two statuses get a sentence that says what to do next; any other passes on the console's own
// message.
std::string said(const console::Refused& refusal) {
  if (refusal.status == "permission-denied")
    return "Only the app's admins share it: ask one of them, or an owner of its organization.";
  if (refusal.status == "unimplemented")
    return "Velmo Console doesn't share apps from Velmo Studio yet: invite them from the app's "
           "page in Velmo Console meanwhile (Deploy › Open in Velmo Console).";
  return "Velmo Console: " + refusal.message;
}

// There are two ways to have no token: the lookup fails, which keeps its own error, or it succeeds
// with nothing, which means nobody is signed in.
Task<Result<std::string>> id_token(Account account) {
  auto token = co_await account::id_token(account.velmo, account.secrets);
  if (!token) co_return vc::err(std::move(token).error());
  if (!*token) co_return vc::err(std::string("Sign in to Velmo Console first."));
  co_return std::move((*token)->first);
}

Task<Result<console::AppUsers>> users(Account account, cloud::Link link) {
  auto token = co_await id_token(account);
  if (!token) co_return vc::err(std::move(token).error());
  json::Value data = json::Value::object();
  data["appId"] = link.app;
  auto answer = co_await account.velmo.functions().typed<console::AppUsers>(
      std::move(*token), "appUsers", std::move(data));
  if (!answer) co_return vc::err(said(answer.error()));
  co_return std::move(*answer);
}

// The address and the roles are checked before the token is asked for, so a typing mistake is
// reported even to someone who isn't signed in. The roles aren't compared with the model here. A
// false result is still a success: the console accepted the call but reported nothing created.
Task<Result<bool>> share(Account account, cloud::Link link, std::string email,
                         std::vector<std::string> roles) {
  auto checked = address(email);
  if (!checked) co_return vc::err(std::move(checked).error());
  if (roles.empty()) co_return vc::err(std::string("Pick a role."));
  auto token = co_await id_token(account);
  if (!token) co_return vc::err(std::move(token).error());
  json::Value data = json::Value::object();
  data["appId"] = link.app;
  data["email"] = *checked;
  data["roles"] = roles;
  auto answer = co_await account.velmo.functions().call(std::move(*token), "shareApp", std::move(data));
  if (!answer) co_return vc::err(said(answer.error()));
  co_return console_said_yes(*answer, "created");
}

// The e-mail doesn't go through `address`, so an entry that the check would refuse can still be
// named for removal.
Task<Result<bool>> unshare(Account account, cloud::Link link, std::string email) {
  auto token = co_await id_token(account);
  if (!token) co_return vc::err(std::move(token).error());
  json::Value data = json::Value::object();
  data["appId"] = link.app;
  data["email"] = email;
  auto answer =
      co_await account.velmo.functions().call(std::move(*token), "unshareApp", std::move(data));
  if (!answer) co_return vc::err(said(answer.error()));
  co_return console_said_yes(*answer, "removed");
}

}  // namespace desktop::share

namespace desktop {

// The link is read from the app's data folder on each call, so a link written there since the last
// call is seen.
velmo_core::Result<cloud::Link, std::string> shared_link(const Desktop& desktop,
                                                         std::string_view id) {
  auto link = cloud::link(desktop.apps->data_dir(id));
  if (!link)
    return velmo_core::err(
        std::string("The app isn't on Velmo Cloud yet: Publish and share puts it there."));
  return *link;
}

}  // namespace desktop
