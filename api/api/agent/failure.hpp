#pragma once
// A failed answer of the model endpoint, as the person reads it and as the
// answer loop decides whether to send the request again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api::agent {

struct ModelFailure {
  // The wait in whole seconds that the endpoint asked for, when it did.
  std::optional<std::uint64_t> retry_after;
  std::string message;  // a sentence for the person
  bool retry = false;   // the same request may be sent again

  bool operator==(const ModelFailure&) const = default;
};

// The failure of an answer with this status and body: the gateway's own
// sentence for its limits, ours for the rest. A body that isn't JSON, or
// has no "error", is quoted whole. Never fails; `retry_after` stays empty.
ModelFailure explain(std::uint16_t status, std::string_view body);

}  // namespace api::agent
