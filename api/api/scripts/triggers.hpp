#pragma once
// Record scripts: the store calls `before` inside a record write and
// `after` once it has returned; `ScriptTriggers` runs the scripts the change
// concerns by waiting on runs. A `before*` script may refuse the write or
// change the values written; chains of scripts that trigger scripts stop
// below depth 4. `due` is the schedules' rule for a `schedule` script.
//
// Threads: `before` and `after` are called on blocking threads (the store's
// writing thread, or the blocking task of a run's committed writes), never on
// a runtime worker: each spawns its run on the captured executor and blocks
// until it ends. The blocking pool grows, so these waits may nest.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/records/triggers.hpp"

namespace velmo_core::runtime {
class Runtime;
}

namespace api {
struct AppState;
}

namespace api::scripts {

// The deepest depth at which triggered scripts still run.
inline constexpr std::uint32_t deepest = 3;

class ScriptTriggers final : public velmo_core::store::records::Triggers {
 public:
  // Where the runs are awaited: `ex`, or without one the executor of
  // `runtime` (the process's runtime when that is none too).
  struct Home {
    std::optional<boost::asio::any_io_executor> ex;
    velmo_core::runtime::Runtime* runtime = nullptr;
  };

  ScriptTriggers(Home home, std::optional<std::string> current, std::weak_ptr<AppState> app,
                 std::shared_ptr<const velmo_core::store::Policy> policy, std::uint32_t depth,
                 bool test);

  velmo_core::store::Outcome<void> before(
      const velmo_core::store::Actor& actor, velmo_core::model::RecordEvent event,
      std::string_view table, velmo_core::json::Value& record,
      const std::optional<velmo_core::json::Value>& previous) override;
  void after(const velmo_core::store::Actor& actor,
             const velmo_core::store::records::Written& change) override;

  // {"trigger": "record", "event", "table", "record", "old" (or null)}.
  static velmo_core::json::Value event(velmo_core::model::RecordEvent event, std::string_view table,
                                       const velmo_core::json::Value& record,
                                       const std::optional<velmo_core::json::Value>& old);
  // The scripts of `model` a change of `table` by `event` starts, in model
  // order: record triggers naming the table exactly and the event, other
  // than `current`.
  static std::vector<std::string> scripts(const velmo_core::model::Model& model,
                                          std::string_view table,
                                          velmo_core::model::RecordEvent event,
                                          const std::optional<std::string>& current);
  // Whether the script is a legacy Python one; logs that it didn't run.
  static bool python(const AppState& app, const velmo_core::model::Model& model,
                     std::string_view name);

  std::uint32_t depth() const { return depth_; }
  bool test() const { return test_; }
  const std::optional<std::string>& current() const { return current_; }

 private:
  boost::asio::any_io_executor executor() const;
  // Past the deepest depth: one warning per script, and none runs.
  bool too_deep(const AppState& app, const std::vector<std::string>& names) const;

  Home home_;
  std::optional<std::string> current_;
  std::weak_ptr<AppState> app_;
  std::shared_ptr<const velmo_core::store::Policy> policy_;
  std::uint32_t depth_;
  bool test_;
};

// Whether a `schedule` script is due: the first time strictly after `since`
// that `cron` names in the local time of `zone` (UTC when none or unknown)
// is not later than `now`. A cron text that doesn't parse is never due.
bool due(std::string_view cron, const std::optional<std::string>& zone,
         std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now);

}  // namespace api::scripts
