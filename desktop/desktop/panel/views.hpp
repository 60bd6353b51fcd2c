#pragma once
// What the panel's answers carry: the views as JSON, the one way any answer
// value becomes JSON (`answer`), and the running of an action in the
// background with a dialog for its failure (`apart`).

#include <optional>
#include <string>
#include <vector>

#include "desktop/apps/grants.hpp"
#include "desktop/desktop.hpp"
#include "desktop/panel/ask.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/versions/versions.hpp"

namespace desktop {

// The migrations waiting for the app's running data, or why they couldn't
// be listed (then `pending` is empty).
struct Migrations {
  std::vector<std::string> pending;
  std::optional<std::string> error;

  bool operator==(const Migrations&) const = default;
};

// {"pending", "error"}, in this order; no error is null.
velmo_core::json::Value to_json(const Migrations& migrations);

}  // namespace desktop

namespace desktop::panel {

namespace detail {

inline Json json_of(const std::string& text) { return Json(text); }
inline Json json_of(bool flag) { return Json(flag); }
inline Json json_of(const Json& value) { return value; }
template <class T>
Json json_of(const T& value) {
  using desktop::to_json;
  using velmo_core::versions::to_json;
  return to_json(value);
}
template <class T>
Json json_of(const std::vector<T>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(json_of(v));
  return out;
}
template <class T>
Json json_of(const std::optional<T>& value) {
  return value ? json_of(*value) : Json(nullptr);
}

// The JSON writer's description when `value` can't be written (a text
// that is not UTF-8), else none.
std::optional<std::string> unwritable(const Json& value);

}  // namespace detail

// A request's answer from a record, list or optional value (absent: null);
// a value the JSON writer refuses gives its description as the failure.
template <class T>
Answer answer(const T& value) {
  Json json = detail::json_of(value);
  if (auto refused = detail::unwritable(json)) return velmo_core::err(std::move(*refused));
  return json;
}

// Starts `action` as a task of its own and returns at once; a failure it
// gives is shown in a message dialog titled with the program's name, which
// nothing waits for.
void apart(App app, velmo_core::runtime::Task<velmo_core::Result<void, std::string>> action);

}  // namespace desktop::panel
