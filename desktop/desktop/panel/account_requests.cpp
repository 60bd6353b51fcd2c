#include "desktop/panel/account_requests.hpp"

#include <array>
#include <utility>

#include "desktop/grants.hpp"
#include "desktop/menu/refresh.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/updater/update.hpp"
#include "desktop/windows.hpp"

namespace desktop::panel {

namespace vc = velmo_core;

namespace {




vc::runtime::Task<Answer> acct_folders_request(App app, std::string id, Json) {
  const auto desktop = state(*app);
  auto views = [&] { return granted_folders(*desktop, id); };
  auto got = co_await vc::runtime::blocking(views);
  if (!got) co_return vc::err(std::move(got.error().text));
  Json list = Json::array();
  for (const auto& v : *got) list.push_back(to_json(v));
  co_return Answer(std::move(list));
}

vc::runtime::Task<Answer> acct_revoke_folder_request(App app, std::string id, Json request) {
  auto index = index_of(request, "index", "the folder's place in the list");
  if (!index) co_return vc::err(std::move(index).error());
  const auto desktop = state(*app);
  auto revoke = [&] { return revoke_folder(*desktop, id, *index); };
  auto done = co_await vc::runtime::blocking(revoke);
  if (!done) co_return vc::err(std::move(done.error().text));
  if (!*done) co_return vc::err(std::move(*done).error());
  co_return Answer(Json(nullptr));
}


vc::runtime::Task<Answer> acct_settings_request(App app, std::string, Json request) {
  const std::optional<std::string> part = text_of(request, "part");
  auto open = [&] { return settings(*app, part); };
  auto done = co_await shell::on_main(*app, open);
  if (!done) co_return vc::err(std::move(done).error());
  co_return Answer(Json(nullptr));
}

vc::runtime::Task<Answer> acct_panel_request(App app, std::string id, Json request) {
  const bool open = flag_of(request, "open");
  const auto desktop = state(*app);
  auto keep = [&] { return keep_panel(desktop->apps->data_dir(id), open); };
  auto kept = co_await vc::runtime::blocking(keep);
  if (!kept) co_return vc::err(std::move(kept.error().text));
  if (!*kept) co_return vc::err(std::move(*kept).error());
  refresh_menus(app);
  co_return Answer(Json(nullptr));
}

vc::runtime::Task<Answer> acct_install_update_request(App app, std::string id, Json) {
  const std::string label = app_label(id);
  auto find = [&]() -> std::optional<std::string> {
    if (app->exists(label)) return label;
    return std::nullopt;
  };
  std::optional<std::string> window = co_await shell::on_main(*app, find);
  update_task(app, std::move(window));
  co_return Answer(Json(nullptr));
}

const std::array<Row, 5> account_request_rows = {{
    {"folders", acct_folders_request},
    {"revokeFolder", acct_revoke_folder_request},
    {"settings", acct_settings_request},
    {"panel", acct_panel_request},
    {"installUpdate", acct_install_update_request},
}};

// {key: value} into the window, when there is one and it is open then.
void update_event(const App& app, const std::optional<std::string>& window, const char* key,
                  Json value) {
  if (!window) return;
  Json detail = Json::object();
  detail[key] = std::move(value);
  app->post([app, label = *window, detail = std::move(detail)] {
    if (app->exists(label)) desktop::dispatch(*app, label, detail);
  });
}

vc::runtime::Task<void> run_update(App app, std::optional<std::string> window) {
  const auto desktop = state(*app);
  auto progress = [app, window](std::uint8_t percent) {
    update_event(app, window, "update", Json(static_cast<unsigned>(percent)));
  };
  std::string failed = co_await update_now(app, desktop, progress);
  update_event(app, window, "updateFailed", Json(std::move(failed)));
}

}  // namespace


void update_task(const App& app, std::optional<std::string> window) {
  vc::runtime::spawn(vc::runtime::shared(), run_update(app, std::move(window)), "the update");
}

std::span<const Row> account_rows() {
  return account_request_rows;
}

}  // namespace desktop::panel
