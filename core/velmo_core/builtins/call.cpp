#include "velmo_core/builtins/call.hpp"

#include <fmt/format.h>

#include "velmo_core/logs/count.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::builtins {

runtime::Task<store::Outcome<std::string>> Call::secret(BuiltIn service, std::string name) const {
  // A named job: GCC 12 destroys a capturing lambda twice when it is a
  // temporary inside the co_await.
  std::shared_ptr<store::Store> from = store;
  auto job = [from, name]() -> store::Outcome<std::optional<std::string>> {
    return from->secret(name);
  };
  auto read = co_await runtime::blocking(std::move(job));
  if (!read.ok()) co_return err(store::Error::internal(std::move(read).error().text));
  auto value = std::move(read).value();
  if (!value.ok()) co_return err(std::move(value).error());
  if (!value->has_value()) {
    co_return err(store::Error(
        store::Code::failed_precondition,
        fmt::format("`{}` needs the app's secret {}, which isn't set: the app's admin sets it in "
                    "the app's settings, under Secrets",
                    builtins::name(service), name)));
  }
  co_return std::move(**value);
}

std::uint64_t Call::sent_today(BuiltIn service) const {
  if (!logs) return 0;
  logs::Count what;
  what.search.since = logs::day_start(time::now_seconds());
  what.search.kind = logs::Kind::service;
  what.search.text = ": sent";
  // The delivery's own entries: a failure ("{function}: not sent: {error}")
  // is at level error and may end ": sent" through its error's text.
  what.only = logs::Level::info;
  what.starts = std::string(builtins::name(service)) + ".";
  what.ends = ": sent";
  return logs::count(*logs, what, logs::daily_bound);
}

std::uint64_t Call::spent_today() const {
  if (!logs) return 0;
  logs::Search search;
  search.since = logs::day_start(time::now_seconds());
  search.kind = logs::Kind::service;
  search.text = "llm.ask";
  return logs::sum(*logs, search, "spent", logs::daily_bound);
}

void Call::log(logs::Entry entry) const {
  if (!logs) return;
  logs->log(std::move(entry).run(run_id).user(user_id));
}

}  // namespace velmo_core::builtins
