/*
 * Tells the program's version, looks for an update and installs it, each behind a command of its
 * own. check_update leaves what it found in desktop->update, and update_now works from a copy of
 * that, so an install needs an earlier check. It downloads, closes the apps, installs and
 * restarts. A failure before the apps close is just reported; a later one first brings the windows
 * back. Since success ends in the restart, any text that update_now returns is a failure.
 */
#include "desktop/updater/update.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "desktop/apps/session.hpp"
#include "desktop/updater/updater.hpp"
#include "desktop/updater/version.hpp"
#include "desktop/windows.hpp"

namespace desktop {

namespace vc = velmo_core;
using commands::Call;
using commands::Json;
using commands::Outcome;

namespace {

// The updater from the settings in force, for this program's version.
vc::Result<updater::Updater, std::string> make_updater(const shell::Shell& shell) {
  return updater::Updater::make(updater::configured(), shell.config().version);
}

// After a failed install: the program is no longer on its way out, the app
// windows closed for the install open again on their apps served anew, and
// the start screen comes back when none of them did.
vc::runtime::Task<void> bring_windows_back(App app, std::shared_ptr<Desktop> desktop,
                                           std::vector<std::string> ids) {
  std::vector<std::string> labels;
  // The closed windows are waited for before the same labels are used again; the result is
  // ignored, so the reopening goes on either way.
  for (const auto& id : ids) labels.push_back(app_label(id));
  (void)co_await windows_gone(app, labels);
  // Cleared after that wait, so that windows still closing count as part of the quit, and before
  // any window opens again.
  desktop->quitting.store(false);
  for (const auto& id : ids) {
    auto entry = desktop->apps->get(id);
    // An app no longer registered is passed over, and one that can't be served costs a line on
    // stderr, not the remaining apps.
    if (!entry) continue;
    auto served = co_await desktop->apps->serve(entry->id);
    if (!served) {
      std::fprintf(stderr, "%s: %s\n", entry->name.c_str(), served.error().c_str());
      continue;
    }
    (void)co_await open_window(app, entry->id, entry->name, served->url);
  }
  auto none_open = [&] { return !apps_open(*app, std::nullopt); };
  if (co_await shell::on_main(*app, none_open)) co_await show_start_screen(app);
  refresh_menus(app);
}

// The failure's text, also shown in a dialog when the window that asked
// can no longer be told.
vc::runtime::Task<std::string> update_failed(App app, const std::optional<std::string>& asker,
                                             bool asker_closed, std::string text) {
  if (asker) {
    auto tell = [&] {
      // A label that exists is not enough: bring_windows_back may have reopened the asker's app
      // under the same label, with a new page that never asked. `asker_closed` tells that case,
      // and the dialog is shown.
      if (!asker_closed && app->exists(*asker)) return;
      app->message(shell::MessageDialog{"Velmo Studio", text, {}, shell::MessageDialog::Kind::error});
    };
    co_await shell::on_main(*app, tell);
  }
  co_return text;
}

Outcome app_version_command(Call& call) { return Json(app_version(*call.app)); }

vc::runtime::Task<Outcome> check_update_command(Call call) {
  const auto desktop = state(*call.app);
  auto found = co_await check_update(call.app, desktop);
  if (!found) co_return vc::err(std::move(found).error());
  // No update is answered with null, not with an error.
  if (!*found) co_return Json(nullptr);
  co_return Json(**found);
}

vc::runtime::Task<Outcome> install_update_command(Call call) {
  const Json* arg = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find("progress");
    // Points into `call`, which the coroutine holds by value, so it stays good.
    if (it != call.args.end()) arg = &*it;
  }
  auto channel = arg ? shell::channel_of(call.label, *arg) : std::nullopt;
  if (!channel) co_return vc::err(std::string("install_update: \"progress\" is required, as a channel"));
  const auto desktop = state(*call.app);
  std::string failure = co_await install_update(call.app, desktop, *channel);
  // Always an error reply: if the install succeeds, the program restarts and no reply is made.
  co_return vc::err(std::move(failure));
}

const std::array<commands::Entry, 3> update_entries = {{
    {"app_version", true, app_version_command, {}},
    {"check_update", false, {}, check_update_command},
    {"install_update", false, {}, install_update_command},
}};

}  // namespace

vc::runtime::Task<void> end_stores(std::shared_ptr<api::local::LocalApps> apps) {
  auto said = co_await apps->close_stores();
  for (const auto& line : said) std::fprintf(stderr, "%s\n", line.c_str());
  // Flushed at once, since a restart of the program follows.
  std::fflush(stderr);
}

std::optional<std::uint8_t> UpdateProgress::add(std::size_t length,
                                                std::optional<std::uint64_t> total) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest number instead of wrapping round to a small one.
  received_ = length > most - received_ ? most : received_ + length;
  // Without a total there is no percentage, but the bytes are already counted, so a total that
  // comes later gives the right figure.
  if (!total || *total == 0) return std::nullopt;
  // Guards the multiplication in the same way. 50 bytes of 200 give 5000 / 200 = 25; 300 of 200
  // would give 150 and are held at 100.
  const std::uint64_t scaled = received_ > most / 100 ? most : received_ * 100;
  const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
  // An unchanged percentage is not reported again: of 1,000,000 bytes, everything from 10,000 to
  // 19,999 is 1, so many small chunks make one message.
  if (last_ == percent) return std::nullopt;
  last_ = percent;
  return percent;
}

