#pragma once
// One request to the model endpoint and its streamed reply: server-sent
// events that grow the reply's content blocks piece by piece. The text is
// shown to the panel as it arrives; the panel's leaving stops the reading.
// Every call makes exactly one HTTP request; trying again is the caller's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent/events.hpp"
#include "api/agent/failure.hpp"
#include "api/agent/settings.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::agent {

// Blocks past this index are taken as past the end: no reply has that many.
inline constexpr std::size_t block_index_at_most = 1023;
// Bytes of an event not yet ended that are kept; more cuts the answer off.
inline constexpr std::size_t unread_at_most = 16u << 20;
// Bytes of an error answer's body that are read.
inline constexpr std::size_t error_body_at_most = 1u << 20;

inline constexpr std::string_view api_version = "2026-10-21";
inline constexpr std::string_view fallback_beta = "server-side-fallback-2026-07-01";

// One content block under assembly: the block as its start gave it, grown
// by the deltas, and the pieces of a tool use's input, joined.
struct Building {
  velmo_core::json::Value block = velmo_core::json::Value::object();
  std::string input;
};

struct Reply {
  std::vector<velmo_core::json::Value> content;
  std::string stop_reason;
  velmo_core::json::Value usage = velmo_core::json::Value::object();
};

// Cuts a byte stream into events, each ending at the first LF LF.
class EventSplitter {
 public:
  // Adds a piece and calls `each(event bytes)` for every event it ends, in
  // order. False when more than `unread_at_most` bytes wait for their end.
  template <class F>
  bool feed(std::string_view piece, F&& each) {
    // Only the tail of the earlier bytes can begin the pair that the new
    // piece ends: the scan resumes there, so a long event costs its bytes once.
    std::size_t from = unread_.size() > 0 ? unread_.size() - 1 : 0;
    unread_.append(piece);
    std::size_t start = 0;
    for (;;) {
      auto at = unread_.find("\n\n", std::max(from, start));
      if (at == std::string::npos) break;
      each(std::string_view(unread_).substr(start, at + 2 - start));
      start = at + 2;
      from = start;
    }
    unread_.erase(0, start);
    return unread_.size() <= unread_at_most;
  }
  std::size_t unread() const { return unread_.size(); }

 private:
  std::string unread_;
};

// The JSON of one event's data lines joined, or null when there are none
// or they are not JSON (the caller then ignores the event).
velmo_core::json::Value event_data(std::string_view event, std::string* raw = nullptr);

// The reply being read: what each event changes of it.
class Assembly {
 public:
  struct Step {
    std::optional<std::string> text;      // a piece to show
    std::optional<ModelFailure> failure;  // an "error" event, as explain gives it
  };
  // One event's data (and its text, for an "error" event).
  Step take(const velmo_core::json::Value& data, std::string_view raw);

  const std::string& stop_reason() const { return stop_reason_; }
  // Every block in index order, the tool-input texts left out.
  Reply finished() &&;
  // The text blocks with a non-empty text, in index order: what is kept of
  // a reply the panel stopped.
  Reply stopped() &&;

 private:
  std::vector<Building> blocks_;
  std::string stop_reason_;
  velmo_core::json::Value usage_ = velmo_core::json::Value::object();
};

// "Velmo needs a connection …" when nothing could connect, "Velmo Console
// can't be reached: {}" (to try again) otherwise.
ModelFailure unsent(const velmo_core::http::Error& error);

// The request as it is sent: POST `{base}/v1/messages`, the settings'
// headers, then the API version, the content type and, for a body with
// "fallbacks", the beta that allows them. Only silence (`idle`) ends it
// early: no overall time-out of note and no body cap of the client's (the
// reader bounds what it keeps).
velmo_core::http::Request model_request(const Settings& settings,
                                        const velmo_core::json::Value& body,
                                        std::chrono::milliseconds idle);

// Sends the body and reads the reply. Sets `shown` when a piece of text
// went to the panel; never clears it.
velmo_core::runtime::Task<velmo_core::Result<Reply, ModelFailure>> stream(
    const velmo_core::http::Client& client, const Settings& settings,
    const velmo_core::json::Value& body, const Sender& events, bool& shown,
    std::chrono::milliseconds idle = std::chrono::seconds(600));

}  // namespace api::agent
