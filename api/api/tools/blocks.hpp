#pragma once
// The blocks of an app's screens, found by id: how the visual editor points
// at "this one", so that an agent changes exactly that element. A change of
// one block takes the road of every change of app.json (model.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "api/mcp/context.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::local {
class LocalApps;
}

namespace api::tools {

// Where a block stands: its screen's name, and its JSON pointer from the
// root of app.json ("/screens/{name}/body/1/tabs/0/children/2", the name
// escaped "~0" for "~" and "~1" for "/").
struct Place {
  std::string screen;
  std::string pointer;
  bool operator==(const Place&) const = default;
};

// The first node with the id at or below `node` (itself first, then its
// "children", "body" and "tabs" arrays in that order, depth first) that is a
// block: a node whose "id" is that very string and that has a "type". A tab
// has an id but no type, so it is searched, never found.
std::optional<std::string> walk(const velmo_core::json::Value& node, const std::string& pointer,
                                std::string_view id);

// The block with the id in the document's screens, in document order; none
// when "screens" is no object or no screen holds it.
std::optional<Place> find_block(const velmo_core::json::Value& document, std::string_view id);

// {"screen", "path", "block"} for the block `id`; never failed. Refused
// with "{} is required, as a string" for `id`, `model_json`'s messages, or
// "no block `{}` in the app's screens".
velmo_core::runtime::Task<mcp::Body> get_block(local::LocalApps& apps,
                                               const velmo_core::json::Value& arguments);

// The block `id` replaced by `block`, or patched by `patch` (paths relative
// to the block), its id kept whatever they say, then saved as every change
// of app.json is, in the app's model turn. An unknown id is refused before
// the either-or of `block` and `patch` is looked at; "a block is an object".
velmo_core::runtime::Task<mcp::Body> update_block(local::LocalApps& apps,
                                                  const velmo_core::json::Value& arguments);

}  // namespace api::tools
