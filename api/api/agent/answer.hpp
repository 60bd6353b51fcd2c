#pragma once
// The assistant's loop for one turn: ask the model, run the tools its reply
// asks for, give their results back, and go on until it stops asking. The
// conversation changes in memory only; whoever started the answer saves it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent/conversations.hpp"
#include "api/agent/events.hpp"
#include "api/agent/settings.hpp"
#include "api/agent/toolbox.hpp"
#include "api/agent/turns.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::agent {

inline constexpr unsigned rounds_at_most = 30;
inline constexpr unsigned retries_at_most = 3;
inline constexpr std::uint64_t retry_wait_at_most = 60;  // seconds
inline constexpr std::size_t tool_result_at_most = 100'000;
inline constexpr std::string_view cut_marker = "… (cut: ask for less)";

// How the answer's client reaches the endpoint: the client's options (a
// test's CA and resolver) and the longest silence of a streamed reply.
struct Reach {
  velmo_core::http::Options options;
  std::chrono::milliseconds idle{std::chrono::seconds(600)};
};

// The request's tool list: for a toolbox that names its app itself, without
// "list_apps" and "app_url" and without any "app" argument.
std::vector<velmo_core::json::Value> api_tools(const std::vector<velmo_core::json::Value>& tools,
                                               bool one_app);

// The body of one round's request, members in the order the API reads them.
velmo_core::json::Value request_body(const Settings& settings, const Conversation& conversation,
                                     const std::vector<velmo_core::json::Value>& tools,
                                     const velmo_core::json::Value& history);

// A tool's result as the model reads it: compact JSON, cut at a character
// boundary past `tool_result_at_most` bytes with the marker after it.
std::string tool_result_text(const velmo_core::json::Value& result);

// Runs the answer to its end; a failure is a sentence for the person.
velmo_core::runtime::Task<velmo_core::Result<void, std::string>> answer(
    UserTurn turn, const Settings& settings, const Toolbox& toolbox, Conversation& conversation,
    const Sender& events, const Reach& reach = {});

}  // namespace api::agent
