/*
 * Puts a caller into words for the run log and builds the context that tool calls borrow, stopping
 * on a missing handle.
 */
#include "api/mcp/context.hpp"

#include "velmo_core/broken.hpp"

namespace api::mcp {

std::string_view text(Who who) {
  switch (who) {
    case Who::Agent:
      return "the agent";
    case Who::Command:
      return "the velmocli command";
    case Who::Assistant:
      return "the built-in agent";
  }
  velmo_core::broken("a caller is one of three");
}

Context::Context(std::shared_ptr<local::LocalApps> apps, std::shared_ptr<control::Desktop> desktop,
                 std::shared_ptr<control::Control> control)
    : apps(std::move(apps)), desktop(std::move(desktop)), control(control) {
  // `this->` is needed here: the parameters `apps` and `desktop` were moved from above and are now
  // null.
  velmo_core::expect(this->apps && this->desktop && control,
                     "the tools have the local apps, a desktop and the control");
}

}  // namespace api::mcp
