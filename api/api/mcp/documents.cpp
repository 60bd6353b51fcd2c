/*
 * Answers documentation requests in two forms: outcomes for the tools `search_docs` and `get_doc`,
 * and MCP resources. Both forms take their text from `docs`, so a page reads the same either way.
 * A client lists the pages with `doc_resources`, then hands one of those URIs to
 * `read_doc_resource`, which strips the prefix that the list put on. A tool refuses with a
 * sentence, a resource with a JSON-RPC fault.
 */
#include "api/mcp/documents.hpp"

#include <algorithm>
#include <cstdint>

#include "api/docs/docs.hpp"
#include "api/mcp/arguments.hpp"
#include "velmo_core/text.hpp"

namespace api::mcp {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

constexpr std::string_view docs_prefix = "velmo://docs/";

// A whole number of zero or more, kept within 1..20; anything else is 5.
std::size_t docs_limit(const Value& limit) {
  // Unsigned numbers are read in their own type, so one too large for int64_t becomes 20 instead
  // of turning negative. 0 gives 1 and 25 gives 20, while -3, 2.5 and "7" give 5.
  if (limit.is_number_unsigned()) {
    return std::clamp<std::uint64_t>(limit.get<std::uint64_t>(), 1, 20);
  }
  if (limit.is_number_integer() && limit.get<std::int64_t>() >= 0) {
    return std::clamp<std::int64_t>(limit.get<std::int64_t>(), 1, 20);
  }
  return 5;
}

Value docs_title(std::string_view text) {
  auto title = docs::title(text);
  return title ? Value(std::string(*title)) : Value();
}

}  // namespace

Body search_docs(const Value& arguments) {
  auto query = string(arguments, "query");
  if (!query) return vc::err(std::move(query).error());
  Value out = Value::object();
  out["results"] = Value::array();
  for (Value& result : docs::search(*query, docs_limit(member(arguments, "limit")))) {
    out["results"].push_back(std::move(result));
  }
  // Finding nothing is still a success: the note guides the agent's next step.
  if (out["results"].empty()) {
    out["note"] = R"(Nothing matches: try other words, or get_doc("index") for the list of pages)";
  }
  return Outcome{std::move(out), false};
}

Body get_doc(const Value& arguments) {
  auto id = string(arguments, "id");
  if (!id) return vc::err(std::move(id).error());
  auto text = docs::get(*id);
  if (!text) {
    return vc::err("no page " + vc::text::quoted(*id) +
                   R"(: search_docs gives the pages' ids, and get_doc("index") lists them)");
  }
  Value out = Value::object();
  // "index#top" gives "index"; with no "#", `find` returns npos and the whole id is kept.
  out["id"] = id->substr(0, id->find('#'));
  out["title"] = docs_title(*text);
  out["markdown"] = std::string(*text);
  return Outcome{std::move(out), false};
}

std::vector<Value> doc_resources() {
  std::vector<Value> out;
  out.reserve(docs::PAGES.size());
  for (const docs::Page& page : docs::PAGES) {
    Value resource = Value::object();
    resource["uri"] = std::string(docs_prefix) + std::string(page.name);
    resource["name"] = std::string(page.name);
    resource["title"] = docs_title(page.text);
    resource["mimeType"] = "text/markdown";
    out.push_back(std::move(resource));
  }
  return out;
}

vc::Result<Value, Fault> read_doc_resource(const Value& params) {
  const Value& uri = member(params, "uri");
  // This test must come before `get_ref`, which throws when the value is no string. -32602 is
  // JSON-RPC's code for invalid params.
  if (!uri.is_string()) return vc::err(Fault{-32602, "no resource \"\""});
  const auto& asked = uri.get_ref<const std::string&>();
  std::optional<std::string_view> text;
  // A URI without the prefix leaves `text` empty and so meets the same refusal as an unknown page.
  if (std::string_view(asked).starts_with(docs_prefix)) {
    text = docs::get(std::string_view(asked).substr(docs_prefix.size()));
  }
  if (!text) return vc::err(Fault{-32602, "no resource " + vc::text::quoted(asked)});
  Value content = Value::object();
  content["uri"] = asked;
  content["mimeType"] = "text/markdown";
  content["text"] = std::string(*text);
  Value out = Value::object();
  out["contents"] = Value::array({std::move(content)});
  return out;
}

}  // namespace api::mcp
