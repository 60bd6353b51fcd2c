// The model tools and the one road of every change of app.json: the
// `sensitive` marks kept, the whole document validated, and only a valid
// one written. The changes of one app take its model turn from the read of
// the stored document to the write, so none is lost to another that
// overlaps it; the store work itself runs on the blocking pool.

#include "api/tools/model.hpp"

#include <algorithm>

#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/store/marks.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace api::tools {

namespace vc = velmo_core;
namespace marks = vc::store::marks;
using vc::json::Value;
using Task = vc::runtime::Task<mcp::Body>;
using marks::column_of;
using marks::field_of;
using marks::object_at_key;
using marks::Pairs;
using marks::tables_of;

namespace {

// Whether the arguments hold the key, whatever its value.
bool model_arg_given(const Value& arguments, const char* key) {
  return arguments.is_object() && arguments.contains(key);
}

}  // namespace

vc::Result<Value, std::string> model_json(vc::store::Store& store) {
  auto text = store.definition_file("app.json");
  if (!text) return vc::err(std::move(text).error().message);
  if (!*text) return vc::err(std::string("the app has no model"));
  auto document = vc::json::parse(**text);
  if (!document) {
    return vc::err("app.json is not valid JSON, line " + std::to_string(document.error().line) +
                   ": " + document.error().text());
  }
  return std::move(*document);
}

vc::Result<vc::model::Model, std::string> valid_model(vc::store::Store& store) {
  auto model = vc::appfile::model(store);
  if (!model) {
    return vc::err("the model (app.json) is not valid: " + local::in_a_line(model.error()) +
                   ": fix it with update_app_model");
  }
  return std::move(*model);
}

vc::Result<std::shared_ptr<const vc::model::Model>, std::string> valid_model(ModelCache& models) {
  auto current = models.current();
  if (auto* model = std::get_if<std::shared_ptr<const vc::model::Model>>(&current)) return *model;
  const auto& problems = *std::get<std::shared_ptr<const ModelCache::Problems>>(current);
  return vc::err("the model (app.json) is not valid: " + local::in_a_line(problems) +
                 ": fix it with update_app_model");
}

Value problems_json(const std::vector<vc::model::Problem>& problems) {
  return vc::model::to_json(problems);
}

std::vector<vc::model::Problem> database_problems(vc::store::Store& store,
                                                  const vc::model::Model& model) {
  return vc::store::schema::check_model(model.data.tables, *store.schema());
}

namespace {

// "`t.f`" for each field that `changed` unmarks, in the stored document's
// order.
std::vector<std::string> unmarked_fields(const Value& stored, const Value& changed) {
  std::vector<std::string> out;
  for (const auto& [table, field] : marked_sensitive_fields(stored)) {
    // A removed table or field, or one that is no object any more, is no
    // unmarking: the person may take a field away, not its mark.
    const Value* now = field_of(changed, table, field);
    if (now && !marks::marked(*now)) out.push_back("`" + table + "." + field + "`");
  }
  return out;
}

vc::Result<void, std::string> refused_unmarking(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return vc::err("the agent can't take `sensitive` off " + joined +
                 ": only the person does, in Velmo Studio's editor. Keep the field marked");
}

}  // namespace

vc::Result<void, std::string> keeps_sensitive(const Value& stored, const Value& changed) {
  return refused_unmarking(unmarked_fields(stored, changed));
}

vc::Result<std::vector<std::pair<std::string, std::string>>, std::string> remembered_sensitive(
    vc::store::Store& store) {
  auto remembered = marks::remembered(store);
  if (!remembered) return vc::err(std::move(remembered).error().message);
  return std::move(*remembered);
}

