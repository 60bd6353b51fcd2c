/*
 * Answers the panel's requests and the studio pages' commands about the account, granted folders,
 * Settings and the update, through two tables that pair a name with a handler. A handler waits for
 * one operation, turns its failure into the error text and its success into JSON, null when there
 * is nothing to tell. Disk work goes to the blocking pool and window work to the main thread.
 * Installing an update is the exception: the request is answered at once, and the separate task
 * reports to the window through events. Both tables reach the same account summary.
 */
#include "desktop/panel/account_requests.hpp"

#include <array>
#include <utility>

#include "desktop/account/signed_in.hpp"
#include "desktop/apps/grants.hpp"
#include "desktop/links/claude_code.hpp"
#include "desktop/links/velmocli_link.hpp"
#include "desktop/menu/refresh.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/updater/update.hpp"
#include "desktop/windows.hpp"

namespace desktop::panel {

namespace vc = velmo_core;

namespace {

vc::runtime::Task<Answer> acct_account_request(App app, std::string, Json) {
  co_return Answer(co_await account(std::move(app)));
}

vc::runtime::Task<Answer> acct_sign_in_request(App app, std::string, Json) {
  auto user = co_await sign_in(std::move(app));
  if (!user) co_return vc::err(std::move(user).error());
  co_return Answer(account::to_json(*user));
}

vc::runtime::Task<Answer> acct_sign_out_request(App app, std::string, Json) {
  auto out = co_await sign_out(std::move(app));
  if (!out) co_return vc::err(std::move(out).error());
  co_return Answer(Json(nullptr));
}

vc::runtime::Task<Answer> acct_folders_request(App app, std::string id, Json) {
  const auto desktop = state(*app);
  // The lambda refers to `desktop` and `id`, which live in this task's frame; awaiting the job
  // here keeps them alive until it is done.
  auto views = [&] { return granted_folders(*desktop, id); };
  auto got = co_await vc::runtime::blocking(views);
  if (!got) co_return vc::err(std::move(got.error().text));
  Json list = Json::array();
  for (const auto& v : *got) list.push_back(to_json(v));
  co_return Answer(std::move(list));
}

vc::runtime::Task<Answer> acct_revoke_folder_request(App app, std::string id, Json request) {
  // Checked before any work starts: a missing, negative or fractional index ends the request with
  // this description as its error.
  auto index = index_of(request, "index", "the folder's place in the list");
  if (!index) co_return vc::err(std::move(index).error());
  const auto desktop = state(*app);
  auto revoke = [&] { return revoke_folder(*desktop, id, *index); };
  auto done = co_await vc::runtime::blocking(revoke);
  if (!done) co_return vc::err(std::move(done.error().text));
  // There are two layers of result: the outer one fails when the job itself could not finish, the
  // inner one when the revoking was refused. Both must be checked before answering null.
  if (!*done) co_return vc::err(std::move(*done).error());
  co_return Answer(Json(nullptr));
}

vc::runtime::Task<Answer> acct_open_request(App, std::string, Json request) {
  // A missing "url", or one that isn't text, is passed on as empty text, so `open_control_page`
  // decides about it like about any other.
  const std::string url = text_of(request, "url").value_or(std::string());
  auto opened = open_control_page(url);
  if (!opened) co_return vc::err(std::move(opened).error());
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
  // Anything but a JSON true, a missing "open" included, is kept as a closed panel.
  const bool open = flag_of(request, "open");
  const auto desktop = state(*app);
  auto keep = [&] { return keep_panel(desktop->apps->data_dir(id), open); };
  auto kept = co_await vc::runtime::blocking(keep);
  if (!kept) co_return vc::err(std::move(kept.error().text));
  if (!*kept) co_return vc::err(std::move(*kept).error());
  // Must follow the write: the menu context asks `panel_open` about this same folder, so a refresh
  // started earlier could read the old state and leave the bar unchanged.
  refresh_menus(app);
  co_return Answer(Json(nullptr));
}

// The null answer means only that the install was started, not that it succeeded. The window is
// named only if it is open at this moment; with none, the update runs all the same and its events
// are dropped.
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

// The order here is free, since `ask_table` sorts the rows, but a name must differ from those of
// the other groups too. The array must stay in static storage, because that table keeps pointers
// to its rows.
const std::array<Row, 9> account_request_rows = {{
    {"account", acct_account_request},
    {"signIn", acct_sign_in_request},
    {"signOut", acct_sign_out_request},
    {"folders", acct_folders_request},
    {"revokeFolder", acct_revoke_folder_request},
    {"open", acct_open_request},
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
  // The job holds the shell weakly, as every posted job does: holding it, the
  // job could be its last owner and end it on its own main thread.
  app->post([weak = std::weak_ptr<shell::Shell>(app), label = *window, detail = std::move(detail)] {
    // The window can close between the posting and the running of this job, so its existence is
    // checked here, on the main thread.
    if (App held = weak.lock(); held && held->exists(label))
      desktop::dispatch(*held, label, detail);
  });
}

vc::runtime::Task<void> run_update(App app, std::optional<std::string> window) {
  const auto desktop = state(*app);
  // Holds its own copies of the app and the label, so it doesn't depend on this task's variables.
  auto progress = [app, window](std::uint8_t percent) {
    update_event(app, window, "update", Json(static_cast<unsigned>(percent)));
  };
  // The window is the asker: when the install closed it, the failure is
  // also shown in a dialog, since the page that asked is gone.
  std::string failed = co_await update_now(app, desktop, progress, window);
  // Whatever `update_now` returns is sent as a failure; there is no event for success.
  update_event(app, window, "updateFailed", Json(std::move(failed)));
}

}  // namespace

vc::runtime::Task<Json> account(App app) {
  const auto desktop = state(*app);
  Json summary = Json::object();
  // Set before anything is read, so these keys are present, in this order, whichever branch runs
  // below.
  summary["user"] = nullptr;
  summary["unreachable"] = nullptr;
  summary["plan"] = nullptr;
  auto read = co_await current_account(app);
  // Three outcomes: an error fills "unreachable", no user leaves all three null, and a user goes
  // on to the plan.
  if (!read) {
    summary["unreachable"] = std::move(read).error();
  } else if (*read) {
    const account::User user = **read;
    summary["user"] = account::to_json(user);
    const auto place = account_place();
    auto plan = co_await account::plan(*place->velmo, *place->refresh_token, user);
    // Only the first team counts: {"teams": [A, B]} gives A. A failed read, another shape or an
    // empty list leaves the plan null, with no error shown.
    if (plan && *plan && (*plan)->is_object()) {
      auto teams = (*plan)->find("teams");
      if (teams != (*plan)->end() && teams->is_array() && !teams->empty()) {
        summary["plan"] = (*teams)[0];
      }
    }
  }
  {
    // The braces end the lock before the next `co_await`, so it isn't held while the task is
    // suspended.
    auto update = desktop->update.lock();
    summary["update"] = *update ? Json((*update)->version) : Json(nullptr);
  }
  // It looks for the `claude` program on the disk.
  auto link = [&] { return claude_code(*desktop); };
  auto claude = co_await vc::runtime::blocking(link);
  // A check that fails to run, or that reports an error, reads as not connected; the summary
  // doesn't tell these cases apart.
  summary["claudeCode"] = claude && claude->connected && !claude->error;
  co_return summary;
}

// Returns at once. The task gets its own copy of `app`, so the caller's reference needn't outlive
// this call.
void update_task(const App& app, std::optional<std::string> window) {
  vc::runtime::spawn(vc::runtime::shared(), run_update(app, std::move(window)), "the update");
}

std::span<const Row> account_rows() {
  return account_request_rows;
}

}  // namespace desktop::panel

namespace desktop::commands {

namespace vc = velmo_core;

namespace {

// Being signed out is a null answer, not an error; only an account that can't be read is one. The
// summary, by contrast, puts that failure in a field and still succeeds.
vc::runtime::Task<Outcome> account_command(Call call) {
  auto user = co_await current_account(call.app);
  if (!user) co_return vc::err(std::move(user).error());
  if (!*user) co_return Json(nullptr);
  co_return account::to_json(**user);
}

vc::runtime::Task<Outcome> account_summary_command(Call call) {
  co_return co_await panel::account(call.app);
}

vc::runtime::Task<Outcome> sign_in_command(Call call) {
  auto user = co_await sign_in(call.app);
  if (!user) co_return vc::err(std::move(user).error());
  co_return account::to_json(*user);
}

vc::runtime::Task<Outcome> sign_out_command(Call call) {
  auto out = co_await sign_out(call.app);
  if (!out) co_return vc::err(std::move(out).error());
  co_return Json(nullptr);
}

const std::array<Entry, 4> account_command_entries = {{
    {"account", false, {}, account_command},
    {"account_summary", false, {}, account_summary_command},
    {"sign_in", false, {}, sign_in_command},
    {"sign_out", false, {}, sign_out_command},
}};

}  // namespace

// The span points into the static array, so it stays valid for as long as the program runs.
std::span<const Entry> account_entries() {
  return account_command_entries;
}

}  // namespace desktop::commands
