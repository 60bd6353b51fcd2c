#pragma once
// The tools on an app's tables and the migrations that make them: the
// database as it stands beside the model, the migration files with what the
// app file has applied, and the next migration, tried on a throw-away copy
// of the app file before it joins the definition and the app's own data.
//
// The migrations that agents add to one app are numbered and applied one at
// a time, under the app's model turn (`LocalApps::model_turn`) from the read
// of the files to the apply: two calls at once get two numbers. Once a file
// is written, its apply (and its removal when the apply fails) runs to its
// end even when the caller leaves, so no written file is left pending.

#include <chrono>
#include <functional>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::store {
class Store;
}
namespace api::local {
class LocalApps;
}

namespace api::tools {

// {"tables": the database's schema, "migrations": the applied ones as
// {"number", "file"}, "modelProblems": where a valid model and the tables
// disagree (none when the model isn't valid)}; never failed.
velmo_core::runtime::Task<mcp::Body> describe_schema(local::LocalApps& apps,
                                                     const velmo_core::json::Value& arguments);

// {"migrations": [{"file", "applied"}], "error": why they can't be applied,
// or null}, failed when "error" is a text.
velmo_core::runtime::Task<mcp::Body> list_migrations(local::LocalApps& apps,
                                                     const velmo_core::json::Value& arguments);

// `name` and `sql` made the next migration file: tried on a copy, where a
// read of a sensitive field is refused; a failed trial {"written": false,
// "error"} marked failed, nothing changed; else written and applied,
// {"written": "migrations/NNNN_name.sql", "applied": the files applied}.
// An apply that fails takes the file out again and refuses with its text.
velmo_core::runtime::Task<mcp::Body> add_migration(local::LocalApps& apps,
                                                   const velmo_core::json::Value& arguments);

// How long a trial's migrations may run before they are stopped and the
// trial fails ("interrupted").
inline constexpr std::chrono::milliseconds default_trial_deadline{60'000};
// For tests: another time (the default back with `default_trial_deadline`).
void set_trial_deadline(std::chrono::milliseconds deadline);

// For tests: what runs on the app's store after a trial passed and before
// the file is written (none: nothing). Set it while no call runs.
void set_after_trial(std::function<void(velmo_core::store::Store&)> hook);

}  // namespace api::tools
