/*
 * Turns a stored conversation into what the panel draws, and cuts a model response down to the
 * blocks that can be sent back. The drawing first gathers the ids of failed tool calls, since a
 * call and its outcome are separate blocks, then walks the messages in order and makes items of
 * them. The helpers read the JSON defensively: a member that is missing or has another type is
 * passed over or gets a default.
 */
#include "api/agent/display.hpp"

#include <set>
#include <string>

namespace api::agent {

namespace vc = velmo_core;

namespace {

// The block's "type" when it is a text; "" otherwise.
std::string_view block_type(const vc::json::Value& block) {
  if (!block.is_object()) return {};
  auto at = block.find("type");
  if (at == block.end() || !at->is_string()) return {};
  // The view points into the block's own string, so it holds only while the block lives unchanged.
  return at->get_ref<const std::string&>();
}

// The member, or null when the value is no object or lacks it.
vc::json::Value member_or_null(const vc::json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto at = v.find(key);
  return at == v.end() ? vc::json::Value() : *at;
}

// Like member_or_null but without the copy: the pointer leads into `v` and dangles once `v`
// changes or goes. A JSON null still gives a pointer, so nullptr means absent.
const vc::json::Value* member(const vc::json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto at = v.find(key);
  return at == v.end() ? nullptr : &*at;
}

const std::string* string_member(const vc::json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto at = v.find(key);
  return at != v.end() && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

const vc::json::Value* content_blocks(const vc::json::Value& message) {
  if (!message.is_object()) return nullptr;
  auto at = message.find("content");
  return at != message.end() && at->is_array() ? &*at : nullptr;
}

// The ids of the tool calls whose result has is_error true. A missing flag, or one that isn't a
// boolean, counts as success; a failed result without a text id is skipped, as no call could be
// matched to it.
std::set<std::string> failed_calls(const vc::json::Value& messages) {
  std::set<std::string> failed;
  if (!messages.is_array()) return failed;
  for (const auto& message : messages) {
    const auto* blocks = content_blocks(message);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      if (block_type(block) != "tool_result") continue;
      auto error = block.find("is_error");
      if (error == block.end() || !error->is_boolean() || !error->get<bool>()) continue;
      if (const auto* id = string_member(block, "tool_use_id")) failed.insert(*id);
    }
  }
  return failed;
}

// One file of a person's message. `k` is its place among the message's image and document blocks,
// so the records in `kept` must be in that same order. Without a record the name falls back to the
// block's title and then to "image", the type to the source's media type, and the size to 0.
vc::json::Value attachment_shown(const vc::json::Value& block, const std::vector<Attached>* kept,
                                 std::size_t k) {
  const Attached* record = kept && k < kept->size() ? &(*kept)[k] : nullptr;
  // The source holds the file's Base64: looked at where it is, not copied.
  const vc::json::Value empty;
  const vc::json::Value* found = member(block, "source");
  const vc::json::Value& source = found ? *found : empty;
  const std::string* media_type = string_member(source, "media_type");
  vc::json::Value out = vc::json::Value::object();
  if (record) {
    out["name"] = record->name;
  } else if (const auto* title = string_member(block, "title")) {
    out["name"] = *title;
  } else {
    out["name"] = "image";
  }
  out["type"] = record ? record->type : media_type ? *media_type : std::string();
  out["size"] = record ? record->size : 0;
  const std::string* data = string_member(source, "data");
  // Only images get a preview. Media type image/png with data AAAA gives
  // data:image/png;base64,AAAA.
  if (block_type(block) == "image" && data) {
    out["preview"] = "data:" + (media_type ? *media_type : std::string()) + ";base64," + *data;
  }
  return out;
}

}  // namespace

vc::json::Value shown(const Conversation& conversation) {
  const std::set<std::string> failed = failed_calls(conversation.messages);
  vc::json::Value items = vc::json::Value::array();
  const vc::json::Value none = vc::json::Value::array();
  const vc::json::Value& messages = conversation.messages.is_array() ? conversation.messages : none;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const vc::json::Value& message = messages[i];
    const vc::json::Value* blocks = content_blocks(message);
    const std::string* role = string_member(message, "role");
    if (role && *role == "user") {
      if (!blocks) continue;
      std::string text;
      bool any_text = false;
      std::vector<const vc::json::Value*> files;
      for (const auto& block : *blocks) {
        const std::string_view type = block_type(block);
        if (type == "text") {
          if (const auto* words = string_member(block, "text")) {
            // Texts "a" and "b" become two paragraphs of one item. The flag decides rather than
            // text.empty(), so an empty first text still counts.
            if (any_text) text += "\n\n";
            text += *words;
            any_text = true;
          }
        } else if (type == "image" || type == "document") {
          files.push_back(&block);
        }
      }
      // A user message with only tool results ends here; those show through the failed flag of
      // their calls.
      if (!any_text && files.empty()) continue;
      // Records are keyed by the message's index in the whole stored list, so skipped messages
      // count too.
      auto kept = conversation.attached.find(i);
      const std::vector<Attached>* records =
          kept == conversation.attached.end() ? nullptr : &kept->second;
      vc::json::Value attachments = vc::json::Value::array();
      for (std::size_t k = 0; k < files.size(); ++k) {
        attachments.push_back(attachment_shown(*files[k], records, k));
      }
      vc::json::Value item = vc::json::Value::object();
      item["role"] = "user";
      item["text"] = std::move(text);
      item["attachments"] = std::move(attachments);
      items.push_back(std::move(item));
      continue;
    }
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      const std::string_view type = block_type(block);
      if (type == "tool_use") {
        const std::string* id = string_member(block, "id");
        vc::json::Value item = vc::json::Value::object();
        item["role"] = "tool";
        item["id"] = id ? *id : std::string();
        item["name"] = member_or_null(block, "name");
        item["failed"] = failed.contains(id ? *id : std::string());
        items.push_back(std::move(item));
      } else if (type == "text") {
        vc::json::Value item = vc::json::Value::object();
        item["role"] = "assistant";
        item["text"] = member_or_null(block, "text");
        items.push_back(std::move(item));
      }
    }
  }
  vc::json::Value out = vc::json::Value::object();
  out["id"] = conversation.id;
  out["title"] = conversation.title;
  out["usage"] = conversation.usage.json();
  out["messages"] = std::move(items);
  return out;
}

// The search runs from the back, so the last fallback decides, and blocks.size() means none was
// found. With [thinking, text, fallback, tool_use] the index is 2 and the outcome is [text,
// fallback, tool_use].
std::vector<vc::json::Value> echoable(std::vector<vc::json::Value> blocks) {
  std::size_t fallback = blocks.size();
  // The index is tested before it is lowered, so the unsigned value never wraps inside the body,
  // even for an empty list.
  for (std::size_t i = blocks.size(); i-- > 0;) {
    if (block_type(blocks[i]) == "fallback") {
      fallback = i;
      break;
    }
  }
  if (fallback == blocks.size()) return blocks;
  std::vector<vc::json::Value> out;
  out.reserve(blocks.size());
  for (std::size_t i = 0; i < fallback; ++i) {
    if (block_type(blocks[i]) == "text") out.push_back(std::move(blocks[i]));
  }
  for (std::size_t i = fallback; i < blocks.size(); ++i) out.push_back(std::move(blocks[i]));
  return out;
}

}  // namespace api::agent
