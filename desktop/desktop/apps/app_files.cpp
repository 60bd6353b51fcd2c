/*
 * Coroutines that carry a choice made in a file dialog through to the app list, a running server
 * and a window. Creating an app and copying an example share one route: save_app_file settles the
 * target, a blocking job writes the file, serve gives the address and open_window shows it. A
 * cancelled dialog is an ordinary result (nullopt, false or an empty Done), kept apart from
 * errors, which travel as one sentence. Converting, relocating and removing close the app's window
 * on the main thread before they change its entry. remove_app and undo_remove meet in the desktop
 * state's `removed` slot, which holds one removal at a time.
 */
#include "desktop/apps/app_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "desktop/apps/opening.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/encode.hpp"
#include "desktop/windows.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/text.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;
namespace rt = velmo_core::runtime;
using api::local::registry::LocalApp;

namespace {

constexpr std::array<Example, 2> example_table = {{
    {"gift-list", "A gift list"},
    {"crm", "A small CRM"},
}};

// For messages and JSON only: a path's bytes need not be valid text. File operations keep using
// the path itself.
std::string app_file_shown(const fs::path& path) { return vc::text::valid_or_replaced(path.native()); }

shell::FileDialog app_file_dialog(shell::FileDialog::Mode mode, std::string title) {
  shell::FileDialog dialog;
  dialog.mode = mode;
  dialog.title = std::move(title);
  dialog.filters = {{"Velmo app", {"*.velmodb"}}};
  return dialog;
}

// The answer of a file dialog as a path of this computer.
std::optional<fs::path> picked_local_file(const shell::FileAnswer& answer) {
  if (!answer) return std::nullopt;
  return local_folder(*answer);
}

// The failure of a blocking job as the sentence it gives.
template <class T>
Given<T> pool_sentence(vc::Result<Given<T>, rt::Failure> got) {
  // Two layers of failure are folded into one: the outer is the job itself failing, the inner is
  // the answer of the work it ran.
  if (!got) return vc::err(std::move(got).error().text);
  return std::move(*got);
}

// Closes a descriptor on every way out of the copy.
struct CopyDescriptor {
  // -1 means nothing to close: either the open failed or the descriptor was already closed by
  // hand.
  int fd = -1;
  ~CopyDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `from` into `to`, then flushes `to`: the system's words.
Done copy_app_bytes(int from, int to) {
  for (;;) {
    // With null offsets both descriptors' own positions advance, which is what lets the fallback
    // below carry on mid-file. One call moves at most 1 GiB, so a file of 2.5 GiB takes at least
    // three calls, and a last one returning 0 ends the loop.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These four say that the kernel can't copy between this pair of files, so reading and writing
    // may still work. Others, such as a full disk, would fail there too and end the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      return vc::err(std::string(std::strerror(errno)));
    }
    // No copying inside the kernel here: by hand, from where it stopped.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return vc::err(std::string(std::strerror(errno)));
      if (got == 0) break;
      // A write may take less than it was given: with 65536 bytes read and 40000 written, the next
      // turn writes the remaining 25536.
      for (ssize_t at = 0; at < got;) {
        const ssize_t put = ::write(to, buffer + at, static_cast<std::size_t>(got - at));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return vc::err(std::string(std::strerror(errno)));
        at += put;
      }
    }
    break;
  }
  // Flushed before the caller renames the file, so that the final name doesn't come to stand for
  // bytes that never reached the disk.
  if (::fsync(to) != 0) return vc::err(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::span<const Example> examples() { return example_table; }

// "A small CRM" loses its first two characters and becomes "Small CRM"; a description that doesn't
// start with "A " only has its first letter raised.
std::string suggested_name(const Example& example) {
  std::string_view rest = example.description;
  if (rest.starts_with("A ")) rest.remove_prefix(2);
  return vc::text::upper_first(rest);
}

rt::Task<std::optional<fs::path>> pick_app_file(App app, std::string title) {
  auto dialog = app_file_dialog(shell::FileDialog::Mode::open, std::move(title));
  shell::FileAnswer answer = co_await shell::pick(*app, std::move(dialog));
  co_return picked_local_file(answer);
}

rt::Task<Given<std::optional<fs::path>>> save_app_file(App app, std::string title,
                                                       std::string name,
                                                       std::optional<fs::path> folder) {
  using Out = Given<std::optional<fs::path>>;
  auto dialog = app_file_dialog(shell::FileDialog::Mode::save, std::move(title));
  dialog.name = name + ".velmodb";
  dialog.folder = std::move(folder);
  shell::FileAnswer answer = co_await shell::pick(*app, std::move(dialog));
  auto chosen = picked_local_file(answer);
  if (!chosen) co_return Out(std::nullopt);
  fs::path path = std::move(*chosen);
  // "Notes" becomes "Notes.velmodb", and "Notes.txt" becomes "Notes.txt.velmodb": the extension is
  // added, never swapped.
  if (!vc::appfile::is_app_file(path)) {
    path += ".velmodb";
    // The dialog asked before replacing the name it was given, not this one.
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is gone still counts as taken.
    if (::lstat(path.c_str(), &st) == 0) co_return vc::err(app_file_shown(path) + " exists already");
  }
  co_return Out(std::move(path));
}

rt::Task<Given<std::optional<AppView>>> add_app(App app) {
  using Out = Given<std::optional<AppView>>;
  const auto desktop = state(*app);
  std::string title = "Open an app";
  auto path = co_await pick_app_file(app, std::move(title));
  if (!path) co_return Out(std::nullopt);
  auto added = co_await desktop->apps->add(*path);
  if (!added) co_return vc::err(std::move(added).error());
  std::optional<std::string> no_page;
  // Gives nothing to check: open_listed shows its own failure in a dialog, and the app stays
  // listed either way.
  co_await open_listed(app, added->id, std::move(no_page));
  co_return Out(view_of(*desktop, added->id));
}

rt::Task<Given<bool>> create_app(App app, std::string name, std::string description) {
  const auto desktop = state(*app);
  const std::string trimmed(vc::text::trim(name));
  // Checked before the dialog, so nobody picks a place for an app that has no name.
  if (trimmed.empty()) co_return vc::err(std::string("Your app's name, first."));
  std::string title = "Create a new app";
  std::optional<fs::path> documents = app->documents_dir();
  auto path = co_await save_app_file(app, std::move(title), trimmed, std::move(documents));
  if (!path) co_return vc::err(std::move(path).error());
  if (!*path) co_return false;
  // The job runs on another thread and holds its own copies of the path and the name, independent
  // of this coroutine's variables.
  auto create = [apps = desktop->apps, p = **path, trimmed]() -> Given<LocalApp> {
    return apps->create(p, trimmed);
  };
  auto made_got = co_await rt::blocking(create);
  auto made = pool_sentence(std::move(made_got));
  if (!made) co_return vc::err(std::move(made).error());
  auto served = co_await desktop->apps->serve(made->id);
  if (!served) co_return vc::err(std::move(served).error());
  std::string address = served->url;
  const std::string_view asked = vc::text::trim(description);
  // Encoded so that a space, "&" or "#" in the description stays inside this one parameter. A
  // blank description adds no parameter at all.
  if (!asked.empty()) address += "?velmo-ask=" + percent_encoded(asked);
  auto opened = co_await open_window(app, made->id, made->name, std::move(address));
  if (!opened) co_return vc::err(std::move(opened).error());
  // Runs only once the app's window is open, so any earlier failure leaves the form and its text
  // in place. The person may have closed the form meanwhile, hence the check.
  auto close_form = [&] {
    if (app->exists("new-app")) (void)app->close("new-app");
  };
  co_await shell::on_main(*app, close_form);
  co_return true;
}

// Unlike open_listed, this shows no dialog: each failure goes back to the caller as a sentence.
rt::Task<Done> open_app(App app, std::string id) {
  const auto desktop = state(*app);
  auto entry = desktop->apps->get(id);
  if (!entry) co_return vc::err(std::string("no such app"));
  auto served = co_await desktop->apps->serve(entry->id);
  if (!served) co_return vc::err(std::move(served).error());
  co_return co_await open_window(app, entry->id, entry->name, served->url);
}

// The label "new-app" must match the one create_app closes when it is done.
Done new_app(shell::Shell& shell) { return own_window(shell, "new-app", "new.html", 480, 420, "New app"); }

Done copy_app_file(const fs::path& from, const fs::path& to) {
  auto failed = [&](std::string why) -> Done { return vc::err(app_file_shown(to) + ": " + why); };
  // Reads errno at the moment it is called, so it has to come right after the failed call, before
  // anything else can change errno.
  auto system = [&] { return failed(std::strerror(errno)); };
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the S_ISREG check
  // below then turns such a thing away.
  CopyDescriptor source{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (source.fd < 0) return system();
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return system();
  if (!S_ISREG(st.st_mode)) return failed("the example is not a file");
  const fs::path partial = vc::appfile::partial(to);
  // A staging file left by a crash is stale; a link there is not followed.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return system();
  CopyDescriptor staged{
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (staged.fd < 0) return system();
  // The argument is built before the body runs, so `why` holds the words of the first failure, not
  // those of this unlink.
  auto drop = [&](Done why) {
    ::unlink(partial.c_str());
    return why;
  };
  if (auto copied = copy_app_bytes(source.fd, staged.fd); !copied) {
    return drop(failed(std::move(copied).error()));
  }
  // Closed by hand because a late write error can surface here. Swapping in -1 first keeps the
  // destructor from closing the same number again.
  if (::close(std::exchange(staged.fd, -1)) != 0) return drop(system());
  // The log of a file replaced here would be read as the copy's own.
  for (const char* suffix : {"-wal", "-shm"}) {
    // For "crm.velmodb" these are "crm.velmodb-wal" and "crm.velmodb-shm". Not finding them is
    // fine; failing to delete one stops the copy before the rename.
    if (::unlink((to.native() + suffix).c_str()) != 0 && errno != ENOENT) return drop(system());
  }
  if (::rename(partial.c_str(), to.c_str()) != 0) return drop(system());
  // The rename itself reaches the disk with the folder.
  const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  CopyDescriptor folder{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The result is dropped: the copy already stands under its name, and a failed flush here doesn't
  // undo that.
  if (folder.fd >= 0) (void)::fsync(folder.fd);
  return {};
}

rt::Task<Given<std::optional<LocalApp>>> copy_example(App app, std::string name) {
  using Out = Given<std::optional<LocalApp>>;
  const auto desktop = state(*app);
  const Example* example = nullptr;
  for (const auto& e : example_table) {
    if (e.name == name) example = &e;
  }
  if (!example) co_return vc::err(std::string("no such example"));
  std::optional<fs::path> file;
  // The file name comes from the matched table entry, not from the caller's text, so only the
  // names in the table can lead to a file.
  if (desktop->examples) file = *desktop->examples / (std::string(example->name) + ".velmodb");
  std::error_code ec;
  // With `ec` given, a missing file or an unreadable folder reads as false instead of throwing.
  if (!file || !fs::is_regular_file(*file, ec)) {
    co_return vc::err(std::string("the examples are not in this build"));
  }
  std::string title = "Save your copy of the example";
  std::string offered = suggested_name(*example);
  std::optional<fs::path> documents = app->documents_dir();
  auto chosen =
      co_await save_app_file(app, std::move(title), std::move(offered), std::move(documents));
  if (!chosen) co_return vc::err(std::move(chosen).error());
  if (!*chosen) co_return Out(std::nullopt);
  const fs::path path = std::move(**chosen);
  // Without this the rename would replace the shipped example with its own copy. The comparison
  // folds "." and ".." in the text, so "/x/./crm.velmodb" equals "/x/crm.velmodb".
  if (path.lexically_normal() == file->lexically_normal()) {
    co_return vc::err(std::string("a copy goes to another file than the example's own"));
  }
  // The copy replaces what is there, which the dialog confirmed; never a
  // listed app's file, whose server would go on under it.
  if (auto free = desktop->apps->not_listed(path); !free) co_return vc::err(std::move(free).error());
  auto copy = [from = *file, to = path] { return copy_app_file(from, to); };
  auto copied_got = co_await rt::blocking(copy);
  auto copied = pool_sentence<void>(std::move(copied_got));
  if (!copied) co_return vc::err(std::move(copied).error());
  // Listed only after the whole file is in place. If serving or showing it fails afterwards, the
  // copy stays on disk and in the list.
  auto added = co_await desktop->apps->add(path);
  if (!added) co_return vc::err(std::move(added).error());
  auto served = co_await desktop->apps->serve(added->id);
  if (!served) co_return vc::err(std::move(served).error());
  auto opened = co_await open_window(app, added->id, added->name, served->url);
  if (!opened) co_return vc::err(std::move(opened).error());
  co_return Out(std::move(*added));
}

rt::Task<Given<std::optional<AppView>>> open_example(App app, std::string name) {
  using Out = Given<std::optional<AppView>>;
  auto copy = co_await copy_example(app, std::move(name));
  if (!copy) co_return vc::err(std::move(copy).error());
  if (!*copy) co_return Out(std::nullopt);
  co_return Out(view_of(*state(*app), (*copy)->id));
}

rt::Task<Given<std::optional<AppView>>> convert_app(App app, std::string id) {
  using Out = Given<std::optional<AppView>>;
  const auto desktop = state(*app);
  auto entry = desktop->apps->get(id);
  if (!entry) co_return vc::err(std::string("no such app"));
  std::string title = "Save the app as one file";
  std::optional<fs::path> beside = entry->path.parent_path();
  auto target = co_await save_app_file(app, std::move(title), entry->name, std::move(beside));
  if (!target) co_return vc::err(std::move(target).error());
  if (!*target) co_return Out(std::nullopt);
  // Asked for only after a target was chosen, so cancelling the dialog leaves the app's window
  // open. The lambda may refer to `id` because this coroutine waits for it to run.
  auto close = [&] { close_window(*app, id); };
  co_await shell::on_main(*app, close);
  auto converted = co_await desktop->apps->convert(id, std::move(**target));
  if (!converted) co_return vc::err(std::move(converted).error());
  // Looked up under the same id, which is why `id` is passed to convert and not moved.
  co_return Out(view_of(*desktop, id));
}

rt::Task<Done> relocate_app(App app, std::string id) {
  const auto desktop = state(*app);
  std::string title = "Where is this app's file now?";
  auto path = co_await pick_app_file(app, std::move(title));
  // Cancelling counts as success with nothing changed, and the window is still open at this point.
  if (!path) co_return Done{};
  auto close = [&] { close_window(*app, id); };
  co_await shell::on_main(*app, close);
  co_return co_await desktop->apps->relocate(std::move(id), std::move(*path));
}

rt::Task<Done> remove_app(App app, std::string id) {
  const auto desktop = state(*app);
  auto close = [&] { close_window(*app, id); };
  co_await shell::on_main(*app, close);
  auto removed = co_await desktop->apps->remove(std::move(id));
  // Returning here leaves an earlier removal in the slot, still open to undo; only a successful
  // call overwrites it.
  if (!removed) co_return vc::err(std::move(removed).error());
  *desktop->removed.lock() = std::move(*removed);
  co_return Done{};
}

Given<std::optional<AppView>> undo_remove(const App& app) {
  using Out = Given<std::optional<AppView>>;
  const auto desktop = state(*app);
  // Taken out and emptied in one step under the lock, which is released at the end of this
  // statement. A second undo finds nothing, and restore runs without the lock held.
  std::optional<api::local::registry::Removed> removed = std::exchange(*desktop->removed.lock(), {});
  if (!removed) return Out(std::nullopt);
  // Copied now, since `removed` is moved away on the next line and the view is looked up by id
  // afterwards.
  const std::string id = removed->app.id;
  auto restored = desktop->apps->restore(std::move(*removed));
  if (!restored) return vc::err(std::move(restored).error());
  // The menus list apps too.
  refresh_menus(app);
  return Out(view_of(*desktop, id));
}

void tell_removed(shell::Shell& shell, const LocalApp& app) {
  shell::Json payload = shell::Json::object();
  payload["name"] = app.name;
  payload["path"] = app_file_shown(app.path);
  // Without a start screen the event is simply not sent; the removal stays in the slot regardless.
  if (shell.exists("main")) shell::emit(shell, "main", "removed", payload);
}

}  // namespace desktop
