#pragma once
// The web-page builtin (web.scrape): the admin's settings of the service and
// their check, a script's request, the body sent to Firecrawl's scrape and
// the page made from its answer. The call itself, with its retry, size cap
// and log, is `Call::web_scrape`.
//
// Everything here is pure and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins::web {

inline constexpr std::array<std::string_view, 4> formats = {"markdown", "html", "links", "summary"};
inline constexpr double least_timeout = 1, most_timeout = 25, default_timeout = 25;
// Added to the service's own time-out for the whole exchange.
inline constexpr std::int64_t grace_ms = 3'000;
// Bytes of the service's answer at most, however it is given.
inline constexpr std::size_t most_answer = 5'242'880;
inline constexpr std::size_t error_bytes = 4'096;

// The settings of the service `web`, as stored under "service.web".
struct Settings {
  std::optional<std::string> base_url;
};

// The object to store for an admin's settings: {"baseUrl"} in the base
// address rule's normal form, or {} when it is absent or blank.
// invalid-argument "the settings of `web`: {reader}" for a record that
// doesn't read; the base address rule's refusal as it is.
store::Outcome<json::Value> check_settings(const json::Value& object);

// One web.scrape step's request, read from its arguments. Any other key is
// refused.
struct Request {
  std::string url;
  std::vector<std::string> formats;
  std::optional<json::Value> schema;
  bool only_main_content = true;
  std::optional<double> timeout;
};

// The time-out in whole milliseconds as the body tells it: seconds times
// 1,000 plus the whole milliseconds of the fraction.
std::int64_t milliseconds(double seconds);

// The body's compact JSON text: {"url", "formats", "onlyMainContent",
// "timeout"}; the schema joins the formats as {"type": "json", "schema"},
// and an empty list asks for "markdown".
std::string body(const Request& request, std::string_view address, std::int64_t timeout_ms);

// The page of a scrape's "data" for the requested address: {"url",
// "status", "title", "markdown", "html", "links", "summary", "json",
// "metadata"}, each null when the answer lacks it. Never fails. Taken by
// value: a caller that owns the answer moves it, and its texts of several
// MiB are not copied.
json::Value page_of(json::Value data, std::string_view address);

}  // namespace velmo_core::builtins::web

template <>
struct velmo_core::json::Read<velmo_core::builtins::web::Settings> {
  static void read(Reader& r, builtins::web::Settings& out);
};
template <>
struct velmo_core::json::Read<velmo_core::builtins::web::Request> {
  static void read(Reader& r, builtins::web::Request& out);
};
