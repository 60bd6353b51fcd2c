// `query` and `sample_rows`: an agent's reads of records, always through
// `permissions::Masked` around the reader's policy, the developer's
// `Unrestricted` included. The store's query without a policy reads the
// tables as stored, so it is never used here. The whole read, from the
// model to the rows, is one job of the blocking pool that owns its copies.

#include <algorithm>
#include <chrono>

#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/model.hpp"
#include "api/tools/reader.hpp"
#include "api/tools/reads.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

// Two tool bodies that read records, with the limits they keep. Each awaits `open` for the app,
// then moves its store and state into a job run on the pool. There the model is checked first,
// then the text argument, the limit and the reader's policy and caller, and only then is the store
// read. The first step that fails ends the call with its error, so nothing is read on bad
// arguments.
constexpr std::uint64_t query_rows = 200;
constexpr auto query_time = std::chrono::seconds(5);
constexpr std::uint64_t sample_default = 5;
constexpr std::uint64_t sample_ceiling = 100;

}  // namespace

// Judged by the stored kind, not the value: 5 is taken, while 5.0 (a float), "5", null and -1 give
// none. The sign is checked before the cast, which would turn -1 into a huge count.
std::optional<std::uint64_t> whole_number(const Value& given) {
  if (given.is_number_unsigned()) return given.get<std::uint64_t>();
  if (given.is_number_integer() && given.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(given.get<std::int64_t>());
  }
  return std::nullopt;
}

// A number out of range is pulled in, anything else takes the fallback. With 5 and 100: 0 gives 1,
// 500 gives 100, -3 gives 5. The fallback isn't clamped, and the ceiling must be at least 1.
std::uint64_t limit_of(const Value& given, std::uint64_t fallback, std::uint64_t ceiling) {
  auto n = whole_number(given);
  if (!n) return fallback;
  return std::clamp<std::uint64_t>(*n, 1, ceiling);
}

vc::runtime::Task<mcp::Body> query(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  // `opened` is moved from here on, so the job must use its own `store` and `state`.
  auto job = [store = std::move(opened->store), state = std::move(opened->state),
              arguments]() -> mcp::Body {
    auto model = valid_model(state->models);
    if (!model) return vc::err(std::move(model).error());
    auto sql = mcp::string(arguments, "sql");
    if (!sql) return vc::err(std::move(sql).error());
    // Fallback and ceiling are the same, so a caller can only lower it: 50 stays 50, 1000 becomes
    // 200.
    const std::uint64_t limit = limit_of(mcp::member(arguments, "limit"), query_rows, query_rows);
    auto eyes = reader(arguments, *store);
    if (!eyes) return vc::err(std::move(eyes).error());
    // Every sensitive field of the model, whatever tables the SQL reads.
    const std::vector<std::string> masked = vc::permissions::masked(**model);
    const vc::permissions::Masked policy(eyes->policy);
    auto rows = store->query(**model, policy, eyes->caller, *sql, limit, query_time);
    if (!rows) {
      return vc::err(std::string(vc::store::code_name(rows.error().code)) + ": " +
                     rows.error().message);
    }
    return mcp::Outcome{with_masked(Value(*rows), masked), false};
  };
  co_return co_await local::on_pool(job);
}

vc::runtime::Task<mcp::Body> sample_rows(local::LocalApps& apps, const Value& arguments) {
  auto opened = co_await open(apps, arguments);
  if (!opened) co_return vc::err(std::move(opened).error());
  auto job = [store = std::move(opened->store), state = std::move(opened->state),
              arguments]() -> mcp::Body {
    auto model = valid_model(state->models);
    if (!model) return vc::err(std::move(model).error());
    auto table = mcp::string(arguments, "table");
    if (!table) return vc::err(std::move(table).error());
    // Only the limit is set; the rest of the list query keeps its defaults.
    vc::store::records::ListQuery list;
    list.limit = limit_of(mcp::member(arguments, "limit"), sample_default, sample_ceiling);
    auto eyes = reader(arguments, *store);
    if (!eyes) return vc::err(std::move(eyes).error());
    std::vector<std::string> masked;
    // Only this table's fields, written with the table in front: `email` of `people` is listed as
    // `people.email`.
    for (const auto& field : vc::permissions::sensitive(**model, *table)) {
      masked.push_back(*table + "." + field);
    }
    const vc::permissions::Masked policy(eyes->policy);
    const vc::store::Actor actor{**model, policy, eyes->caller, nullptr, vc::store::Via::agent};
    auto page = store->list(actor, *table, list);
    if (!page) return vc::err(std::move(page).error().message);
    Value out = Value::object();
    out["records"] = std::move(page->records);
    // Says only that further records exist. The place to go on from isn't passed on, so seeing
    // more takes a higher `limit`, up to the ceiling.
    out["more"] = page->next.has_value();
    return mcp::Outcome{with_masked(std::move(out), masked), false};
  };
  co_return co_await local::on_pool(job);
}

}  // namespace api::tools