vc::Result<void, std::string> keeps_sensitive(vc::store::Store& store, const Value& stored,
                                              const Value& changed) {
  auto remembered = remembered_sensitive(store);
  if (!remembered) return vc::err(std::move(remembered).error());
  const auto schema = store.schema();
  // What guards a column from now on: what was remembered and what the
  // stored document marks, while the column is there, unless the person has
  // since put the very field back unmarked (theirs to decide).
  Pairs guarded;
  auto guard = [&](const std::string& table, const std::string& field) {
    auto column = column_of(*schema, table, field);
    if (!column) return;
    const Value* now = field_of(stored, table, field);
    if (now && !marks::marked(*now)) return;
    if (std::find(guarded.begin(), guarded.end(), *column) == guarded.end()) {
      guarded.push_back(std::move(*column));
    }
  };
  for (const auto& [table, field] : *remembered) guard(table, field);
  for (const auto& [table, field] : marked_sensitive_fields(stored)) guard(table, field);

  std::vector<std::string> names = unmarked_fields(stored, changed);
  // A field the change adds, unmarked, over a guarded column would read the
  // values a marked field left there.
  if (const Value* tables = tables_of(changed)) {
    for (auto table = tables->begin(); table != tables->end(); ++table) {
      const Value* fields = object_at_key(table.value(), "fields");
      if (!fields) continue;
      for (auto field = fields->begin(); field != fields->end(); ++field) {
        if (!field.value().is_object() || marks::marked(field.value())) continue;
        if (field_of(stored, table.key(), field.key())) continue;
        auto column = column_of(*schema, table.key(), field.key());
        if (!column || std::find(guarded.begin(), guarded.end(), *column) == guarded.end())
          continue;
        std::string name = "`" + table.key() + "." + field.key() + "`";
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
  }
  if (auto kept = refused_unmarking(names); !kept) return kept;
  auto wrote = marks::remember(store, *remembered, guarded);
  if (!wrote) return vc::err(std::move(wrote).error().message);
  return {};
}

std::vector<std::pair<std::string, std::string>> marked_sensitive_fields(const Value& document) {
  return marks::marked_fields(document);
}

vc::Result<void, std::string> keeps_sensitive(vc::store::Store& store, const Value& changed) {
  auto stored = model_json(store);
  if (!stored) return vc::err(std::move(stored).error());
  return keeps_sensitive(store, *stored, changed);
}

std::string model_text(const Value& document) {
  // Ill-formed UTF-8 can't reach a parsed document; were it there, it is
  // written as U+FFFD rather than failing the save.
  std::string text = document.dump(2, ' ', false, Value::error_handler_t::replace);
  text += '\n';
  return text;
}

mcp::Body save_model(vc::store::Store& store, Value document) {
  if (auto fits = within_limits(document); !fits) return vc::err(std::move(fits).error());
  // The text is taken first, so that validation may consume the document.
  std::string text = model_text(document);
  auto model = vc::loader::validate(std::move(document));
  if (!model) {
    Value out = Value::object();
    out["saved"] = false;
    out["problems"] = problems_json(model.error());
    return mcp::Outcome{std::move(out), true};
  }
  auto wrote = store.set_definition_file("app.json", text);
  if (!wrote) return vc::err(std::move(wrote).error().message);
  Value out = Value::object();
  out["saved"] = true;
  out["database"] = problems_json(database_problems(store, *model));
  return mcp::Outcome{std::move(out), false};
}

Task get_app_model(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto job = [store = std::move(opened->store)]() -> mcp::Body {
    auto document = model_json(*store);
    if (!document) return vc::err(std::move(document).error());
    auto model = vc::loader::validate(*document);
    Value out = Value::object();
    out["model"] = std::move(*document);
    out["valid"] = model.ok();
    out["problems"] = model ? Value::array() : problems_json(model.error());
    return mcp::Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

Task validate_app_model(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  if (!model_arg_given(arguments, "model")) {
    co_return vc::err(std::string("model is required: the whole app.json"));
  }
  auto job = [store = std::move(opened->store),
              model = mcp::member(arguments, "model")]() mutable -> mcp::Body {
    auto parsed = vc::loader::validate(std::move(model));
    Value out = Value::object();
    out["valid"] = parsed.ok();
    if (parsed) {
      out["problems"] = Value::array();
      out["database"] = problems_json(database_problems(*store, *parsed));
    } else {
      out["problems"] = problems_json(parsed.error());
      out["database"] = Value::array();
    }
    return mcp::Outcome{std::move(out), !parsed.ok()};
  };
  co_return co_await local::on_pool(job);
}

Task update_app_model(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  const bool whole = model_arg_given(arguments, "model");
  if (whole == model_arg_given(arguments, "patch")) {
    co_return vc::err(
        std::string("give either `model` (the whole app.json) or `patch` (a JSON Patch)"));
  }
  // The job owns what it reads and the turn: a call dropped while it runs
  // lets the job end before the next change of the app starts.
  auto turn = apps.model_turn(opened->app.id);
  auto held = std::make_shared<local::Turn::Held>(co_await turn->take());
  auto job = [store = std::move(opened->store),
              change = mcp::member(arguments, whole ? "model" : "patch"), whole, turn,
              held]() mutable -> mcp::Body {
    auto stored = model_json(*store);
    if (!stored) return vc::err(std::move(stored).error());
    Value changed;
    if (whole) {
      changed = std::move(change);
    } else {
      auto applied = patched(*stored, change);
      if (!applied) return vc::err(std::move(applied).error());
      changed = std::move(*applied);
    }
    if (auto kept = keeps_sensitive(*store, *stored, changed); !kept) {
      return vc::err(kept.error());
    }
    return save_model(*store, std::move(changed));
  };
  co_return co_await local::on_pool(job);
}

}  // namespace api::tools
