#pragma once
// The one-pass reading that json::parse tries first, for callers that read a
// large well-formed text into a value and then take their own typed parts
// from it, falling back to the strict reader for everything else.

#include <optional>
#include <string_view>

#include "velmo_core/json/value.hpp"

namespace velmo_core::json {

// The value `parse` gives, from its one-pass reading of a well-formed text;
// nothing where that pass gives up (any failure, a byte order mark, a NUL, a
// key given twice, a number it leaves to the full reader), so that a caller
// falls back to the full reader to word the failure or decide the case. No
// events are made: for a large text it is many times faster.
std::optional<Value> parse_direct(std::string_view text);

// The same, where the member `unread` of the top-level object is checked
// as that pass checks any value but not built: it stands as an empty value
// of its kind ([], {} or ""; a number or literal as it is). For a reader
// of a few small members beside a large one.
std::optional<Value> parse_direct(std::string_view text, std::string_view unread);

}  // namespace velmo_core::json
