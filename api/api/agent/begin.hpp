#pragma once
// The start of a turn: the conversation to work in and the person's turn,
// from an ask. A new conversation gets its id, title and system prompt; a
// stored one is read as it is; sending the last turn again cuts the stored
// conversation back to before that turn. Nothing is saved here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent/conversations.hpp"
#include "api/agent/turns.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::model {
struct Model;
}

namespace api::agent {

// The fields of an ask that the start of a turn reads.
struct Ask {
  std::string message;
  std::vector<Attachment> attachments;
  std::optional<std::string> conversation;  // a stored conversation's id
  bool replace_last = false;                // send its last turn again
};

struct Begun {
  Conversation conversation;
  UserTurn turn;
};

// The app's current model, none while its definition has problems.
using ModelSource = std::function<std::shared_ptr<const velmo_core::model::Model>()>;

// The conversation and turn of an ask, or a sentence for the person: the
// turn's refusal, a failure of `Conversations::get`, "no conversation to
// send again in" or "this conversation has no message to send again". The
// model is asked for only when a new conversation starts. Reads at most one
// conversation file (blocking); changes nothing on disk.
velmo_core::Result<Begun, std::string> begin(const Conversations& store, Ask ask,
                                             const ModelSource& model);

// The system prompt of a new conversation about the app `name` with the id
// `id`, ending with the studio's rules for an app.
std::string system_prompt(std::string_view name, std::string_view id, std::string_view rules);

// The rules section of a new app's CLAUDE.md without its markers, trimmed.
std::string rules_section();

}  // namespace api::agent
