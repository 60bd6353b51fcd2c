#pragma once
// The services of one script run: the one object through which the flows
// interpreter reaches everything outside the script while the run goes on:
// the app's data (`db`), the builtins (`call`), the Internet (`outside`) and
// the run log (`log`, `log_entry`). Made by the app server when a run
// starts, dropped when it ends; used by the run's task.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/builtins/allowed.hpp"
#include "velmo_core/builtins/answers.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/builtins/db.hpp"
#include "velmo_core/builtins/endpoints.hpp"
#include "velmo_core/builtins/network.hpp"
#include "velmo_core/builtins/outside.hpp"
#include "velmo_core/builtins/paths.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/session.hpp"

namespace velmo_core::services {

struct Services {
  // What a record operation's actor borrows, and the run's write session
  // (none in the run of a `before*` record trigger: it only reads).
  DbContext data;
  std::optional<store::session::RunSession> session;

  Network network;
  builtins::Allowed allowed;
  builtins::Answers answers;
  std::shared_ptr<const builtins::Endpoints> endpoints;
  std::shared_ptr<const builtins::Paths> paths;
  // None when the app has no run log.
  std::shared_ptr<logs::Logs> logs;
  std::string run;
  std::optional<std::string> user;
  // The messages the run queues, sent once it commits; none in the run of a
  // `before*` record trigger, whose send steps fail.
  std::shared_ptr<outbox::Outbox> outbox;

  // The context of one builtin call, sharing the run's gate, cache, areas
  // and log.
  builtins::Call call() const;
  // One HTTP call's view of the run's network.
  Outside outside() const;

  // The script's log step: "debug", "warning" and "error" name their
  // levels, any other text is info; details that are not JSON are null and
  // are redacted; the message is cut at 4,096 bytes.
  void log(std::string_view level, std::string message, std::string_view details) const;
  // Writes an entry with the run's id and user; dropped without a run log.
  void log_entry(logs::Entry entry) const;

  // One database call on the blocking pool. The session moves into the
  // job and back, so the next call finds it as this one left it; a job that
  // ends without its answer (a broken invariant, or the run cancelled) takes
  // the session with it, which rolls the run's writes back.
  runtime::Task<store::Outcome<json::Value>> db(DbCall call);
};

}  // namespace velmo_core::services
