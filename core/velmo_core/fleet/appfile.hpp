#pragma once
// Whole app files: telling one from anything else by its name, making a new
// one (from a new app's first files or from any definition bundle),
// converting a folder app into one, and reading an app file's name, model
// and migrations.
//
// A new app file comes into being only complete: it is built in a staging
// file beside the target (`shop.velmodb` is staged as
// `shop.velmodb.partial`), checkpointed, and moved to the target in one
// rename that never replaces anything. Every operation blocks on the disk
// and SQLite; asynchronous callers run them on the blocking pool. Nothing
// here keeps state or a lock of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace velmo_core::store {
class Store;
}

namespace velmo_core::appfile {

// Whether the path names an app file: its extension (after the last "." of
// the file name, where that "." doesn't begin the name) is `velmodb` in any
// letter case. Nothing on disk is looked at.
bool is_app_file(const std::filesystem::path& path);

// The staging file of `target`: its whole file name followed by ".partial"
// (".partial" alone in place of a missing file name).
std::filesystem::path partial(const std::filesystem::path& target);

// Removes the staging file's -wal and -shm (absent ones are fine), then
// moves it to `target` in one rename that fails, rather than replaces, when
// anything is at the target: "{target}: {system message}".
Result<void, std::string> finish(const std::filesystem::path& staging,
                                 const std::filesystem::path& target);

// A new app file at `path` with a new app's first files for `name`, opened.
// The template's message for a blank name, else as `create_with`.
Result<std::shared_ptr<store::Store>, std::string> create(const std::filesystem::path& path,
                                                          std::string_view name);

// A new app file at `path` holding `bundle` as its definition, its
// migrations applied, opened. Refused with "{path} exists already" when
// anything is at `path` (or a -wal is left beside it, which the new file
// would otherwise take for its own). A failure before the move leaves the
// staging file, which the next attempt replaces; the target exists only
// once complete.
Result<std::shared_ptr<store::Store>, std::string> create_with(const std::filesystem::path& path,
                                                               const fleet::Bundle& bundle);

// Turns the folder app at `folder` into an app file at `target`: a copy of
// the data folder's `app.db` (when there is one), its stored files, and the
// folder's definition. No migration runs: those the data never had stay
// pending. The folder and the data folder are only read. A failure leaves
// neither a staging file nor a target.
Result<void, std::string> convert(const std::filesystem::path& folder,
                                  const std::optional<std::filesystem::path>& data_folder,
                                  const std::filesystem::path& target);

// A connection that never writes to the app file: a plain read-only open
// when a -wal lies beside the file (so committed changes not yet
// checkpointed are seen), else an immutable read-only open through a
// percent-escaped `file:` URI, which takes no locks. Hardened as every
// connection is.
Result<store::sqlite::Connection, store::sqlite::Failure> reader(const std::filesystem::path& path);

// The text of `app.name` in the file's app.json, as stored; none when the
// file can't be read or holds no such text.
std::optional<std::string> name(const std::filesystem::path& path);

// The open app's model, or its problems: one with an empty path when the
// definition can't be read or has no app.json ("missing: an app has a model").
Result<model::Model, std::vector<model::Problem>> model(store::Store& store);

// The open app's migrations in number order, or the reason they can't be read.
Result<std::vector<migrations::Migration>, std::string> migrations(store::Store& store);

}  // namespace velmo_core::appfile
