/*
 * Lists, creates and rolls back an app's versions and answers the panel's requests about its
 * history. The functions in the outer namespace do the work and return results; the handlers below
 * them read arguments and turn those results into JSON answers, passing a failure's sentence on
 * unchanged. Reads of the version store go through rt::blocking, while creating and rolling back
 * wait for the person's agreement first. The trial-copy requests differ: their work is handed to
 * `apart` and the answer does not wait for it.
 */
#include "desktop/panel/history.hpp"

#include <algorithm>

#include "desktop/account/tokens.hpp"
#include "desktop/apps/change_lines.hpp"
#include "desktop/apps/trials.hpp"
#include "desktop/cloud/link.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/panel/publishing.hpp"

namespace desktop {

namespace vc = velmo_core;
namespace vv = velmo_core::versions;
namespace rt = velmo_core::runtime;

namespace {

constexpr const char* history_destructive_note = "\n\n⚠ marks what can lose data or access.";

// Flattens the two layers a blocking read comes back in: the outer failure is the runtime's and
// gives its text, the inner result is the read's own and is passed on whole. Callers then have one
// check to make.
template <class T>
vc::Result<T, std::string> history_ran(vc::Result<vc::Result<T, std::string>, rt::Failure> got) {
  if (!got) return vc::err(std::move(got).error().text);
  return std::move(*got);
}

}  // namespace

// The store lists versions in the opposite order to the one promised here, hence the reversal once
// the read has succeeded.
rt::Task<vc::Result<std::vector<vv::Version>, std::string>> app_versions(App app, std::string id) {
  const auto desktop = state(*app);
  auto versions = co_await desktop->apps->versions(id);
  if (!versions) co_return vc::err(std::move(versions).error());
  // The closure takes the version store by move, so the store lives as long as the blocking read
  // that uses it.
  auto read = [v = std::move(*versions)] { return v.list(); };
  auto listed = history_ran(co_await rt::blocking(read));
  if (!listed) co_return listed;
  std::reverse(listed->begin(), listed->end());
  co_return listed;
}

// An empty optional means the person declined, which callers must keep apart from a failure.
// Nothing is created before the confirmation returns true.
rt::Task<vc::Result<std::optional<vv::Version>, std::string>> create_version(App app,
                                                                             std::string id) {
  using Made = std::optional<vv::Version>;
  const auto desktop = state(*app);
  auto found = desktop->apps->get(id);
  if (!found) co_return vc::err(std::string("no such app"));
  auto changes = co_await desktop->apps->draft_changes(id);
  if (!changes) co_return vc::err(std::move(changes).error());
  // An empty draft is refused only when some version exists. With no changes and no version the
  // code goes on to the question, so a first version can always be asked for; with no changes and
  // version 3 present it stops here.
  if (changes->empty()) {
    auto versions = co_await desktop->apps->versions(id);
    if (!versions) co_return vc::err(std::move(versions).error());
    auto read = [v = std::move(*versions)] { return v.latest(); };
    auto latest = history_ran(co_await rt::blocking(read));
    if (!latest) co_return vc::err(std::move(latest).error());
    if (*latest) co_return vc::err(std::string("Nothing changed since the latest version."));
  }
  // One destructive change is enough to add the note that explains the mark to the end of the
  // message.
  const bool destructive =
      std::any_of(changes->begin(), changes->end(), [](const vv::Change& c) { return c.destructive; });
  std::string message = "Create a new version of " + found->name + "?\n\n" + listed(*changes) +
                        (destructive ? history_destructive_note : "");
  auto agreed = co_await confirm(app, "Create version", std::move(message), "Create version");
  if (!agreed) co_return vc::err(std::move(agreed).error());
  if (!*agreed) co_return Made{};
  auto made = co_await desktop->apps->create_version(id, std::nullopt, std::nullopt);
  if (!made) co_return vc::err(std::move(made).error());
  co_return Made{std::move(*made)};
}

// False means that the person declined; an unknown app, a failed dialog or a failed rollback are
// errors. The dialog is opened with Enter::cancels, unlike the one for creating a version, because
// the draft's changes are lost here.
rt::Task<vc::Result<bool, std::string>> rollback_app(App app, std::string id,
                                                     std::uint32_t number) {
  const auto desktop = state(*app);
  auto found = desktop->apps->get(id);
  if (!found) co_return vc::err(std::string("no such app"));
  std::string message = "Put " + found->name + "'s model and scripts back as they were in version " +
                        std::to_string(number) +
                        "?\n\nIts data stay as they are; your changes since then go, unless a "
                        "version keeps them.";
  auto agreed = co_await confirm(app, "Roll back", std::move(message), "Roll back", Enter::cancels);
  if (!agreed) co_return vc::err(std::move(agreed).error());
  if (!*agreed) co_return false;
  auto rolled = co_await desktop->apps->rollback(id, number);
  if (!rolled) co_return vc::err(std::move(rolled).error());
  co_return true;
}

// A failure is placed beside an empty list, so a reader of the view has to look at the error
// before taking the empty list to mean that nothing waits.
rt::Task<Migrations> pending_migrations(App app, std::string id) {
  const auto desktop = state(*app);
  auto pending = co_await desktop->apps->pending_migrations(std::move(id));
  if (!pending) co_return Migrations{{}, std::move(pending).error()};
  co_return Migrations{std::move(*pending), std::nullopt};
}

}  // namespace desktop

