// An app's versions, the changes the next one would record, its pending
// migrations, rollbacks of its definition and the rewriting of its access
// section.

#include <system_error>

#include "api/agent/conversations.hpp"
#include "api/local/apps.hpp"
#include "api/local/copies.hpp"
#include "api/local/pool.hpp"
#include "velmo_core/check/check.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/time.hpp"
#include "velmo_core/versions/diff.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;
namespace vv = velmo_core::versions;
using vc::store::Store;
using StorePtr = std::shared_ptr<Store>;

namespace {

using Text = vc::Result<void, std::string>;

// A model's problems as one text, the model itself when it has none.
vc::Result<vc::model::Model, std::string> model_of(Store& store) {
  auto model = vc::appfile::model(store);
  if (!model) return vc::err(in_a_line(model.error()));
  return std::move(*model);
}

// Keeps only the message of the store's error, so callers whose own error is a plain string can
// pass it on through VELMO_TRY.
vc::Result<vc::fleet::Bundle, std::string> definition_of(Store& store) {
  auto bundle = store.definition();
  if (!bundle) return vc::err(bundle.error().message);
  return std::move(*bundle);
}

// The base of the next version: the newest version's snapshot, else the
// empty one.
vc::Result<vv::Snapshot, std::string> base_of(const vv::Versions& versions) {
  // An app without versions is compared with an empty snapshot, so its whole definition counts as
  // changes.
  VELMO_TRY(auto latest, versions.latest());
  if (!latest) return vv::Snapshot{};
  return versions.snapshot(latest->number);
}

// A missing key and a value that isn't a string both give an empty text, so a caller can't tell
// them apart.
std::string text_or_empty(const vc::json::Value& object, const char* key) {
  auto at = object.find(key);
  return at != object.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// app.json as a version and set_access write it.
std::string pretty_model(const vc::json::Value& model) {
  // Indented by two spaces, with non-ASCII text left as it is. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default one would throw.
  return model.dump(2, ' ', false, vc::json::Value::error_handler_t::replace) + "\n";
}

// The names of the open app's migrations that wait to be applied; with
// `apply`, of those it has just applied.
vc::Result<std::vector<std::string>, std::string> migration_names(Store& store, bool apply) {
  VELMO_TRY(auto files, vc::appfile::migrations(store));
  std::vector<vc::migrations::Applied> applied;
  // Only the listing needs to know what was applied: migrate is handed all the files, and the list
  // stays empty on that path.
  if (!apply) {
    auto read = store.applied_migrations();
    if (!read) return vc::err(read.error().message);
    applied = std::move(*read);
  }
  auto picked = apply ? store.migrate(files) : vc::migrations::pending(files, applied);
  if (!picked) return vc::err(picked.error().text());
  std::vector<std::string> names;
  for (const auto& m : *picked) names.push_back(m.name);
  return names;
}

// The versions and the store they belong to, handed over together so that a job on the pool can
// own both.
struct Opened {
  vv::Versions versions;
  StorePtr store;
};

// What a draft or a rollback works on: the app's versions and its store.
http::Task<vc::Result<Opened, std::string>> versions_and_store(LocalApps& apps, std::string id) {
  auto versions = co_await apps.versions(id);
  if (!versions) co_return vc::err(std::move(versions).error());
  // Looked up only after the wait above, since the app may have gone while this was suspended.
  auto app = apps.get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  auto store = co_await apps.store_of(*app);
  if (!store) co_return vc::err(std::move(store).error());
  co_return Opened{std::move(*versions), std::move(*store)};
}

// Makes and stores version `n` (see create_version).
vc::Result<vv::Version, std::string> make_version(const vv::Versions& versions, Store& store,
                                                  const vc::fleet::Bundle& bundle,
                                                  std::optional<std::string> by,
                                                  std::optional<std::string> note,
                                                  std::vector<vv::Asked> asked) {
  // Everything that can fail on reading comes before the first change on the disk.
  VELMO_TRY(auto current, vv::snapshot_of(bundle));
  VELMO_TRY(auto latest, versions.latest());
  vv::Snapshot base;
  if (latest) {
    VELMO_TRY(base, versions.snapshot(latest->number));
  }
  const std::uint64_t changes = vv::diff(base, current).size();
  // Numbers follow the newest recorded version: after version 4 comes 5, built in the folder ".5"
  // and renamed to "5". The caller must hold the app's version turn, or two makings would build in
  // the same staging folder.
  const std::uint32_t number = latest ? latest->number + 1 : 1;
  const fs::path folder = versions.folder();
  const fs::path staging = folder / ("." + std::to_string(number));
  const fs::path final_folder = folder / std::to_string(number);
  std::error_code ec;
  // Clears what an interrupted making of the same number left. A failure here isn't reported by
  // itself; the steps after it report their own.
  fs::remove_all(staging, ec);
  ec.clear();
  ec = vc::files::make_private_folders(staging);
  if (ec) return vc::err(staging.string() + ": " + ec.message());
  // The flag empties the secret values in the copy, so a version's app.db doesn't carry them.
  if (auto copied = copy_store(store, staging / "app.db", true); !copied) {
    // Nothing of a half-made copy stays behind.
    fs::remove_all(staging, ec);
    return vc::err(std::move(copied).error());
  }
  // The folder can exist already when an earlier making got past the rename but failed to insert
  // its record: the number is then given out again. A rename onto a folder that isn't empty would
  // fail.
  fs::remove_all(final_folder, ec);
  ec.clear();
  fs::rename(staging, final_folder, ec);
  if (ec) return vc::err(final_folder.string() + ": " + ec.message());

  vv::Version version;
  version.number = number;
  version.created_at = vc::time::utc_now();
  version.by = std::move(by);
  // A note of nothing but white space counts as none; any other is kept as given, outer spaces
  // included.
  if (note && !vc::text::trim(*note).empty()) version.note = std::move(note);
  version.migrations = current.migrations;
  version.changes = changes;
  version.conversations = std::move(asked);
  // The record goes in last, once the folder is in place, so a failure in any earlier step leaves
  // no version listed without its copy.
  VELMO_CHECK(versions.insert(version, pretty_model(current.model), current.scripts));
  return version;
}

}  // namespace

// One turn for each app id, made when first asked for. The lock covers both the search and the
// insertion, so two callers at once get the same Turn; it is let go on return, and waiting for the
// turn itself happens outside it.
std::shared_ptr<Turn> LocalApps::version_turn(std::string_view id) {
  auto turns = version_turns_.lock();
  auto at = turns->find(id);
  if (at == turns->end()) at = turns->emplace(std::string(id), std::make_shared<Turn>()).first;
  return at->second;
}

// Works as version_turn does but on a map of its own, so rewriting an app's definition and making
// a version don't wait for each other.
std::shared_ptr<Turn> LocalApps::model_turn(std::string_view id) {
  auto turns = model_turns_.lock();
  auto at = turns->find(id);
  if (at == turns->end()) at = turns->emplace(std::string(id), std::make_shared<Turn>()).first;
  return at->second;
}

http::Task<vc::Result<vv::Versions, std::string>> LocalApps::versions(std::string id) {
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  auto store = co_await store_of(*app);
  if (!store) co_return vc::err(std::move(store).error());
  // The job owns its share of the store, which keeps it alive until the versions are opened, even
  // if the app stops being served meanwhile.
  auto open = [folder = data_dir(id) / "versions", s = std::move(*store)] {
    return vv::Versions::create(folder, s);
  };
  co_return co_await on_pool(open);
}

http::Task<vc::Result<vv::Version, std::string>> LocalApps::create_version(
    std::string id, std::optional<std::string> by, std::optional<std::string> note) {
  using Out = vc::Result<vv::Version, std::string>;
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  // The whole making, checks included, is one app's turn: two makings at
  // once would take the same number.
  std::shared_ptr<Turn> turn = version_turn(id);
  // Taken before the store is reached and held to the end of the coroutine, so the checks and the
  // making see no other version being made.
  auto held = co_await turn->take();
  auto opened = co_await store_of(*app);
  if (!opened) co_return vc::err(std::move(opened).error());
  StorePtr store = std::move(*opened);

  // The cheapest refusal comes first: a model that doesn't load ends the making before the scripts
  // are checked or a file is written.
  auto valid = [store]() -> Text {
    auto model = model_of(*store);
    if (!model) return vc::err("the model isn't valid: " + model.error());
    return {};
  };
  if (auto checked = co_await on_pool(valid); !checked) co_return vc::err(checked.error());

  // An app that isn't served gives an empty list here and passes: only a running app can be
  // refused for waiting migrations.
  auto pending = co_await pending_migrations(id);
  if (!pending) co_return vc::err(std::move(pending).error());
  if (!pending->empty()) co_return vc::err(std::string("new migrations wait: apply them first"));

  // Mutable because the job moves its captured author and note on into the version; it can
  // therefore run only once.
  auto make = [store, folder = data_dir(id) / "versions", agent = data_dir(id) / "agent",
               by = std::move(by), note = std::move(note)]() mutable -> Out {
    VELMO_TRY(auto bundle, definition_of(*store));
    // The definition check migrates a scratch store of its own.
    std::string errors;
    // Only problems of severity error stop the version. All of them are gathered into one text,
    // parted by "; ", so that one attempt shows everything to mend.
    for (const auto& p : vc::check::definition(bundle)) {
      if (p.severity != vc::check::Severity::error) continue;
      if (!errors.empty()) errors += "; ";
      errors += p.message;
    }
    if (!errors.empty()) return vc::err("a script doesn't work: " + errors);
    VELMO_TRY(auto versions, vv::Versions::create(folder, store));
    VELMO_TRY(auto latest, versions.latest());
    // With no version yet, every conversation is linked. Later the comparison is strict: one
    // updated at exactly the latest version's time is left out, and so is one without an
    // updatedAt, as an empty text is greater than nothing.
    std::vector<vv::Asked> asked;
    for (const auto& c : agent::Conversations(agent).list()) {
      // A conversation is linked to the first version made after its last
      // update; the texts compare byte by byte.
      if (latest && !(text_or_empty(c, "updatedAt") > latest->created_at)) continue;
      asked.push_back({text_or_empty(c, "id"), text_or_empty(c, "title")});
    }
    return make_version(versions, *store, bundle, std::move(by), std::move(note), std::move(asked));
  };
  co_return co_await on_pool(make);
}

http::Task<vc::Result<std::vector<vv::Change>, std::string>> LocalApps::draft_changes(
    std::string id) {
  using Out = vc::Result<std::vector<vv::Change>, std::string>;
  auto opened = co_await versions_and_store(*this, id);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto work = [v = std::move(opened->versions), s = std::move(opened->store)]() -> Out {
    VELMO_TRY(auto bundle, definition_of(*s));
    VELMO_TRY(auto current, vv::snapshot_of(bundle));
    VELMO_TRY(auto base, base_of(v));
    // The same comparison make_version counts, so the length of this list is the number of changes
    // a version made now would record.
    auto changes = vv::diff(base, current);
    vv::mark_dropping_in(changes, bundle);
    return changes;
  };
  co_return co_await on_pool(work);
}

http::Task<vc::Result<std::vector<std::string>, std::string>> LocalApps::pending_migrations(
    std::string id) {
  StorePtr store = co_await running_store(id);
  // Not being served is no failure here: the caller sees an empty list, where apply_migrations
  // answers with an error.
  if (!store) co_return std::vector<std::string>();
  auto work = [store] { return migration_names(*store, false); };
  co_return co_await on_pool(work);
}

http::Task<vc::Result<std::vector<std::string>, std::string>> LocalApps::apply_migrations(
    std::string id) {
  StorePtr store = co_await running_store(id);
  if (!store) {
    co_return vc::err(std::string("the app isn't open: its migrations are applied when it opens"));
  }
  // The names returned are of the migrations this call applied, not of all those the app has.
  auto work = [store] { return migration_names(*store, true); };
  co_return co_await on_pool(work);
}

http::Task<vc::Result<std::vector<vv::Change>, std::string>> LocalApps::rollback(
    std::string id, std::uint32_t number) {
  using Out = vc::Result<std::vector<vv::Change>, std::string>;
  auto opened = co_await versions_and_store(*this, id);
  if (!opened) co_return vc::err(std::move(opened).error());
  // A turn of the app's model, as every rewrite of its definition: an
  // agent's change read before the rollback and written after it would
  // undo it.
  auto turn = model_turn(id);
  // The coroutine and the job share the hold, so the turn ends only when both have let go of it: a
  // dropped call can't free it while the job still writes.
  auto held = std::make_shared<Turn::Held>(co_await turn->take());
  auto work = [v = std::move(opened->versions), s = std::move(opened->store), number, turn,
               held]() -> Out {
    VELMO_TRY(auto target, v.snapshot(number));
    const std::string n = std::to_string(number);
    // A stored model is checked again by today's rules, since having been valid when the version
    // was made doesn't settle that it still is.
    auto model = vc::loader::validate(target.model);
    if (!model)
      return vc::err("version " + n + "'s model isn't valid any more: " + in_a_line(model.error()));
    // The old model's tables are held against the store's present schema. Only the definition goes
    // back, not the data, so a model that no longer fits must be refused before anything is
    // written.
    auto problems = vc::store::schema::check_model(model->data.tables, *s->schema());
    if (!problems.empty()) {
      return vc::err("the data's structure changed since version " + n + ": " +
                     in_a_line(problems) +
                     ". A rollback doesn't undo migrations: add one that fits it");
    }
    VELMO_TRY(auto bundle, definition_of(*s));
    // Taken before set_definition: read after it, the comparison below would no longer show what
    // the rollback changed.
    VELMO_TRY(auto current, vv::snapshot_of(bundle));
    auto restored = vv::restored(bundle, target);
    if (auto set = s->set_definition(restored); !set) return vc::err(set.error().message);
    // Runs from the definition just replaced to the version's, so something added since that
    // version shows as removed.
    return vv::diff(current, target);
  };
  co_return co_await on_pool(work);
}

// Replaces the access section as a whole: a value not given is dropped, not kept. With only
// signed_in set, an earlier "public" goes away; with neither, the section itself is removed.
http::Task<vc::Result<void, std::string>> LocalApps::set_access(
    std::string id, std::optional<std::string> signed_in, std::optional<std::string> public_) {
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  auto store = co_await store_of(*app);
  if (!store) co_return vc::err(std::move(store).error());
  // The read, the change and the write of app.json are one turn of the
  // app's model: an agent's change meanwhile would be lost. The job owns
  // the turn, so a call dropped while it runs lets it end first.
  auto turn = model_turn(id);
  auto held = std::make_shared<Turn::Held>(co_await turn->take());
  auto work = [s = std::move(*store), signed_in = std::move(signed_in),
               public_ = std::move(public_), turn, held]() -> Text {
    VELMO_TRY(auto bundle, definition_of(*s));
    auto text = bundle.files.find("app.json");
    if (text == bundle.files.end()) return vc::err(std::string("the app has no model"));
    auto parsed = vc::json::parse(text->second);
    if (!parsed) return vc::err("app.json: " + parsed.error().text());
    vc::json::Value model = std::move(*parsed);
    // Setting a key on an array or a string would throw, so any model that isn't an object is
    // turned away first.
    if (!model.is_object()) return vc::err(std::string("the app's model isn't an object"));
    vc::json::Value access = vc::json::Value::object();
    if (signed_in) access["signedIn"] = *signed_in;
    if (public_) access["public"] = *public_;
    if (!access.empty()) {
      model["access"] = std::move(access);
    } else if (model.contains("access")) {
      // The last key takes the place of the one removed.
      vc::json::Value out = vc::json::Value::object();
      // Stepping back from the end is valid because this branch is reached only when the model has
      // at least the access key.
      const std::string last = (--model.end()).key();
      // Keys a, access, b, c are put in as a, c, b: c fills the gap and is skipped when its own
      // turn comes. When access is itself the last key, the others simply keep their order.
      for (auto it = model.begin(); it != model.end(); ++it) {
        if (it.key() == "access") {
          if (last != "access") out[last] = model[last];
        } else if (it.key() != last) {
          out[it.key()] = it.value();
        }
      }
      model = std::move(out);
    }
    // Checked before the write, so a refused access value leaves the stored app.json as it was.
    auto valid = vc::loader::validate(model);
    if (!valid) return vc::err(in_a_line(valid.error()));
    // Writes this one file, unlike rollback, which sets the whole definition.
    auto wrote = s->set_definition_file("app.json", pretty_model(model));
    if (!wrote) return vc::err(wrote.error().message);
    return {};
  };
  co_return co_await on_pool(work);
}

}  // namespace api::local
