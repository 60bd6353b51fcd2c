#pragma once
// The client of the maker's console functions: each call is one POST of
// {"data": ...} with the user's ID token, answered by {"result": ...} or
// {"error": {status, message, details}}. Also the console's endpoint
// settings from the environment, and the records read from its answers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/http/client.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::runtime {
class Runtime;
}

namespace desktop::console {

using velmo_core::http::Task;
namespace json = velmo_core::json;

// Why a call gave no result. `status` is the console's own, or
// "unavailable", "unimplemented", "internal"; the message is shown alone.
struct Refused {
  std::string status;
  std::string message;
  json::Value details;  // null when the console gave none
};

template <class T>
using Answer = velmo_core::Result<T, Refused>;

struct AppToken {
  std::string token;
  std::int64_t expires_at = 0;
};

struct AppUser {
  std::string email;
  std::optional<std::string> name;
  std::vector<std::string> roles;
  bool signed_in = false;
};
// {"email", "name", "roles", "signedIn"} in that order, null for no name.
json::Value to_json(const AppUser& user);

struct AppUsers {
  std::vector<AppUser> users;
  std::map<std::string, std::string> roles;
};

struct NewApp {
  std::string app_id;
  std::string subdomain;
  std::string url;
};

// The environment variable's value when it is set, valid UTF-8 and not
// white space only (taken unchanged); else the fallback. Either way without
// trailing slashes.
std::string setting(std::string_view name, std::string_view fallback);
// The console functions' base: VELMO_FUNCTIONS_URL, else the built-in one.
std::string functions_url();
// The model gateway's base: VELMO_GATEWAY_URL, else the functions base
// followed by "/claudeGateway".
std::string gateway_url();

// "{status} {reason}", as "502 Bad Gateway"; the number alone for a status
// without a standard reason.
std::string status_line(int status);

class Console {
 public:
  // The base without trailing slashes, and one client for every call (30 s
  // a request, no redirects). A client that can't be built stops the task.
  static Console make(std::string_view base);
  static Console make(std::string_view base, velmo_core::runtime::Runtime& rt,
                      velmo_core::http::Options options);

  const std::string& base() const { return base_; }

  // The function's result, any JSON value (null included), or why not.
  Task<Answer<json::Value>> call(std::string id_token, std::string function,
                                 json::Value data) const;

  // `call`, its result read as T (from its object or its array form).
  template <class T>
  Task<Answer<T>> typed(std::string id_token, std::string function, json::Value data) const {
    auto answer = co_await exchange(std::move(id_token), function, std::move(data));
    if (!answer) co_return velmo_core::err(std::move(answer).error());
    auto read = read_result<T>(answer->body);
    if (!read)
      co_return velmo_core::err(Refused{"internal", function + "'s answer: " + read.error().message,
                                        nullptr});
    co_return std::move(*read);
  }

  Task<Answer<AppToken>> issue_app_token(std::string id_token, std::string app_id) const;
  // "subdomain" is sent only when one was chosen.
  Task<Answer<NewApp>> create_app(std::string id_token, std::string organization_id,
                                  std::string name, std::optional<std::string> subdomain) const;

 private:
  struct Exchanged {
    json::Value result;
    std::string body;  // the whole answer, for typed readers that see duplicates
  };
  Console(std::string base, velmo_core::http::Client client)
      : base_(std::move(base)), client_(std::move(client)) {}
  Task<Answer<Exchanged>> exchange(std::string id_token, const std::string& function,
                                   json::Value data) const;

  // The value at "result" of the answer's object, read strictly as T.
  template <class T>
  static velmo_core::Result<T, json::Error> read_result(std::string_view body) {
    return json::read_text<T>(body, json::Input::value, [](json::Reader& r, T& out) {
      r.map([&out](json::Reader& inner, const std::string& key) {
        if (key == "result")
          json::read(inner, out);
        else
          inner.skip();
      });
    });
  }

  std::string base_;
  velmo_core::http::Client client_;
};

}  // namespace desktop::console

namespace velmo_core::json {
template <>
struct Read<desktop::console::AppToken> {
  static void read(Reader& r, desktop::console::AppToken& out) {
    r.record("AppToken", Unknown::skip, required("token", out.token),
             required("expiresAt", out.expires_at));
  }
};
template <>
struct Read<desktop::console::AppUser> {
  static void read(Reader& r, desktop::console::AppUser& out) {
    r.record("AppUser", Unknown::skip, required("email", out.email), defaulted("name", out.name),
             required("roles", out.roles), defaulted("signedIn", out.signed_in));
  }
};
template <>
struct Read<desktop::console::AppUsers> {
  static void read(Reader& r, desktop::console::AppUsers& out) {
    r.record("AppUsers", Unknown::skip, required("users", out.users),
             required("roles", out.roles));
  }
};
template <>
struct Read<desktop::console::NewApp> {
  static void read(Reader& r, desktop::console::NewApp& out) {
    r.record("NewApp", Unknown::skip, required("appId", out.app_id),
             required("subdomain", out.subdomain), required("url", out.url));
  }
};
}  // namespace velmo_core::json
