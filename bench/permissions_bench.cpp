// Access control per request: a role policy's Access (its filter through a
// relation and a masked field), and the translated filter's query against the
// same condition written by hand, on 100,000 rows of a real SQLite file.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "velmo_core/id.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/sqlite/connection.hpp"

namespace {

using namespace velmo_core;

// Times access control in two stages: working out a caller's rights and turning a filter into SQL,
// then running that SQL beside a hand-written join. The embedded app is parsed once, and the
// benchmarks that need a model use it with one caller who holds both roles. The two query
// benchmarks also share a temporary database, filled on first use before their timed loops start,
// and each reports its row count so that the two conditions can be compared.
constexpr std::string_view app = R"json({
  "format": 1,
  "app": { "name": "Bench", "defaultScreen": "tasks" },
  "data": { "tables": {
    "projects": { "label": "Project", "fields": {
      "name": { "type": "text", "label": "Name" },
      "owner": { "type": "text", "label": "Owner" }
    } },
    "tasks": { "label": "Task", "fields": {
      "title": { "type": "text", "label": "Title" },
      "status": { "type": "choice", "label": "Status",
                  "options": [{ "value": "open" }, { "value": "done" }] },
      "note": { "type": "text", "label": "Note" },
      "project": { "type": "relation", "label": "Project", "table": "projects" }
    } }
  } },
  "roles": {
    "lead": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.project.owner == user.id && record.status in ['open', 'done']" },
      "projects": { "ops": ["read"] }
    } },
    "helper": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.status == 'open'", "fields": { "hidden": ["note"] } }
    } }
  },
  "screens": { "tasks": { "title": "Tasks", "body": [{ "id": "b", "type": "text", "content": "x" }] } }
})json";

const model::Model& bench_model() {
  static const model::Model m = [] {
    auto parsed = loader::parse(app);
    if (!parsed.ok()) std::abort();
    return std::move(parsed).value();
  }();
  return m;
}

// Both roles matter here: helper hides note and lead does not, and the access benchmark expects
// exactly one masking entry from the pair. The id u7 has to match an owner that Rows generates.
store::Caller lead() {
  store::Caller c;
  c.user = store::User{"u7", std::nullopt, std::nullopt};
  c.roles = {"lead", "helper"};
  return c;
}

void AccessWithRelationAndMasking(benchmark::State& state) {
  const model::Model& m = bench_model();
  const permissions::RolePolicy policy;
  const store::Caller caller = lead();
  for (auto _ : state) {
    auto a = policy.access(m, caller, "tasks", model::Op::read);
    if (!a.ok() || a->masking.size() != 1) state.SkipWithError("unexpected access");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(AccessWithRelationAndMasking);

// Parsing, filter_sql and the translation are all inside the timed loop, while the caller's values
// are made once before it. The text is lead's filter alone, not the two roles combined.
void TranslateFilterOnly(benchmark::State& state) {
  const model::Model& m = bench_model();
  const store::Caller caller = lead();
  const cel::Bindings context = permissions::values(caller);
  const std::string text = *m.roles.find("lead")->tables.find("tasks")->filter;
  for (auto _ : state) {
    auto e = expr::Expr::parse(text);
    store::filters::Translator t(*e, m, context, permissions::filter_sql(m, caller, context));
    auto f = t.filter("tasks", "t");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(TranslateFilterOnly);

// 1,000 projects owned by 100 people, 100,000 tasks over them.
struct Rows {
  Rows() {
    dir = std::filesystem::temp_directory_path() / ("velmo-bench-" + id::new_id());
    std::filesystem::create_directories(dir);
    db = std::move(store::sqlite::Connection::open((dir / "app.velmodb").string(),
                                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                       .value());
    // Task 7 belongs to p7, owned by u7, and is done since 7 % 3 is 1; task 107 belongs to p107,
    // also owned by u7, but is blocked since 107 % 3 is 2. ANALYZE runs after the rows are in, so
    // the planner's statistics describe the full tables.
    auto ok = db.exec(R"sql(
      CREATE TABLE "projects" ("id" TEXT PRIMARY KEY, "name" TEXT, "owner" TEXT);
      CREATE TABLE "tasks" ("id" TEXT PRIMARY KEY, "title" TEXT, "status" TEXT, "note" TEXT,
        "project" TEXT REFERENCES "projects"("id"));
      BEGIN;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
        INSERT INTO "projects" SELECT 'p' || i, 'Project ' || i, 'u' || (i % 100) FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
        INSERT INTO "tasks" SELECT 't' || i, 'Task ' || i,
          CASE i % 3 WHEN 0 THEN 'open' WHEN 1 THEN 'done' ELSE 'blocked' END, 'note ' || i,
          'p' || (i % 1000) FROM n;
      COMMIT;
      ANALYZE;
    )sql");
    if (!ok.ok()) std::abort();
  }
  ~Rows() {
    // Members are destroyed only after this body, so the connection is replaced with an empty one
    // first; otherwise the file would still be open while its directory is removed.
    db = store::sqlite::Connection();
    std::filesystem::remove_all(dir);
  }
  // Prepares the statement anew on each call, so both query benchmarks pay for preparing and
  // binding as well as for the run.
  std::int64_t count(const std::string& sql, const std::vector<store::values::SqlValue>& params) {
    auto s = db.prepare(sql);
    int i = 0;
    // SQLite numbers its parameters from 1, hence the increment before use.
    for (const auto& p : params) (void)s->bind(++i, p);
    (void)s->step();
    // A count(*) without GROUP BY gives exactly one row, so a single step is enough.
    return *s->integer(0);
  }
  std::filesystem::path dir;
  store::sqlite::Connection db;
};

Rows& rows() {
  static Rows r;
  return r;
}

void QueryTranslated(benchmark::State& state) {
  const model::Model& m = bench_model();
  const store::Caller caller = lead();
  const cel::Bindings context = permissions::values(caller);
  auto e = expr::Expr::parse(*m.roles.find("lead")->tables.find("tasks")->filter);
  auto f = store::filters::Translator(*e, m, context, permissions::filter_sql(m, caller, context))
               .filter("tasks", "t");
  // The alias t must be the one given to the translator, since the filter's SQL refers to the
  // table by it. The main prefix keeps a temporary table or view of the same name from being
  // picked instead.
  const std::string sql = "SELECT count(*) FROM main.\"tasks\" AS t WHERE (" + f->sql + ")";
  Rows& r = rows();
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = r.count(sql, f->params));
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(QueryTranslated)->Unit(benchmark::kMillisecond);

// u7 owns 10 projects with 100 tasks each; 333 of those 1,000 tasks are blocked, so the count is
// 667. A different count from QueryTranslated would mean that the two conditions are not
// equivalent.
void QueryHandWritten(benchmark::State& state) {
  const std::string sql =
      "SELECT count(*) FROM \"tasks\" AS t JOIN \"projects\" AS p ON p.\"id\" = t.\"project\" "
      "WHERE p.\"owner\" = ? AND t.\"status\" IN ('open', 'done')";
  Rows& r = rows();
  std::int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = r.count(sql, {std::string("u7")}));
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(QueryHandWritten)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
