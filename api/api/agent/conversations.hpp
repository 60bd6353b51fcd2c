#pragma once
// The stored conversations of an app's assistant: one JSON file each,
// `<folder>/<id>.json`, in the app's `agent` folder. The store opens nothing
// and caches nothing; every call reads the folder again. Every operation
// blocks on the disk: asynchronous callers run it on the blocking pool.
// Failures are sentences for the person.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace api::agent {

// A conversation file larger than this is neither listed nor read, and a
// save that would write one is refused with `too_large`.
inline constexpr std::size_t conversation_cap = 64u << 20;
inline constexpr std::string_view too_large =
    "the conversation is larger than 64 MiB, the most the agent keeps";
// The list reads at most this many folder entries; the rest are passed over.
inline constexpr std::size_t listed_cap = 10'000;
// The longest title `rename` keeps, in characters.
inline constexpr std::size_t title_characters = 120;

// The model tokens a conversation has cost, summed over its responses.
// Every sum stops at 2^64 - 1 rather than wrapping.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;

  // Adds one response's usage object ({"input_tokens", ...}); a count that
  // is missing, negative, fractional or not a number adds 0.
  void add(const velmo_core::json::Value& response_usage);
  // {"inputTokens", "outputTokens", "cacheReadInputTokens",
  // "cacheCreationInputTokens"}, in that order.
  velmo_core::json::Value json() const;

  bool operator==(const Usage&) const = default;
};

// What a conversation keeps of one attached file: its trimmed name, the
// media type it was taken as and its decoded size in bytes.
struct Attached {
  std::string name;
  std::string type;
  std::uint64_t size = 0;

  velmo_core::json::Value json() const;
  bool operator==(const Attached&) const = default;
};

struct Conversation {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::string system;
  // Model messages as the model API takes them; the store looks into none.
  velmo_core::json::Value messages = velmo_core::json::Value::array();
  Usage usage;
  // By the position in `messages` of a user message that came with files.
  std::map<std::uint64_t, std::vector<Attached>> attached;

  // The file's text: compact JSON, keys in the order of the fields above,
  // "usage" always, "attached" only when it has an entry.
  std::string text() const;

  bool operator==(const Conversation&) const = default;
};

class Conversations {
 public:
  explicit Conversations(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  // `<folder>/<id>.json`. An id is one or more ASCII letters, digits and
  // "-"; any other is "no conversation {quoted id}" and touches nothing.
  velmo_core::Result<std::filesystem::path, std::string> path(std::string_view id) const;

  // The stored conversation: "no conversation {}" when its file can't be
  // read, "{path}: {the reader's reason at line L column C}" when it isn't
  // one.
  velmo_core::Result<Conversation, std::string> get(std::string_view id) const;

  // A summary {"id", "title", "updatedAt", "usage"} of every file named
  // `*.json` that reads as a whole conversation, newest "updatedAt" first
  // (byte order, stable in the folder's order). A folder that can't be read
  // gives none; a file that can't be read or isn't a conversation is left
  // out. Never fails.
  std::vector<velmo_core::json::Value> list() const;

  // Writes the whole record, creating the folder when needed, through
  // `<id>.json.saving` renamed over the file (both flushed). Saves of one
  // file in this process take turns. Leaves "updatedAt" as it is. A record
  // larger than `conversation_cap` is `too_large` and writes nothing; other
  // failures are the system's own words.
  velmo_core::Result<void, std::string> save(const Conversation& conversation) const;

  // Removes the file; "no conversation {}" when that fails, a missing file
  // included.
  velmo_core::Result<void, std::string> remove(std::string_view id) const;

  // The title trimmed and cut to its first 120 characters, saved without
  // moving the conversation in the list. A blank title is "a conversation
  // needs a title" and reads nothing.
  velmo_core::Result<void, std::string> rename(std::string_view id, std::string_view title) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace api::agent

namespace velmo_core::json {
template <>
struct Read<api::agent::Usage> {
  static void read(Reader& r, api::agent::Usage& out);
};
template <>
struct Read<api::agent::Attached> {
  static void read(Reader& r, api::agent::Attached& out);
};
// Unknown keys are skipped, a key given twice is refused; inside
// "attached" a position given twice keeps its later list.
template <>
struct Read<api::agent::Conversation> {
  static void read(Reader& r, api::agent::Conversation& out);
};
}  // namespace velmo_core::json
