#pragma once
// A run's gate to the outside services: the services its script declares,
// and how often each builtin function was called so far in the run. Copies
// share one map of counts, so every call of the run counts against the same
// numbers; the counts end with the run.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::builtins {

// The calls a run makes at most, per counted name. whatsapp.send_template
// counts under "whatsapp.send": the two share their cap.
inline constexpr std::uint32_t scrape_cap = 20;    // "web.scrape"
inline constexpr std::uint32_t ask_cap = 20;       // "llm.ask"
inline constexpr std::uint32_t mail_cap = 50;      // "mail.send"
inline constexpr std::uint32_t whatsapp_cap = 50;  // "whatsapp.send"

class Allowed {
 public:
  // The script's name and its declared services, with no call counted yet.
  Allowed(std::string script, std::vector<BuiltIn> services);

  // Counts one call of `function` (its counted name) against `limit`, before
  // the call reads a secret, reaches a service or queues a message.
  // permission-denied when the script doesn't declare `service` (nothing is
  // counted); resource-exhausted "a run calls {function} {limit} times at
  // most" at the limit (the count stays). Holds "calls lock" for the lookup
  // and the increment only, so two calls never both get the last one.
  store::Outcome<void> take(BuiltIn service, std::string_view function, std::uint32_t limit) const;

  const std::string& script() const { return script_; }
  const std::vector<BuiltIn>& services() const { return services_; }
  // The calls counted under `function` so far.
  std::uint32_t taken(std::string_view function) const;

 private:
  using Counts = std::map<std::string, std::uint32_t, std::less<>>;
  std::string script_;
  std::vector<BuiltIn> services_;
  std::shared_ptr<sync::Mutex<Counts>> counts_;
};

}  // namespace velmo_core::builtins
