// The read-only query's set-up: a trivial SELECT through Store::query on an
// app of 30 tables (views built for each, the guard installed), under a
// policy that lets everything through and under role rules that filter
// every table and mask a sensitive field; against the same SELECT on a
// fresh read-only connection alone, which every query opens anyway. Then
// queries that run: one table's rows, one row by its id and a join on ids,
// in a table of 100 rows and in one of 10,000, where a caller's condition
// can't reach the table's index through the view that filters it; and the
// developer's query, which has no views.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/store.hpp"

namespace {

using namespace velmo_core;
using namespace std::chrono_literals;

constexpr int tables = 30;
constexpr int rows = 100;
constexpr int big_rows = 10'000;  // in table0

std::string name(int i) {
  return "table" + std::to_string(i);
}

std::string app_json() {
  std::string data, rules;
  for (int i = 0; i < tables; ++i) {
    if (i > 0) data += ",", rules += ",";
    data += "\"" + name(i) +
            R"(": { "label": "T", "fields": {
              "title": { "type": "text", "label": "Title" },
              "owner": { "type": "text", "label": "Owner" },
              "amount": { "type": "number", "label": "Amount" },
              "pay": { "type": "number", "label": "Pay", "sensitive": true } } })";
    rules += "\"" + name(i) + R"(": { "ops": ["read"], "filter": "record.owner == user.id" })";
  }
  return R"({ "format": 1, "app": { "name": "Bench", "defaultScreen": "home" },
    "data": { "tables": {)" +
         data + R"(} }, "roles": { "member": { "tables": {)" + rules +
         R"(} } }, "screens": { "home": { "title": "Home",
    "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } } })";
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::Store> store;
  model::Model model;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("velmo-query-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    auto m = loader::parse(app_json());
    if (!m.ok()) std::abort();
    model = std::move(m).value();
    auto s = store::Store::open_file((dir / "app.velmodb").string());
    if (!s.ok()) std::abort();
    store = *s;
    std::string sql = "BEGIN;";
    for (int i = 0; i < tables; ++i) {
      const std::string t = "\"" + name(i) + "\"";
      sql += "CREATE TABLE " + t +
             " (\"id\" TEXT PRIMARY KEY, \"title\" TEXT, \"owner\" TEXT, \"amount\" REAL, "
             "\"pay\" REAL);";
      sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(i == 0 ? big_rows : rows) + ") INSERT INTO " + t +
             " SELECT 'r' || i, 'title ' || i, 'u' || (i % 5), i, i * 2 FROM n;";
    }
    sql += "COMMIT;";
    auto r = store->sqlite().write([&](store::sqlite::Connection& c) -> store::Outcome<void> {
      if (!c.exec(sql).ok()) return err(store::Error::internal("tables"));
      return store->refresh_schema(c);
    });
    if (!r.ok()) std::abort();
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const store::Caller member{{"member"}, store::User{"u1"}, false, false};

void QueryUnrestricted(benchmark::State& state) {
  auto& f = fixture();
  store::Unrestricted everything;
  for (auto _ : state) {
    auto r = f.store->query(f.model, everything, member, "SELECT 1", 200, 5s);
    if (!r.ok()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r->rows.size());
  }
}
BENCHMARK(QueryUnrestricted)->Unit(benchmark::kMicrosecond);

void QueryMaskedRoles(benchmark::State& state) {
  auto& f = fixture();
  permissions::Masked masked(std::make_shared<permissions::RolePolicy>());
  for (auto _ : state) {
    auto r = f.store->query(f.model, masked, member, "SELECT 1", 200, 5s);
    if (!r.ok()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r->rows.size());
  }
}
BENCHMARK(QueryMaskedRoles)->Unit(benchmark::kMicrosecond);

// The same, reading one table's rows through its view (20 of them reach u1).
void QueryMaskedRolesOneTable(benchmark::State& state) {
  auto& f = fixture();
  permissions::Masked masked(std::make_shared<permissions::RolePolicy>());
  for (auto _ : state) {
    auto r = f.store->query(f.model, masked, member, "SELECT * FROM table7", 200, 5s);
    if (!r.ok() || r->rows.size() != 20) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r->rows.size());
  }
}
BENCHMARK(QueryMaskedRolesOneTable)->Unit(benchmark::kMicrosecond);

// A statement through the masked role views, its rows checked.
void run(benchmark::State& state, std::string_view sql, std::size_t want) {
  auto& f = fixture();
  permissions::Masked masked(std::make_shared<permissions::RolePolicy>());
  for (auto _ : state) {
    auto r = f.store->query(f.model, masked, member, sql, 200, 5s);
    if (!r.ok() || r->rows.size() != want) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r->rows.size());
  }
}

void QueryMaskedRolesById(benchmark::State& state) {
  run(state, "SELECT * FROM table7 WHERE id = 'r6'", 1);
}
BENCHMARK(QueryMaskedRolesById)->Unit(benchmark::kMicrosecond);

void QueryMaskedRolesJoin(benchmark::State& state) {
  run(state, "SELECT a.id, b.title FROM table7 a JOIN table8 b ON b.id = a.id", 20);
}
BENCHMARK(QueryMaskedRolesJoin)->Unit(benchmark::kMicrosecond);

void QueryMaskedRolesBigById(benchmark::State& state) {
  run(state, "SELECT * FROM table0 WHERE id = 'r6'", 1);
}
BENCHMARK(QueryMaskedRolesBigById)->Unit(benchmark::kMicrosecond);

void QueryMaskedRolesBigJoin(benchmark::State& state) {
  run(state, "SELECT count(a.id) AS n FROM table0 a JOIN table0 b ON b.id = a.id", 1);
}
BENCHMARK(QueryMaskedRolesBigJoin)->Unit(benchmark::kMicrosecond);

void QueryMaskedRolesBigScan(benchmark::State& state) {
  run(state, "SELECT owner, count(id) AS n, sum(amount) AS s FROM table0 GROUP BY owner", 1);
}
BENCHMARK(QueryMaskedRolesBigScan)->Unit(benchmark::kMicrosecond);

// The developer's query: no views, the tables themselves.
void QueryDeveloper(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = f.store->query(member, "SELECT 1", 200, 5s);
    if (!r.ok()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r->rows.size());
  }
}
BENCHMARK(QueryDeveloper)->Unit(benchmark::kMicrosecond);

void QueryDeveloperBigById(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = f.store->query(member, "SELECT * FROM table0 WHERE id = 'r6'", 200, 5s);
    if (!r.ok() || r->rows.size() != 1) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r->rows.size());
  }
}
BENCHMARK(QueryDeveloperBigById)->Unit(benchmark::kMicrosecond);

void FreshConnectionOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto c = store::sqlite::connect(f.store->sqlite().path(), true);
    auto s = c->prepare("SELECT 1");
    auto row = s->step();
    benchmark::DoNotOptimize(*row);
  }
}
BENCHMARK(FreshConnectionOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
