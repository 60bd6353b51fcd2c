#pragma once
// The language-model builtin (llm.ask): the admin's settings of the service
// and their check, a script's question, the body sent to the Messages API,
// the schema as that API takes it, and the text of an answer. The call
// itself, with its budgets, ways, retries and log, is `Call::llm_ask`.
//
// Everything here is pure and may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::builtins::llm {

inline constexpr std::string_view default_model = "claude-haiku-5-5";
inline constexpr std::uint64_t default_daily_tokens = 1'000'000;
inline constexpr std::uint32_t default_max_tokens = 8'000;
inline constexpr std::uint32_t most_max_tokens = 16'000;
inline constexpr double least_timeout = 1, most_timeout = 25, default_timeout = 25;
inline constexpr std::size_t most_files = 5;
inline constexpr std::size_t most_pdf = 10'485'760;         // 10 MiB
inline constexpr std::size_t most_image = 5'242'880;        // 5 MiB
inline constexpr std::size_t most_together = 18'874'368;    // 18 MiB
inline constexpr std::size_t most_reply = 8 * 1024 * 1024;  // a 200's body, read at most
inline constexpr std::string_view api_version = "2026-10-21";
inline constexpr std::string_view fallback_beta = "server-side-fallback-2026-07-01";

// The settings of the service `llm`, as stored under "service.llm".
struct Settings {
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> models;
  std::optional<std::uint64_t> daily_tokens;

  // Whether scripts may ask `name`: the settings' model (or the default
  // one), then "models" when given, else the three built-in models. Texts
  // compare exactly.
  bool allows(std::string_view name) const;
};

// A Claude model's id: 7 to 64 characters, "claude-" first, then only a-z,
// 0-9, "-" and ".".
bool model_id(std::string_view text);

// The object to store for an admin's settings (present keys only, in the
// order model, models, dailyTokens; "model" trimmed and dropped when blank),
// or the message: "the settings of `llm`: {reader}" or "{quoted} is not a
// Claude model's id: `claude-haiku-5-5`".
Result<json::Value, std::string> check_settings(const json::Value& object);

// One llm.ask step's question, read from its arguments. Any other key is
// refused; null counts as absent except for "prompt" and "files".
struct Request {
  std::string prompt;
  std::optional<std::string> system;
  std::vector<std::string> files;
  std::optional<json::Value> schema;
  std::optional<std::string> model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> timeout;
};

// The schema as the Messages API's structured output takes it: size and
// pattern constraints dropped, the named schemas under "properties",
// "$defs" and "definitions" rewritten by name, and "additionalProperties"
// false on every object schema. The answer is still checked against the
// schema as written. Never fails.
json::Value for_the_api(const json::Value& schema);

// The texts of the reply's "text" blocks, joined without separator.
std::string text_of(const json::Value& reply);

// What a question may carry, by the file name's extension.
struct Kind {
  std::string_view block;  // "document" or "image"
  std::string_view media;  // "application/pdf", "image/png", ...
  std::size_t most;        // bytes
};
// The kind of a path's extension (after its last ".", ASCII lower-cased),
// none for any other.
const Kind* kind_of(std::string_view path);

// A file read for a question.
struct Attached {
  const Kind* kind = nullptr;
  std::string bytes;
};

// Models that the API answers with its server-side fallbacks.
bool falls_back(std::string_view model);

// The body's compact JSON text: {"model", "max_tokens", "messages",
// "system"?, "output_config"?, "fallbacks"?}, the files Base64-encoded in
// their order, then the prompt's block when it holds more than white space.
// Each file's bytes are released once encoded, so the files and the body
// are held together only once.
std::string body(const Request& request, std::string_view model, std::uint32_t max_tokens,
                 std::vector<Attached> files);

// How one call reaches the model.
struct Key {
  std::string key;  // ANTHROPIC_API_KEY
};
struct Engine {
  std::string url;
  std::string token;  // signed for this call
};
struct Session {
  std::string url;
  std::string token;
  std::optional<std::string> app;
};
struct Way {
  std::variant<Key, Engine, Session> via;

  // The key or the token, which no message shows.
  const std::string& credential() const;
};

}  // namespace velmo_core::builtins::llm

template <>
struct velmo_core::json::Read<velmo_core::builtins::llm::Settings> {
  static void read(Reader& r, builtins::llm::Settings& out);
};
template <>
struct velmo_core::json::Read<velmo_core::builtins::llm::Request> {
  static void read(Reader& r, builtins::llm::Request& out);
};
