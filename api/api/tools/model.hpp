#pragma once
// The agent tools on app.json as a whole, and the road every change of it
// takes: the changed document keeps every field's `sensitive` mark, is
// validated whole, and is written only when valid, as the document stands
// (its key order kept) with a two-space indent and one final line feed.
//
// The tools work on the stored JSON document, never on a model rebuilt from
// it, so what is saved is exactly what was given or patched. The plain
// functions block on the store: the tools call them on the blocking pool.
// The changes of one app's app.json are made one at a time, each holding
// the app's model turn (`LocalApps::model_turn`) from its read to its write.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::store {
class Store;
}
namespace api {
class ModelCache;
}
namespace api::local {
class LocalApps;
}

namespace api::tools {

// The stored app.json as a document: the store's message when the read
// fails, "the app has no model", or "app.json is not valid JSON, line {}:
// {}" (the reader's own words, which end with the line and column).
velmo_core::Result<velmo_core::json::Value, std::string> model_json(
    velmo_core::store::Store& store);

// The app's parsed model, or "the model (app.json) is not valid: {}: fix it
// with update_app_model" with every problem's text, joined by "; ".
velmo_core::Result<velmo_core::model::Model, std::string> valid_model(
    velmo_core::store::Store& store);

// The same model from the served app's cache, which reads app.json again
// only when the store's definition generation moved: what the read tools
// use, so that a read pays no validation of an unchanged model.
velmo_core::Result<std::shared_ptr<const velmo_core::model::Model>, std::string> valid_model(
    ModelCache& models);

// The problems as {"path", "message"} objects, in order.
velmo_core::json::Value problems_json(const std::vector<velmo_core::model::Problem>& problems);

// Where the model's tables and the database's disagree (the store's cached
// schema), as problems at "/data/tables/...".
std::vector<velmo_core::model::Problem> database_problems(velmo_core::store::Store& store,
                                                          const velmo_core::model::Model& model);

// How far an agent's change may take app.json: the bytes of its saved text,
// and its nesting, past which the JSON reader could never read it again.
inline constexpr std::size_t model_text_limit = std::size_t{8} << 20;
// (The JSON reader's bound: a text nested deeper is refused as "recursion
// limit exceeded".)
inline constexpr std::size_t model_depth_limit = 127;
// The most operations one patch applies.
inline constexpr std::size_t patch_operations_limit = 1000;
// The most work one patch does, in bytes of the model's text that its
// operations go through (measured, copied, looked up in, shifted): a few
// times the largest model, so that a short patch can't hold the app's model
// turn for long.
inline constexpr std::size_t patch_work_limit = 4 * model_text_limit;

// What a value costs as `model_text` writes it when it stands `depth`
// levels down: the bytes of its text (its own line's indent and key left
// out) and the levels of arrays and objects it holds (0 for a scalar).
// Found by walking the value, without writing it.
struct TextSize {
  std::size_t bytes = 0;
  std::size_t depth = 0;
  // The lines of its text that carry an indent: each is two bytes longer a
  // level further down.
  std::size_t lines = 0;
};
TextSize text_size(const velmo_core::json::Value& value, std::size_t depth = 0);

// Refused when the document is larger or deeper than the limits above: "the
// model would be larger than 8 MiB as app.json" or "the model would nest
// deeper than 127 levels".
velmo_core::Result<void, std::string> within_limits(const velmo_core::json::Value& document);

// The document with a JSON Patch (RFC 6902) applied: "patch is not a JSON
// Patch (RFC 6902): {}" when `patch` isn't one (the reader's words), "the
// patch has more than 1000 operations: split it", "the patch doesn't apply:
// operation '/{}' failed at path '{}': {}" for the first operation that
// fails (nothing of the patch then stands), an operation failing too when it
// would take the document past the limits above (measured before anything
// is copied), or the patch past its work ("the patch would go through more
// than 32 MiB of the model: split it").
velmo_core::Result<velmo_core::json::Value, std::string> patched(
    velmo_core::json::Value document, const velmo_core::json::Value& patch);

// Refused when `changed` takes a `sensitive` mark off a field that `stored`
// has: "the agent can't take `sensitive` off `t.f`, ...: only the person
// does, in Velmo Studio's editor. Keep the field marked". Removing a marked
// field or its table, and marking more, pass.
velmo_core::Result<void, std::string> keeps_sensitive(const velmo_core::json::Value& stored,
                                                      const velmo_core::json::Value& changed);
// The same in the app's store, where a mark outlives its field: the columns
// whose values came from a field marked sensitive (remembered in the app
// file's settings at every change, while the column lasts) are guarded too,
// so that a field the change adds unmarked over one of them (in any ASCII
// case, as SQLite matches names) is refused in the same words. The store's
// message when its settings can't be read or written.
velmo_core::Result<void, std::string> keeps_sensitive(velmo_core::store::Store& store,
                                                      const velmo_core::json::Value& stored,
                                                      const velmo_core::json::Value& changed);
// The same against the stored app.json (`model_json`'s message when it
// can't be read: a change is never checked against nothing).
velmo_core::Result<void, std::string> keeps_sensitive(velmo_core::store::Store& store,
                                                      const velmo_core::json::Value& changed);
// The remembered columns, (table, column) as the database spells them.
velmo_core::Result<std::vector<std::pair<std::string, std::string>>, std::string>
remembered_sensitive(velmo_core::store::Store& store);

// The (table, field) pairs the document marks `sensitive: true`, in document
// order, read as `keeps_sensitive` reads the marks: what still guards a
// field while the model around it is not valid.
std::vector<std::pair<std::string, std::string>> marked_sensitive_fields(
    const velmo_core::json::Value& document);

// The text app.json is saved as: two-space indent, keys in the document's
// order, UTF-8 as it is, one final line feed.
std::string model_text(const velmo_core::json::Value& document);

// Validates the document whole: invalid, {"saved": false, "problems"}
// marked failed and nothing written; valid, written as `model_text` (which
// raises the store's definition generation, so the served app reads it at
// its next request) and {"saved": true, "database": database_problems}.
// A failed write is the refusal, with the store's message.
mcp::Body save_model(velmo_core::store::Store& store, velmo_core::json::Value document);

// ---- The tools. Each serves the named app first (`open`'s refusal).

// {"model": the stored document, "valid", "problems"}; never failed.
velmo_core::runtime::Task<mcp::Body> get_app_model(local::LocalApps& apps,
                                                   const velmo_core::json::Value& arguments);
// {"valid", "problems", "database"} for the given `model` (null included),
// failed when it isn't valid; nothing saved. "model is required: the whole
// app.json" without the key.
velmo_core::runtime::Task<mcp::Body> validate_app_model(local::LocalApps& apps,
                                                        const velmo_core::json::Value& arguments);
// Exactly one of `model` (the whole app.json) and `patch` (a JSON Patch on
// the stored one), whatever its value, then `keeps_sensitive` and
// `save_model`, all in the app's model turn.
velmo_core::runtime::Task<mcp::Body> update_app_model(local::LocalApps& apps,
                                                      const velmo_core::json::Value& arguments);

}  // namespace api::tools
