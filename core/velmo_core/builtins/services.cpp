/*
 * Ties a run's shared state to the calls its script makes: builtin and HTTP calls get objects
 * built from the run's fields, and log steps end in one function that adds the run's id and user.
 * A database call takes the session with it, so the next one must wait until it is back.
 */
#include "velmo_core/builtins/services.hpp"

#include "velmo_core/json/reader.hpp"
#include "velmo_core/logs/logs.hpp"

namespace velmo_core::services {

builtins::Call Services::call() const {
  return builtins::Call{allowed, run, user, data.store, endpoints, answers, paths, logs};
}

Outside Services::outside() const {
  return Outside(network, run, user, logs);
}

void Services::log_entry(logs::Entry entry) const {
  if (!logs) return;
  logs->log(std::move(entry).run(run).user(user));
}

void Services::log(std::string_view level, std::string message, std::string_view details) const {
  logs::Level named = logs::Level::info;
  if (level == "debug") named = logs::Level::debug;
  if (level == "warning") named = logs::Level::warning;
  if (level == "error") named = logs::Level::error;
  auto parsed = json::parse(details);
  json::Value fields = parsed ? std::move(parsed).value() : json::Value(nullptr);
  log_entry(logs::Entry(named, logs::Kind::script, std::move(message)).details(fields));
}

runtime::Task<store::Outcome<json::Value>> Services::db(DbCall c) {
  auto job = [context = data, held = std::move(session), c = std::move(c)]() mutable {
    return carry_out(context, std::move(held), c);
  };
  // An optional that was moved from still counts as filled, so it is emptied here.
  session.reset();
  auto done = co_await runtime::blocking(std::move(job));
  if (!done) co_return err(store::Error::internal(std::move(done).error().text));
  DbAnswer answer = std::move(done).value();
  session = std::move(answer.session);
  co_return std::move(answer.answer);
}

}  // namespace velmo_core::services
