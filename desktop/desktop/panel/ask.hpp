#pragma once
// The studio requests that an app window's panel posts to its app server's
// POST /api/dev/studio, {"command": name, ...arguments}: the route hands the
// app's id and the whole object to `ask`, which looks the name up among the
// rows, runs the row's handler and gives a JSON answer or a sentence for the
// person (the route answers it with 412 "failed-precondition").
//
// Rows come in groups, one per area of the panel (versions and trial
// copies, publishing, account and settings); a group is a span of rows in
// its own file, listed once in ask.cpp. Arguments are read leniently by the
// readers below: only a whole number that is not one fails a request.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::panel {

using Json = velmo_core::json::Value;
// A request's answer: the JSON value, or the sentence it fails with.
using Answer = velmo_core::Result<Json, std::string>;

// One request: its name (camel case, matched byte for byte) and what answers
// it, given the application handle, the app's id as the request came with
// it, and the whole request object.
struct Row {
  std::string_view name;
  std::function<velmo_core::runtime::Task<Answer>(App app, std::string id, Json request)> handler;
};

// The request named by `request`'s "command" (a missing or non-string one
// is the empty name); "Velmo Studio has no command “{}”" for a name no row
// bears.
velmo_core::runtime::Task<Answer> ask(App app, std::string id, Json request);

// Every name `ask` answers, by length and then by bytes.
std::vector<std::string_view> names();

// ---- The lenient readers of a request's arguments.
// The member `key` when it is a string; none for anything else.
std::optional<std::string> text_of(const Json& request, std::string_view key);
// The member when it is a boolean; false for anything else.
bool flag_of(const Json& request, std::string_view key);
// The string elements of the member when it is an array, in order; others
// are skipped; a missing or non-array member is empty.
std::vector<std::string> list_of(const Json& request, std::string_view key);
// The role names of "roles", as `list_of`.
std::vector<std::string> roles_of(const Json& request);
// A non-negative JSON integer below 2^32 (a fraction such as 2.0 is none);
// else the failure `description`.
velmo_core::Result<std::uint32_t, std::string> number_of(const Json& request, std::string_view key,
                                                         std::string_view description);
// A non-negative JSON integer of any size the platform holds; else the
// failure `description`.
velmo_core::Result<std::size_t, std::string> index_of(const Json& request, std::string_view key,
                                                      std::string_view description);

}  // namespace desktop::panel
