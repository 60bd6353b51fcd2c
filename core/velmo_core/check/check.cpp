#include "velmo_core/check/check.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "velmo_core/files.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/pdf/typeset.hpp"
#include "velmo_core/permissions/checks.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::check {
namespace {

namespace fs = std::filesystem;
using migrations::Migration;

void definition_problems(const std::string& text, std::vector<Problem>& out) {
  auto model = loader::parse(text);
  if (!model.ok()) {
    for (const model::Problem& p : model.error()) {
      out.push_back(Problem::error("app.json", std::nullopt, p.text()));
    }
    return;
  }
  for (const auto& [name, script] : model->scripts) {
    if (script.file)
      out.push_back(Problem::error("app.json", std::nullopt, python(name, *script.file)));
  }
  for (std::string& warning : permissions::chain_warnings(*model)) {
    out.push_back(Problem::warning("app.json", std::nullopt, std::move(warning)));
  }
}

// The same cap on the connection's temporary database: a migration may fill
// a TEMP table as well as one of the file's own, and it lives on disk too.
store::Outcome<void> temp_cap(store::sqlite::Connection& c, std::uint64_t bytes) {
  auto size = c.prepare("PRAGMA temp.page_size");
  if (!size.ok()) return err(store::Error::from(size.error()));
  auto row = size->step();
  if (!row.ok()) return err(store::Error::from(row.error()));
  std::int64_t page = 4096;
  if (*row) {
    auto read = size->integer(0);
    if (!read.ok()) return err(store::Error::from(read.error()));
    if (*read > 0) page = *read;
  }
  const std::uint64_t pages =
      std::clamp<std::uint64_t>(bytes / static_cast<std::uint64_t>(page), 1, INT64_MAX);
  if (auto set = c.exec("PRAGMA temp.max_page_count = " + std::to_string(pages)); !set.ok()) {
    return err(store::Error::from(set.error()));
  }
  return {};
}

std::optional<std::uint32_t> line_of(const migrations::Error& e) {
  if (!e.line || *e.line > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*e.line);
}

// The migrations applied one after the other to a new app file, as a new app
// would have them; the file goes before this returns.
void tried(const std::vector<Migration>& files, const Bounds& bounds, std::vector<Problem>& out) {
  auto failed = [&](const std::string& why) {
    out.push_back(
        Problem::error("migrations", std::nullopt, "the migrations couldn't be tried: " + why));
  };
  // Owner-only, and gone with the scratch store whatever path the check took.
  auto scratch = files::TempFolder::make("velmo-check-");
  if (!scratch.ok()) return failed(scratch.error());
  // Declared after the folder, so the store is closed before the folder goes.
  auto opened = store::Store::open_file(scratch->path() / scratch_name);
  if (!opened.ok()) return failed(opened.error().message);
  store::Store& s = **opened;

  // The deadline interrupts the statement running when it passes, once: the
  // rollback and the schema's refresh after it must still run.
  const auto deadline = std::chrono::steady_clock::now() + bounds.deadline;
  bool fired = false;
  auto bounded = s.sqlite().write([&](store::sqlite::Connection& c) -> store::Outcome<void> {
    VELMO_CHECK(store::sqlite::cap(c, bounds.cap));
    VELMO_CHECK(temp_cap(c, bounds.cap));
    c.progress(1000, [&] {
      if (fired || std::chrono::steady_clock::now() < deadline) return false;
      fired = true;
      return true;
    });
    return {};
  });
  if (!bounded.ok()) return failed(bounded.error().message);

  auto applied = s.migrate_keeping(files, {});
  (void)s.sqlite().write([](store::sqlite::Connection& c) {
    c.progress(0, nullptr);
    return store::Outcome<void>{};
  });
  if (applied.ok()) return;

  const migrations::Error& e = applied.error();
  if (e.kind == migrations::Error::Kind::statement && !e.file.empty()) {
    out.push_back(Problem::error("migrations/" + e.file, line_of(e), e.message));
    return;
  }
  // An overrun outside the migration's own statements (its link check, its
  // row) is still that migration's: the first one the file lacks.
  const bool full =
      e.message == store::Error::from(store::sqlite::Failure{SQLITE_FULL, SQLITE_FULL, {}}).message;
  if (e.kind == migrations::Error::Kind::statement && (fired || full)) {
    auto done = s.applied_migrations();
    if (done.ok() && done->size() < files.size()) {
      out.push_back(
          Problem::error("migrations/" + files[done->size()].name, std::nullopt, e.message));
      return;
    }
  }
  out.push_back(Problem::error("migrations", std::nullopt, e.text()));
}

void migration_problems(const fleet::Bundle& bundle, const Bounds& bounds,
                        std::vector<Problem>& out) {
  auto files = migrations::of(bundle);
  if (!files.ok()) {
    const migrations::Error& e = files.error();
    if (e.kind == migrations::Error::Kind::file) {
      out.push_back(Problem::error("migrations/" + e.file, std::nullopt, e.message));
    } else if (e.kind == migrations::Error::Kind::set) {
      out.push_back(Problem::error("migrations", std::nullopt, e.message));
    } else {
      out.push_back(Problem::error("migrations", std::nullopt, e.text()));
    }
    return;
  }
  // No migration, nothing to try: a scratch file would apply none.
  if (files->empty()) return;
  tried(*files, bounds, out);
}

}  // namespace

std::vector<Problem> definition(const fleet::Bundle& bundle) {
  return definition(bundle, Bounds{});
}

std::vector<Problem> definition(const fleet::Bundle& bundle, const Bounds& bounds) {
  std::vector<Problem> out;
  if (std::optional<std::string> refused = bundle.check()) {
    out.push_back(Problem::error("", std::nullopt, std::move(*refused)));
    return out;
  }
  definition_problems(bundle.files.at("app.json"), out);
  migration_problems(bundle, bounds, out);
  // The templates' problems come last, as their own check words them; it
  // never typesets.
  for (Problem& p : builtins::pdf::check(bundle.files)) out.push_back(std::move(p));
  return out;
}

std::vector<Problem> applied(const std::vector<Migration>& migrations,
                             const std::vector<migrations::Applied>& applied) {
  std::vector<Problem> out;
  for (const migrations::Applied& a : applied) {
    const Migration* file = nullptr;
    for (const Migration& m : migrations) {
      if (m.number == a.number) {
        file = &m;
        break;
      }
    }
    if (file == nullptr) {
      out.push_back(
          Problem::error("migrations", std::nullopt,
                         "the database has migration " + a.name +
                             std::string(", which is not in ").append(migrations::folder) +
                             "/: was the app changed from another copy?"));
    } else if (file->checksum != a.checksum) {
      out.push_back(Problem::error("migrations/" + file->name, std::nullopt,
                                   "changed after it was applied: undo the change, and add a new "
                                   "migration instead"));
    }
  }
  return out;
}

std::string python(std::string_view name, std::string_view file) {
  return std::string("/scripts/").append(name) + std::string("/file: ").append(file) +
         " is Python, which Velmo no longer runs: rewrite it as a flow, its `steps` in place of "
         "its `file` (its source is still in the app: get_script)";
}

}  // namespace velmo_core::check
