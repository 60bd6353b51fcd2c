// The pure half of the people, secrets and hosts rules: records and their
// JSON, e-mail normalisation, host patterns, secret names. The halves that
// read the app file are in people.cpp, secrets.cpp and settings.cpp.

#include "velmo_core/store/assignments.hpp"

#include "velmo_core/text.hpp"

namespace velmo_core::store::assignments {

namespace {

// Turns the people and secrets records into JSON objects and judges hosts, e-mail addresses and
// secret names by their form alone. An address has to go through normal_email before email_form,
// which neither trims nor changes case. check_hosts hands each pattern to host_pattern and stops
// at the first one refused. An absent optional is written as null, so its key stays in the object;
// a secret's source is the exception and is left out.
json::Value optional_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool host_pattern(std::string_view pattern) {
  std::string_view name = pattern;
  // A star is accepted only in a leading "*.", since host_char refuses it anywhere else.
  // "*.example.com" is checked as "example.com"; "*.com" leaves "com", which has no full stop and
  // is refused, and "*." leaves nothing. The 253 limit applies to what remains.
  if (pattern.size() > 1 && pattern.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253) return false;
  if (name.find('.') == std::string_view::npos) return false;
  for (char c : name) {
    if (!host_char(c)) return false;
  }
  return true;
}

}  // namespace

json::Value to_json(const Assignment& a) {
  json::Value out = json::Value::object();
  out["userId"] = a.user_id;
  out["role"] = a.role;
  out["grantedBy"] = optional_text(a.granted_by);
  out["grantedAt"] = a.granted_at;
  return out;
}

json::Value to_json(const Invitation& i) {
  json::Value out = json::Value::object();
  out["email"] = i.email;
  out["role"] = i.role;
  out["invitedBy"] = optional_text(i.invited_by);
  out["invitedAt"] = i.invited_at;
  return out;
}

json::Value to_json(const Person& p) {
  json::Value out = json::Value::object();
  out["id"] = p.id;
  out["email"] = optional_text(p.email);
  out["name"] = optional_text(p.name);
  out["roles"] = p.roles;
  out["lastSeen"] = p.last_seen;
  return out;
}

std::string normal_email(std::string_view email) {
  return text::lower(text::trim(email));
}

bool email_form(std::string_view normal) {
  std::size_t at = normal.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (normal.find('.', at + 1) == std::string_view::npos) return false;
  return !text::has_white_space(normal);
}

Result<void, Error> check_hosts(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (!host_pattern(pattern)) {
      return err(Error::invalid(text::quoted(pattern) +
                                " is not a host name: `api.example.com`, or `*.example.com`"));
    }
  }
  return {};
}

std::string authorization() {
  return "Authorization";
}
std::string bearer() {
  return "Bearer ";
}

json::Value to_json(const SecretUse& use) {
  json::Value out = json::Value::object();
  out["hosts"] = use.hosts;
  out["header"] = use.header;
  out["prefix"] = use.prefix;
  return out;
}

json::Value to_json(const SecretInfo& info) {
  json::Value out = json::Value::object();
  out["name"] = info.name;
  out["use"] = info.use ? to_json(*info.use) : json::Value(nullptr);
  out["set"] = info.set;
  if (info.source) out["source"] = *info.source;
  return out;
}

bool secret_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Lower case is refused, not converted: "API_KEY_2" passes, "api_key" fails on its first
    // letter. A digit may come first.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace velmo_core::store::assignments

namespace velmo_core::json {

void Read<store::assignments::SecretUse>::read(Reader& r, store::assignments::SecretUse& out) {
  r.record("SecretUse", Unknown::skip, required("hosts", out.hosts),
           defaulted("header", out.header), defaulted("prefix", out.prefix));
}

}  // namespace velmo_core::json
