#pragma once
// What the studio's panel draws of a stored conversation, and which blocks
// of a model response stay in it. Pure functions; any thread.

#include <vector>

#include "api/agent/conversations.hpp"
#include "velmo_core/json/value.hpp"

namespace api::agent {

// {"id", "title", "usage", "messages"}: the person's words with their files
// ({"role": "user", "text", "attachments"}), the assistant's words
// ({"role": "assistant", "text"}) and one line per tool call ({"role":
// "tool", "id", "name", "failed"}); everything else stays hidden. An image
// carries a data URL of its own block as "preview".
velmo_core::json::Value shown(const Conversation& conversation);

// The blocks of one response that are kept and so sent back in later
// requests: after a "fallback" block the earlier model's reasoning and tool
// calls can't be sent back, so before the last fallback block only text
// blocks stay; from it on, everything. Without one, all of them.
std::vector<velmo_core::json::Value> echoable(std::vector<velmo_core::json::Value> blocks);

}  // namespace api::agent