std::string app_version(const shell::Shell& shell) {
  const std::string& version = shell.config().version;
  auto parsed = updater::parse_version(version);
  // A version that doesn't parse is shown as it is written.
  return parsed ? parsed->text() : version;
}

vc::runtime::Task<vc::Result<std::optional<std::string>, std::string>> check_update(
    App app, std::shared_ptr<Desktop> desktop) {
  auto made = make_updater(*app);
  if (!made) co_return vc::err(std::move(made).error());
  auto checked = co_await made->check();
  if (!checked) co_return vc::err(std::move(checked).error());
  std::optional<std::string> version;
  {
    // The block ends the lock before the coroutine returns. A check that finds nothing clears an
    // earlier find, while a check that failed has returned above and leaves it in place.
    auto slot = desktop->update.lock();
    if (*checked) {
      version = (*checked)->version;
      *slot = Update{(*checked)->version, (*checked)->url, (*checked)->signature};
    } else {
      slot->reset();
    }
  }
  co_return version;
}

vc::runtime::Task<std::string> update_now(App app, std::shared_ptr<Desktop> desktop,
                                          std::function<void(std::uint8_t)> progress,
                                          std::optional<std::string> asker) {
  // (Arguments of the awaited calls are named first: g++ 12 destroys some
  // temporaries of a co_await expression twice.)
  const std::optional<Update> found = *desktop->update.lock();
  std::string failure;
  // `found` is a copy and the lock is already released, so a check that runs during the download
  // doesn't change what gets installed.
  if (!found) {
    failure = "no update to install";
    co_return co_await update_failed(app, asker, false, std::move(failure));
  }
  auto made = make_updater(*app);
  if (!made) {
    failure = std::move(made).error();
    co_return co_await update_failed(app, asker, false, std::move(failure));
  }
  const updater::Updater& updater = *made;

  // Used by reference from on_chunk; it lives in the coroutine's frame and so lasts through the
  // awaited download.
  UpdateProgress counted;
  const updater::OnChunk on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (auto percent = counted.add(length, total); percent && progress) progress(*percent);
  };
  const updater::Found wanted{found->version, found->url, found->signature};
  auto downloaded = co_await updater.download(wanted, on_chunk);
  if (!downloaded) {
    failure = std::move(downloaded).error();
    co_return co_await update_failed(app, asker, false, std::move(failure));
  }

  // From here the windows that close stay in the session and bring no
  // start screen: the apps that were open reopen after the restart.
  desktop->quitting.store(true);
  std::vector<std::string> closed;
  auto close_apps = [&] {
    // Only apps that had a window are noted, so a failed install doesn't open windows that weren't
    // there before. `closed` is filled on the main thread and read after the await.
    for (const auto& id : desktop->apps->served_ids()) {
      if (!app->exists(app_label(id))) continue;
      closed.push_back(id);
      close_window(*app, id);
    }
  };
  co_await shell::on_main(*app, close_apps);
  co_await desktop->apps->close_all();
  bool asker_closed = false;
  // True when the window that asked was itself one of the app windows closed above.
  for (const auto& id : closed) asker_closed = asker_closed || (asker && *asker == app_label(id));

  auto install = [&] { return updater.install(*downloaded); };
  // Unpacking and hashing are long blocking work, so they run through `blocking`. That adds an
  // error layer of its own: the outer result is the call's, the inner one the install's.
  auto installed = co_await vc::runtime::blocking(install);
  if (!installed) {
    failure = installed.error().text;
  } else if (!*installed) {
    failure = std::move(*installed).error();
  } else {
    // The restart ends this program as a quit does: what a run still writes
    // goes into its file, and no -wal or -shm is left for the next start.
    co_await end_stores(desktop->apps);
    auto restart = [&] { return app->restart(); };
    std::string why = co_await shell::on_main(*app, restart);
    // Reached only when the restart failed. The stores closed by end_stores are opened again
    // before bring_windows_back serves the apps.
    desktop->apps->reopen_stores();
    failure = "The program could not be started again: " + why;
  }
  // The windows come back first, so that update_failed judges the asker by what is open at the
  // end.
  co_await bring_windows_back(app, desktop, closed);
  co_return co_await update_failed(app, asker, asker_closed, std::move(failure));
}

vc::runtime::Task<std::string> install_update(App app, std::shared_ptr<Desktop> desktop,
                                              shell::Channel progress) {
  // Messages still queued hold the shell weakly, so they don't keep it alive; each one locks it
  // again when it runs.
  const std::weak_ptr<shell::Shell> weak = app;
  auto send = [weak, progress](std::uint8_t percent) {
    App held = weak.lock();
    if (!held) return;
    // A page that is gone misses its message; the download goes on.
    (void)held->post([weak, progress, percent] {
      if (App shell = weak.lock(); shell && shell->exists(progress.label)) {
        shell::send(*shell, progress, Json(percent));
      }
    });
  };
  const std::function<void(std::uint8_t)> each = send;
  // The page that gave the channel is also the one to be told of a failure.
  std::optional<std::string> asker = progress.label;
  co_return co_await update_now(app, std::move(desktop), each, std::move(asker));
}

std::span<const commands::Entry> update_commands() { return update_entries; }

}  // namespace desktop
