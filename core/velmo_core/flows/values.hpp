#pragma once
// What joins a flow's JSON values and CEL: the conversions both ways, the
// clock reading as a CEL timestamp, and the functions scripts add to CEL
// (urlEncode, formatNumber, formatDate, parseJson, toJson, uuid).
//
// Our CEL evaluator carries the standard library and the strings extension
// itself, so there is no environment to build: a flow compiles with
// `cel::parse` and `cel::Program::compile` and evaluates with an activation
// whose `functions()` is `values::functions()`.
//
// The conversions walk values with a stack of their own, never by recursion,
// so a value nested ten thousand levels deep converts like a flat one.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "velmo_core/cel/program.hpp"
#include "velmo_core/cel/value.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::flows::values {

// Registers the six functions on `into`, in the order urlEncode,
// formatNumber, formatDate, parseJson, toJson, uuid. A name the evaluator's
// own library declares stays the library's (the evaluator looks there first).
void add_functions(cel::Functions& into);

// The six functions, registered once for the whole process and shared
// read-only by every evaluation.
const cel::Functions& functions();

// JSON to CEL; never fails. Integers that fit 64 bits signed stay ints,
// larger ones and fractions become doubles; an object's members become a
// map (when a name repeats, the first is kept).
// `from_json` of a value that is neither a list nor an object.
cel::Value scalar_from_json(const json::Value& v);
cel::Value from_json(const json::Value& v);

// Why `to_json` refused a value.
struct JsonError {
  std::string message;
  // The value's JSON text would be longer than the bytes allowed: a bound,
  // not a fault of the value ("NaN is not a number JSON has" is a fault).
  bool too_large = false;
};

// CEL to JSON: map keys sorted by their text, NaN and infinities refused,
// bytes as padded Base64, durations as whole seconds ("90s"), timestamps as
// UTC text to the second. `max_bytes` bounds the JSON text the value stands
// for: a value whose parts are shared (one long text in every item of a
// long list) may be small in memory and huge written out; the conversion
// stops with `too_large` as soon as the text it has written would be longer.
Result<json::Value, JsonError> to_json(
    const cel::Value& v, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The instant `seconds` + `millis` ms after 1970-01-01T00:00:00Z, in UTC;
// a pair the calendar cannot hold gives 1970-01-01T00:00:00Z.
cel::Value timestamp(std::int64_t seconds, std::int64_t millis);

// The text of a string value, or "{what} is a text, not {value}" where
// `what` names the argument ("its argument", "the locale", "the layout",
// "the time zone"). The view lives as long as `v`.
Result<std::string_view, std::string> text(const cel::Value& v, std::string_view what);

// The functions themselves, on the arguments of one call; each gives its
// value or its error message (the evaluator reports that as "Error
// executing function 'name': message"). `limits` are the caller's: a value
// these functions build past them is a stop value (`cel::Value::stop`), as
// the evaluator's own would be.
Result<cel::Value, std::string> url_encode(std::span<const cel::Value> args,
                                           const cel::Limits& limits = {});
Result<cel::Value, std::string> format_number(std::span<const cel::Value> args);
Result<cel::Value, std::string> format_date(std::span<const cel::Value> args,
                                            const cel::Limits& limits = {});
Result<cel::Value, std::string> parse_json(std::span<const cel::Value> args,
                                           const cel::Limits& limits = {});
Result<cel::Value, std::string> to_json_text(std::span<const cel::Value> args,
                                             const cel::Limits& limits = {});
Result<cel::Value, std::string> uuid(std::span<const cel::Value> args);

}  // namespace velmo_core::flows::values
