/*
 * Compiles the embedded app schema once and hands the same validator to each caller; the
 * function's static holds it, so `Cell` itself carries no state.
 */
#include "velmo_core/model/validator.hpp"

#include "velmo_core/json/reader.hpp"
#include "velmo_core/model/app.hpp"
#include "velmo_core/model/model.hpp"

namespace velmo_core::model::validator {

const schema::Validator& Cell::get() const {
  static const schema::Validator compiled = [] {
    auto doc = json::parse(schema_text());
    if (!doc.ok()) broken("the schema is JSON");
    // The app name's limit is stated once, in app_name_max.
    const auto limit = json::Value::json_pointer("/$defs/app/properties/name/maxLength");
    // `contains` comes first, so a schema without the limit stops here too, before the value is
    // looked up.
    expect(doc->contains(limit) && (*doc)[limit] == app_name_max,
           "the schema's app name limit is app_name_max");
    auto v = schema::Validator::compile(*doc);
    if (!v.ok()) broken("the schema is a valid JSON Schema");
    return std::move(v).value();
  }();
  return compiled;
}

}  // namespace velmo_core::model::validator