namespace desktop::panel {

namespace vc = velmo_core;
namespace vv = velmo_core::versions;
namespace rt = velmo_core::runtime;

// Gathers the state from several sources that are not equally necessary. An unknown app,
// unreadable draft changes or, for a linked app, an unreadable definition fail the whole request.
// Trouble with migrations or versions only leaves its own part of the answer null or empty, so the
// panel can still be drawn.
rt::Task<Answer> app(App app, std::string id) {
  const auto desktop = state(*app);
  auto found = desktop->apps->get(id);
  if (!found) co_return vc::err(std::string("no such app"));
  const auto folder = desktop->apps->data_dir(id);
  const auto link = cloud::link(folder);

  Json migrations = Json::array();
  Json migrations_error = nullptr;
  if (auto pending = co_await desktop->apps->pending_migrations(id)) {
    migrations = *pending;
  } else {
    migrations_error = std::move(pending).error();
  }

  Json version = nullptr;
  if (auto versions = co_await desktop->apps->versions(id)) {
    auto read = [v = std::move(*versions)] { return v.latest(); };
    auto got = co_await rt::blocking(read);
    // Two checks for two layers: the blocking call ran, and the read inside it succeeded. What
    // remains is an optional version. An app without versions is recorded as null in `seen.json`,
    // whereas a failed read leaves that file as it was.
    if (got && *got) {
      const auto& latest = **got;
      if (latest) version = latest->number;
      see_version(folder, latest ? std::optional<std::uint32_t>(latest->number) : std::nullopt);
    }
  }

  auto changes = co_await desktop->apps->draft_changes(id);
  if (!changes) co_return vc::err(std::move(changes).error());

  // Without a link `cloud` stays null and `behind` false, and the definition is not loaded at all.
  // With one, `behind` comes from comparing the current definition with the record of the last
  // publication.
  Json cloud = nullptr;
  bool behind = false;
  if (link) {
    auto files = co_await desktop->apps->definition(id);
    if (!files) co_return vc::err(std::move(files).error());
    behind = unpublished(folder / "cloud-published.json", *files);
    cloud = Json::object();
    cloud["url"] = link->url;
    cloud["page"] = console_page(velmo::VELMO(), *link);
  }

  Json out = Json::object();
  out["id"] = id;
  out["name"] = found->name;
  out["path"] = found->path.string();
  out["trying"] = desktop->apps->trying(id);
  out["version"] = std::move(version);
  out["changed"] = !changes->empty();
  out["cloud"] = std::move(cloud);
  out["behind"] = behind;
  out["migrations"] = std::move(migrations);
  out["migrationsError"] = std::move(migrations_error);
  out["panel"] = panel_open(folder);
  co_return answer(out);
}

namespace {

// Not a coroutine itself: it drops the request object, which this answer does not need, and
// returns the other function's task.
rt::Task<Answer> history_app(App a, std::string id, Json) { return app(std::move(a), std::move(id)); }

rt::Task<Answer> history_changes(App a, std::string id, Json) {
  auto changes = co_await state(*a)->apps->draft_changes(std::move(id));
  if (!changes) co_return vc::err(std::move(changes).error());
  co_return answer(*changes);
}

rt::Task<Answer> history_versions(App a, std::string id, Json) {
  auto versions = co_await app_versions(std::move(a), std::move(id));
  if (!versions) co_return vc::err(std::move(versions).error());
  co_return answer(*versions);
}

rt::Task<Answer> history_create(App a, std::string id, Json) {
  auto made = co_await create_version(std::move(a), std::move(id));
  if (!made) co_return vc::err(std::move(made).error());
  co_return answer(*made);
}

// The number is checked before anything else, so a bad one fails without opening a dialog: 3 is
// accepted, while 2.0 or -1 give the failure sentence.
rt::Task<Answer> history_roll_back(App a, std::string id, Json request) {
  auto number = number_of(request, "number", "the version's number");
  if (!number) co_return vc::err(std::move(number).error());
  auto rolled = co_await rollback_app(std::move(a), std::move(id), *number);
  if (!rolled) co_return vc::err(std::move(rolled).error());
  // A declined rollback is therefore answered as JSON false, not as an error.
  co_return Json(*rolled);
}

rt::Task<Answer> history_migrations(App a, std::string id, Json) {
  co_return answer(co_await pending_migrations(std::move(a), std::move(id)));
}

rt::Task<Answer> history_apply(App a, std::string id, Json) {
  auto ran = co_await apply_migrations(std::move(a), std::move(id));
  if (!ran) co_return vc::err(std::move(ran).error());
  co_return answer(*ran);
}

// The null answer says only that the action was handed over; its outcome is not part of it. The
// handle is copied into the action first and moved into `apart` afterwards, so these two
// statements must keep their order. The two handlers below follow the same pattern.
rt::Task<Answer> history_try(App a, std::string id, Json) {
  auto action = try_on_copy(a, std::move(id));
  apart(std::move(a), std::move(action));
  co_return Json(nullptr);
}

rt::Task<Answer> history_keep(App a, std::string id, Json) {
  auto action = keep_trial(a, std::move(id));
  apart(std::move(a), std::move(action));
  co_return Json(nullptr);
}

rt::Task<Answer> history_throw_away(App a, std::string id, Json) {
  auto action = discard_trial(a, std::move(id));
  apart(std::move(a), std::move(action));
  co_return Json(nullptr);
}

// The names are the wire names the panel sends and are matched byte for byte, so renaming one here
// breaks its callers.
const Row history_table[] = {
    {"app", history_app},
    {"changes", history_changes},
    {"versions", history_versions},
    {"createVersion", history_create},
    {"rollBack", history_roll_back},
    {"migrations", history_migrations},
    {"applyMigrations", history_apply},
    {"tryOnCopy", history_try},
    {"keepChanges", history_keep},
    {"throwAway", history_throw_away},
};

}  // namespace

// The span points into a table with static storage, so it stays valid after the call.
std::span<const Row> history_rows() { return history_table; }

}  // namespace desktop::panel
