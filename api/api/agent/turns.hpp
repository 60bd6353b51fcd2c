#pragma once
// The person's message and attached files as the content blocks of one
// user message of the model API, with what the conversation keeps of each
// file. Files are checked against the assistant's limits before and while
// they are decoded; everything happens in memory.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent/conversations.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace api::agent {

// Files one message takes.
inline constexpr std::size_t files_at_most = 5;
// Base64 characters of one message's files together (18 MiB decoded).
inline constexpr std::size_t base64_at_most = 24u << 20;
// Decoded bytes of one image, of one PDF.
inline constexpr std::size_t image_at_most = 5u << 20;
inline constexpr std::size_t pdf_at_most = 10u << 20;
// Characters of one text or spreadsheet, as text.
inline constexpr std::size_t text_at_most = 1u << 20;

// A file as an ask carries it: its name and media type as the panel gave
// them (the type may be empty) and its bytes in padded standard Base64.
struct Attachment {
  std::string name;
  std::string type;
  std::string data;

  bool operator==(const Attachment&) const = default;
};

struct UserTurn {
  // One block per file in the files' order, then the message's text block.
  std::vector<velmo_core::json::Value> content;
  // One record per file, in the same order.
  std::vector<Attached> attached;

  // The turn of a message and its files, or the sentence that refuses it
  // (the first failure, in the order the limits are listed above). The
  // files' Base64 moves into their image and PDF blocks as received; one
  // decoded file is held at a time. A file's name picks its reader only by
  // its extension; it never reaches the file system.
  static velmo_core::Result<UserTurn, std::string> make(std::string_view message,
                                                        std::vector<Attachment> attachments);
};

}  // namespace api::agent

namespace velmo_core::json {
// {"name", "type", "data"} or ["name", "type", "data"]; every key required,
// any other refused.
template <>
struct Read<api::agent::Attachment> {
  static void read(Reader& r, api::agent::Attachment& out);
};
}  // namespace velmo_core::json
