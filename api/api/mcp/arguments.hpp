#pragma once
// Reading a tool call's arguments, and the small answers the tools share.
// Arguments are one JSON value, an object as a rule: a key that is absent
// reads as null, and so does every key of arguments that are no object.

#include <string>
#include <string_view>

#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace api::local {
class LocalApps;
}

namespace api::mcp {

class Context;

// The member under `key` when it is a JSON string, the empty one included;
// otherwise "{key} is required, as a string", whatever else it is.
velmo_core::Result<std::string, std::string> string(const velmo_core::json::Value& arguments,
                                                    std::string_view key);

// The member under `key`, null when absent or when the arguments are no
// object. The view borrows the arguments.
const velmo_core::json::Value& member(const velmo_core::json::Value& arguments,
                                      std::string_view key);

// {"app": the view of the registered app with that id, or null when none
// has it}. Reads the registry and stats the apps' files: on the blocking
// pool. Never fails.
velmo_core::json::Value view(const Context& context, std::string_view id);
velmo_core::json::Value view(local::LocalApps& apps, std::string_view id);

// The base of a new app's file name: the name trimmed of white space, each
// control character and each of / \ : * ? " < > | made "-", then trimmed of
// white space and dots; "My app" when nothing is left, else its first 80
// characters (not trimmed again). Never fails.
std::string file_name(std::string_view name);

}  // namespace api::mcp
