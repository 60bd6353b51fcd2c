/*
 * Puts the app operations behind the page-command table. Each row names a command and the function
 * that reads its arguments, runs the operation and turns the result into a reply. Quick commands
 * answer inside the handler; the others are coroutines that the handler starts as tasks. An
 * operation's error text goes back unchanged, and a success with nothing to show is null.
 */
#include "desktop/studio/app_commands.hpp"

#include <array>
#include <utility>

#include "desktop/apps/app_files.hpp"
#include "desktop/studio/start_list.hpp"

namespace desktop::commands {

namespace vc = velmo_core;
namespace rt = velmo_core::runtime;

namespace {

Json app_view_or_null(const std::optional<AppView>& view) {
  return view ? view->to_json() : Json(nullptr);
}

// A result-less operation's reply.
Outcome app_null_reply(Done done) {
  if (!done) return vc::err(std::move(done).error());
  return Json(nullptr);
}

// Two layers: a failure becomes the error reply, while a success that holds no view is still a
// success and answers null.
Outcome app_view_reply(Given<std::optional<AppView>> got) {
  if (!got) return vc::err(std::move(got).error());
  return app_view_or_null(*got);
}

Outcome list_apps_command(Call& call) {
  // Made an array up front, so a list without apps answers [] all the same.
  Json rows = Json::array();
  for (const auto& row : list_apps(call.app, *state(*call.app))) rows.push_back(row.to_json());
  return rows;
}

Outcome undo_remove_command(Call& call) { return app_view_reply(undo_remove(call.app)); }

// An operation on one listed app, given the decoded "id".
using OnApp = rt::Task<Outcome> (*)(App, std::string);

// The command's "id" decoded before the operation starts.
rt::Task<Outcome> app_by_id(Call call, std::string_view command, OnApp operation) {
  // The callers are plain functions that return this task and are gone while it runs, so `command`
  // must view text that outlives them: they pass literals.
  auto id = string_argument(call, command, "id");
  if (!id) co_return vc::err(std::move(id).error());
  co_return co_await operation(call.app, std::move(*id));
}

rt::Task<Outcome> open_app_reply(App app, std::string id) {
  auto done = co_await open_app(std::move(app), std::move(id));
  co_return app_null_reply(std::move(done));
}

rt::Task<Outcome> convert_app_reply(App app, std::string id) {
  auto converted = co_await convert_app(std::move(app), std::move(id));
  co_return app_view_reply(std::move(converted));
}

rt::Task<Outcome> relocate_app_reply(App app, std::string id) {
  auto done = co_await relocate_app(std::move(app), std::move(id));
  co_return app_null_reply(std::move(done));
}

rt::Task<Outcome> remove_app_reply(App app, std::string id) {
  auto done = co_await remove_app(std::move(app), std::move(id));
  co_return app_null_reply(std::move(done));
}

rt::Task<Outcome> open_app_command(Call call) {
  return app_by_id(std::move(call), "open_app", open_app_reply);
}
rt::Task<Outcome> convert_app_command(Call call) {
  return app_by_id(std::move(call), "convert_app", convert_app_reply);
}
rt::Task<Outcome> relocate_app_command(Call call) {
  return app_by_id(std::move(call), "relocate_app", relocate_app_reply);
}
rt::Task<Outcome> remove_app_command(Call call) {
  return app_by_id(std::move(call), "remove_app", remove_app_reply);
}

rt::Task<Outcome> add_app_command(Call call) {
  auto added = co_await add_app(call.app);
  co_return app_view_reply(std::move(added));
}

rt::Task<Outcome> create_app_command(Call call) {
  // Arguments are checked in order and the first bad one ends the call: with {} the page hears
  // only about "name". An empty string passes here.
  auto name = string_argument(call, "create_app", "name");
  if (!name) co_return vc::err(std::move(name).error());
  auto description = string_argument(call, "create_app", "description");
  if (!description) co_return vc::err(std::move(description).error());
  auto made = co_await create_app(call.app, std::move(*name), std::move(*description));
  if (!made) co_return vc::err(std::move(made).error());
  co_return Json(*made);
}

rt::Task<Outcome> new_app_window_command(Call call) {
  // The task runs on the runtime, so the window is made through on_main. Capturing by reference
  // holds because `call` lives in this coroutine's frame until the await ends.
  auto open = [&] { return new_app(*call.app); };
  auto done = co_await shell::on_main(*call.app, open);
  co_return app_null_reply(std::move(done));
}

rt::Task<Outcome> open_example_command(Call call) {
  auto name = string_argument(call, "open_example", "name");
  if (!name) co_return vc::err(std::move(name).error());
  auto copied = co_await open_example(call.app, std::move(*name));
  co_return app_view_reply(std::move(copied));
}

// The flag must match the function filled in: `handle` calls the third member when it is true,
// else the fourth, and an empty one throws. Keep the array's size equal to the rows, or nameless
// entries follow.
const std::array<Entry, 10> app_rows = {{
    {"list_apps", true, list_apps_command, {}},
    {"open_app", false, {}, open_app_command},
    {"add_app", false, {}, add_app_command},
    {"create_app", false, {}, create_app_command},
    {"new_app_window", false, {}, new_app_window_command},
    {"open_example", false, {}, open_example_command},
    {"convert_app", false, {}, convert_app_command},
    {"relocate_app", false, {}, relocate_app_command},
    {"remove_app", false, {}, remove_app_command},
    {"undo_remove", true, undo_remove_command, {}},
}};

}  // namespace

// `groups` calls this while globals are still being set up, perhaps before the rows are built, so
// no entry may be read here.
std::span<const Entry> app_entries() { return app_rows; }

}  // namespace desktop::commands
