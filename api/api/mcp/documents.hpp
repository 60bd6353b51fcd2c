#pragma once
// The documentation for outside agents: the tools `search_docs` and
// `get_doc`, and the pages as MCP resources ("velmo://docs/<page>", type
// text/markdown). Each gives the page's Markdown as it stands. Pure: no
// lock, no state, any thread.

#include <vector>

#include "api/mcp/answer.hpp"
#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace api::mcp {

// "query" a string (taken as it is, empty included), "limit" a whole
// number of 0 or more, raised to 1 and lowered to 20, else 5: {"results"},
// and a "note" pointing at the index when there are none.
Body search_docs(const velmo_core::json::Value& arguments);

// "id" a string naming a page (a "#…" anchor or ".md" allowed): {"id" (up
// to its "#"), "title" (or null), "markdown"}; otherwise a refusal that
// quotes the id.
Body get_doc(const velmo_core::json::Value& arguments);

// One {"uri", "name", "title" (or null), "mimeType"} per page, in the
// table's order.
std::vector<velmo_core::json::Value> doc_resources();

// {"contents": [{"uri" as asked, "mimeType", "text"}]} of the page that
// params' "uri" names; otherwise -32602 "no resource {}" with the uri
// quoted (two quotes when it is no string).
velmo_core::Result<velmo_core::json::Value, Fault> read_doc_resource(
    const velmo_core::json::Value& params);

}  // namespace api::mcp
