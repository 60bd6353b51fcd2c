/*
 * Turns pending migrations into JSON, tests whether a JSON value can be written, and runs panel
 * actions in the background so that a failure ends in a dialog.
 */
#include "desktop/panel/views.hpp"

#include "desktop/dialogs.hpp"

namespace desktop {

velmo_core::json::Value to_json(const Migrations& migrations) {
  velmo_core::json::Value v = velmo_core::json::Value::object();
  v["pending"] = migrations.pending;
  v["error"] = migrations.error ? velmo_core::json::Value(*migrations.error) : velmo_core::json::Value(nullptr);
  return v;
}

}  // namespace desktop

namespace desktop::panel {

namespace vc = velmo_core;

// Writes the value in full and throws the text away; the writer's exception gives the description.
std::optional<std::string> detail::unwritable(const Json& value) {
  try {
    (void)value.dump();
    return std::nullopt;
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
}

namespace {

// Both arguments are taken by value, so the coroutine's frame still holds them after `apart` has
// returned.
vc::runtime::Task<void> run_apart(App app, vc::runtime::Task<vc::Result<void, std::string>> action) {
  auto done = co_await std::move(action);
  if (done) co_return;
  shell::MessageDialog dialog{about(*app).name, std::move(done).error(), {},
                              shell::MessageDialog::Kind::error};
  // The shell shows dialogs on its main thread, so the failure is posted there.
  auto show = [app, dialog = std::move(dialog)] { app->message(dialog); };
  (void)app->post(std::move(show));
}

}  // namespace

void apart(App app, vc::runtime::Task<vc::Result<void, std::string>> action) {
  vc::runtime::spawn(vc::runtime::shared(), run_apart(std::move(app), std::move(action)),
                     "a panel action");
}

}  // namespace desktop::panel
