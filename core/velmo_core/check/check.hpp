#pragma once
// An app checked as a whole from its definition files alone, without
// opening or changing its own app file: the set of files, `app.json` (the
// model's load and checks), its roles' reporting chains, and its migrations
// applied one after the other to a scratch app file. Every failure inside
// becomes a problem; nothing here fails as a whole.
//
// `definition` blocks (SQLite files, and later the templates' typesetting):
// asynchronous callers run it on the blocking pool. Calls share nothing:
// each makes and removes its own scratch folder, so they may run at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/check/problem.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/migrations/migration.hpp"

namespace velmo_core::check {

// The file name of the scratch app file the migrations are tried on.
inline constexpr std::string_view scratch_name = "check.velmodb";

// What the migrations may take of the scratch app file. A migration that
// goes past either fails like any SQL failure of its own ("interrupted",
// "database or disk is full"): an endless recursive query or a huge
// `INSERT ... SELECT` must not hang the check or fill the disk.
struct Bounds {
  std::chrono::milliseconds deadline{60'000};  // for all the migrations together
  std::uint64_t cap = 1ull << 30;              // the scratch file's largest size, in bytes
};

// The problems of an app's definition files, in the order found: the set of
// files (a refused set is the only problem), `app.json`, the migrations.
std::vector<Problem> definition(const fleet::Bundle& bundle);
std::vector<Problem> definition(const fleet::Bundle& bundle, const Bounds& bounds);

// One error for each applied migration that no longer matches a file of its
// number: a changed file, or none at all.
std::vector<Problem> applied(const std::vector<migrations::Migration>& migrations,
                             const std::vector<migrations::Applied>& applied);

// The refusal of a legacy Python script `name` whose file is `file`.
std::string python(std::string_view name, std::string_view file);

}  // namespace velmo_core::check
