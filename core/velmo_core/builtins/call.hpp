#pragma once
// The context of one builtin call of a script run: everything the call
// shares with its run (the gate, the answer cache, the file areas, the run
// log) and with the app (its store and endpoints). Made for each call by the
// run's services; cheap to copy, every member a shared handle.
//
// `secret` is asynchronous and reads on the blocking pool; `sent_today` and
// `spent_today` block (they wait for the run log, then read it), so
// asynchronous callers run them on the blocking pool too; `log` never waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velmo_core/builtins/allowed.hpp"
#include "velmo_core/builtins/answers.hpp"
#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/builtins/paths.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store {
class Store;
}
namespace velmo_core::logs {
class Logs;
}

namespace velmo_core::builtins {

struct Call {
  Allowed allowed;
  std::string run_id;
  std::optional<std::string> user_id;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const Endpoints> endpoints;
  Answers answers;
  std::shared_ptr<const Paths> paths;
  // None when the app has no run log.
  std::shared_ptr<logs::Logs> logs;

  // The app secret `name` that `service` needs: failed-precondition
  // "`{service}` needs the app's secret {name}, which isn't set: ..." when it
  // has no value, the store's error as it is, internal with the failure's
  // text when the blocking read fails. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<std::string>> secret(BuiltIn service, std::string name) const;

  // The messages of `service` sent since 00:00 UTC today by any run of the
  // app: entries of kind service and level info whose message begins with
  // "{service}." and ends with ": sent", among the newest 100,000 of the day
  // that mention ": sent". 0 without a run log or when the read fails.
  std::uint64_t sent_today(BuiltIn service) const;

  // The language-model tokens spent since 00:00 UTC today: the sum of the
  // details' "spent" of the day's service entries that mention "llm.ask".
  // 0 without a run log or when the read fails.
  std::uint64_t spent_today() const;

  // Writes the call's entry with the run's id and user; dropped without a
  // run log.
  void log(logs::Entry entry) const;

  // The excel.write call (arguments as one JSON text): its result
  // {"path", "sheets"} and the run-log entry, or the first failed check, the
  // writer's refusal or the failed job. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<json::Value>> excel_write(std::string arguments) const;

  // The pdf.render call (arguments as one JSON text): {"path", "pages"} and
  // the run-log entry, or the failed step. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<json::Value>> pdf_render(std::string arguments) const;
};

}  // namespace velmo_core::builtins
