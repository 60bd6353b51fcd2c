#pragma once
// Building tool definitions: objects whose keys keep the order they are
// given in, as every reader of the catalogue sees them.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace api::mcp::entries {

using Members = std::initializer_list<std::pair<const char*, velmo_core::json::Value>>;

// An object of the members in their order (an empty one for none).
inline velmo_core::json::Value object(Members members) {
  velmo_core::json::Value out = velmo_core::json::Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// An input schema {"type": "object", "properties", "required"}; "required"
// is left out when nothing is.
inline velmo_core::json::Value input(velmo_core::json::Value properties,
                                     std::vector<std::string> required = {}) {
  velmo_core::json::Value out = object({{"type", "object"}});
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// A definition {"name", "title", "description", "inputSchema"}.
inline velmo_core::json::Value tool(const char* name, const char* title, std::string description,
                                    velmo_core::json::Value schema) {
  velmo_core::json::Value out = object({{"name", name}, {"title", title}});
  out["description"] = std::move(description);
  out["inputSchema"] = std::move(schema);
  return out;
}

}  // namespace api::mcp::entries
