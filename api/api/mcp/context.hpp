#pragma once
// What every tool call shares, and the words its parts speak in.
//
// A tool call is carried out by `call_tool` (dispatch.hpp) for one of three
// callers; each tool's body ends with an outcome {value, failed} or a
// refusal, one sentence, which the dispatch answers as {"error": sentence}
// marked failed. A name that no tool bears for the caller is no outcome at
// all: each caller answers that in its own words.

#include <memory>
#include <string>
#include <string_view>

#include "api/agent/toolbox.hpp"
#include "velmo_core/result.hpp"

namespace api::local {
class LocalApps;
}
namespace api::control {
class Control;
class Desktop;
}  // namespace api::control

namespace api::mcp {

using agent::Outcome;
// What a tool's body ends with: its outcome, or the refusal's sentence.
using Body = velmo_core::Result<Outcome, std::string>;

// Who makes a tool call, in this order.
enum class Who {
  Agent,      // an outside agent over MCP
  Command,    // the command-line tool, through the control server
  Assistant,  // the built-in assistant, through its toolboxes
};

// How the run log names the caller: "the agent", "the velmocli command",
// "the built-in agent".
std::string_view text(Who who);

// Made once, by the control server's router, and only read afterwards.
// The control owns the context (its cell, and the server whose routes hold
// it), so the context holds the control weakly: each keeping the other
// alive would leave both to the end of the process.
class Context {
 public:
  // Every handle is required.
  Context(std::shared_ptr<local::LocalApps> apps, std::shared_ptr<control::Desktop> desktop,
          std::shared_ptr<control::Control> control);

  const std::shared_ptr<local::LocalApps> apps;
  const std::shared_ptr<control::Desktop> desktop;
  const std::weak_ptr<control::Control> control;
};

}  // namespace api::mcp
