#pragma once
// The built-in services a script may declare in its `services`: web pages
// (`scrape`), the language model (`ask`), mail and WhatsApp. Their order is
// fixed; it is the order in which lists of services are told.

#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::model {

enum class BuiltIn { web, llm, mail, whatsapp };

// Its JSON name: "web", "llm", "mail", "whatsapp".
std::string_view name(BuiltIn b);

// Written as its name, so that lists of services write as arrays of strings.
void to_json(json::Value& out, BuiltIn b);

}  // namespace velmo_core::model

namespace velmo_core::json {

// One service from its JSON string, compared exactly; anything else fails as
// an unknown variant naming the four, or as a wrong type. A list of them is
// read by the reader of std::vector, in document order, nothing removed or
// reordered (the schema refuses a service given twice).
template <>
struct Read<model::BuiltIn> {
  static void read(Reader& r, model::BuiltIn& out);
};

}  // namespace velmo_core::json
