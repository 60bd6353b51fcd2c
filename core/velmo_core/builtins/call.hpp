#pragma once
// The context of one builtin call of a script run: everything the call
// shares with its run (the gate, the answer cache, the file areas, the run
// log) and with the app (its store and endpoints). Made for each call by the
// run's services; cheap to copy, every member a shared handle.
//
// `secret` is asynchronous and reads on the blocking pool; `sent_today` and
// `spent_today` block (they wait for the run log, then read it), so
// asynchronous callers run them on the blocking pool too; `log` never waits.

#include <chrono>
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
#include "velmo_core/outbox/outbox.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store {
class Store;
}
namespace velmo_core::logs {
class Logs;
}
namespace velmo_core::schema {
class Validator;
}
namespace velmo_core::builtins::llm {
struct Request;
struct Way;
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

  // The stored settings of `service` read as `S` (llm::Settings,
  // web::Settings) on the blocking pool: a stored value that isn't an object
  // reads as {}; the store's error as it is; internal "the settings of
  // `{service}`: {reader}" when the object doesn't read as `S`, internal
  // with the failure's text when the blocking read fails.
  template <class S>
  runtime::Task<store::Outcome<S>> settings(BuiltIn service) const;

  // The llm.ask call (arguments as one JSON text): the result object, or the
  // first refusal, the model's refusal after its attempts, or the answer
  // that breaks the schema. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<json::Value>> llm_ask(std::string arguments) const;
  // How this call reaches the model: the engine gateway with a token signed
  // now, the studio's session (permission-denied when nobody is signed in),
  // or none for the app's own key. No input or output.
  store::Outcome<std::optional<llm::Way>> way() const;
  // The script's result from a 200 reply: by its stop reason, the answer's
  // text or (with a schema) its value checked against `schema`.
  store::Outcome<json::Value> answer(const json::Value& reply, const llm::Request& request,
                                     const schema::Validator* schema,
                                     std::uint32_t max_tokens) const;

  // The web.scrape call (arguments as one JSON text): the page, or the first
  // refusal or the service's failure after its attempts. Awaited on a
  // runtime's executor.
  runtime::Task<store::Outcome<json::Value>> web_scrape(std::string arguments) const;
  // One attempt at Firecrawl's scrape: the answer's "data" object.
  runtime::Task<store::Outcome<json::Value>> scrape(std::chrono::milliseconds timeout,
                                                    std::string base, std::string key,
                                                    std::string body) const;

  // The mail.send call (arguments as one JSON text, `queued` the messages
  // already in the run's outbox): the message to queue, or the first failed
  // check. Nothing is sent. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<outbox::Outgoing>> mail_message(std::size_t queued,
                                                               std::string arguments) const;

  // The excel.write call (arguments as one JSON text): its result
  // {"path", "sheets"} and the run-log entry, or the first failed check, the
  // writer's refusal or the failed job. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<json::Value>> excel_write(std::string arguments) const;

  // The pdf.render call (arguments as one JSON text): {"path", "pages"} and
  // the run-log entry, or the failed step. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<json::Value>> pdf_render(std::string arguments) const;

  // The whatsapp step (arguments as one JSON text, `queued` the messages
  // already in the run's outbox): the message to queue, or the first failed
  // check. Nothing is sent. Awaited on a runtime's executor.
  runtime::Task<store::Outcome<outbox::Outgoing>> whatsapp_message(std::size_t queued,
                                                                    std::string arguments) const;
};

}  // namespace velmo_core::builtins
