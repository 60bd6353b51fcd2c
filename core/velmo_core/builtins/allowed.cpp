/*
 * Decides whether a run may make one more call of a builtin function, and counts it if so. take
 * checks the declared services first, without the lock, then the count kept under the function's
 * name.
 */
#include "velmo_core/builtins/allowed.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmo_core::builtins {

Allowed::Allowed(std::string script, std::vector<BuiltIn> services)
    : script_(std::move(script)),
      services_(std::move(services)),
      counts_(std::make_shared<sync::Mutex<Counts>>("calls lock")) {}

store::Outcome<void> Allowed::take(BuiltIn service, std::string_view function,
                                   std::uint32_t limit) const {
  if (std::find(services_.begin(), services_.end(), service) == services_.end()) {
    return err(store::Error::denied(
        fmt::format("the script `{0}` doesn't declare the service `{1}`: add it to the model's "
                    "`scripts.{0}.services`; the app's admin approves it when the app is published",
                    script_, name(service))));
  }
  auto counts = counts_->lock();
  auto it = counts->find(function);
  if (it == counts->end()) it = counts->emplace(std::string(function), 0).first;
  // Tested before counting: with a limit of 20 the 20th call finds 19 and passes, the 21st finds
  // 20 and is refused.
  if (it->second >= limit) {
    return err(store::Error(store::Code::resource_exhausted,
                            fmt::format("a run calls {} {} times at most", function, limit)));
  }
  ++it->second;
  return {};
}

std::uint32_t Allowed::taken(std::string_view function) const {
  auto counts = counts_->lock();
  auto it = counts->find(function);
  // A function not called yet reads as 0, and no entry is made for it.
  return it == counts->end() ? 0 : it->second;
}

}  // namespace velmo_core::builtins
