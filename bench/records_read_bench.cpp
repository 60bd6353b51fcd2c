// A page of records through the Store against the same statement run raw.
// 100,000 tasks of 2,000 projects; the caller's roles give a row filter that
// follows the project relation and leave one field masked. Store::list does
// everything a request does (schema snapshot, remembered model check, the
// policy's Access, the reader pool, records as JSON, the audit slot); the raw
// run prepares the very text Store::list runs once, then binds, steps and
// reads the columns of 51 rows per iteration.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "velmo_core/id.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/permissions/policy.hpp"
#include "velmo_core/store/records/conditions.hpp"
#include "velmo_core/store/records/read.hpp"
#include "velmo_core/store/store.hpp"

namespace {

using namespace velmo_core;

// Compares reading one page of tasks through the store with stepping the same SQL directly in
// SQLite. Both benchmarks use one fixture, which parses the app, fills a temporary database and
// supplies the caller and policy. The store side asks for a whole page in each iteration; the raw
// side takes its text and parameters from the store's own building blocks, prepares them once, and
// repeats only the binding, stepping and column reads. Each side checks its row count, so a wrong
// result is reported as an error and not as a timing.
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
      "amount": { "type": "number", "label": "Amount" },
      "note": { "type": "text", "label": "Note" },
      "project": { "type": "relation", "label": "Project", "table": "projects" }
    } }
  } },
  "roles": {
    "lead": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.project.owner == user.id" },
      "projects": { "ops": ["read"] }
    } },
    "helper": { "tables": {
      "tasks": { "ops": ["read"], "filter": "record.status == 'open'", "fields": { "hidden": ["note"] } }
    } }
  },
  "screens": { "tasks": { "title": "Tasks", "body": [{ "id": "b", "type": "text", "content": "x" }] } }
})json";

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::Store> store;
  model::Model model;
  permissions::RolePolicy policy;
  store::Caller caller;

  Fixture() {
    auto parsed = loader::parse(app);
    if (!parsed.ok()) std::abort();
    model = std::move(parsed).value();
    caller.user = store::User{"u7", std::nullopt, std::nullopt};
    caller.roles = {"lead", "helper"};
    dir = std::filesystem::temp_directory_path() / ("velmo-bench-" + id::new_id());
    std::filesystem::create_directories(dir);
    auto s = store::Store::open_file(dir / "app.velmodb");
    if (!s.ok()) std::abort();
    store = *s;
    auto r = store->sqlite().write([&](store::sqlite::Connection& c) -> store::Outcome<void> {
      // Task 2007 is in p7, owned by u7, but is done, so only lead's filter matches it; task 1 is
      // open in p1, owned by u1, so only helper's does. Lead's filter matches 10,000 tasks and
      // helper's 66,666, so either alone would fill a page at offset 200.
      auto x = c.exec(R"(
        CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, owner TEXT);
        CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT, status TEXT, amount REAL, note TEXT,
                            project TEXT REFERENCES projects (id));
        CREATE INDEX tasks_project ON tasks (project);
        BEGIN;
        WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 1999)
        INSERT INTO projects SELECT 'p' || i, 'Project ' || i, 'u' || (i % 10) FROM k;
        WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 99999)
        INSERT INTO tasks SELECT printf('t%06d', i), 'Task number ' || i,
          CASE WHEN i % 3 = 0 THEN 'done' ELSE 'open' END, i * 1.5, 'note ' || i,
          'p' || (i % 2000) FROM k;
        COMMIT;)");
      if (!x.ok()) return err(store::Error::from(x.error()));
      // The tables were made with plain SQL, so the store's schema has to be refreshed before
      // records can be read through it.
      return store->refresh_schema(c);
    });
    if (!r.ok()) std::abort();
  }
  ~Fixture() {
    // Lets go of the fixture's hold on the store before its files are deleted.
    store.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; the throwing one could end the
    // program from inside a destructor.
    std::filesystem::remove_all(dir, ec);
  }
  store::Actor actor() const {
    return store::Actor{model, policy, caller, nullptr, store::Via::api};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// RawPreparedSql writes its limit and offset out by hand, so a change to these numbers must be
// made there too.
store::records::ListQuery page_query() {
  store::records::ListQuery q;
  q.limit = 50;
  q.offset = 200;
  return q;
}

void StoreList(benchmark::State& state) {
  Fixture& f = fixture();
  const auto actor = f.actor();
  const auto q = page_query();
  for (auto _ : state) {
    auto page = f.store->list(actor, "tasks", q);
    if (!page.ok() || page->records.size() != 50) state.SkipWithError("unexpected page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(StoreList)->Unit(benchmark::kMicrosecond);

void RawPreparedSql(benchmark::State& state) {
  Fixture& f = fixture();
  const auto actor = f.actor();
  const auto q = page_query();
  // The statement Store::list runs, built from the same pieces.
  auto target = f.store->read_target(actor, f.store->schema(), "tasks", q);
  // Without the masked field the raw statement would be simpler than the one meant to be measured,
  // so the benchmark stops here.
  if (!target.ok() || target->masking.size() != 1) {
    state.SkipWithError("unexpected target");
    return;
  }
  store::records::Sql sql = target->select();
  // The conditions have to go in before ORDER BY and LIMIT, because the text is built from left to
  // right and the parameters are later bound by their position in it.
  if (!store::records::conditions(sql, *target, q).ok()) std::abort();
  // 51 is the page limit of 50 plus one row, which is why the raw loop expects 51 rows while
  // StoreList expects 50 records.
  sql.push(" ORDER BY t.rowid, t.\"id\" LIMIT ").bind(std::int64_t{51});
  sql.push(" OFFSET ").bind(std::int64_t{200});

  sqlite3* db = nullptr;
  if (sqlite3_open_v2((f.dir / "app.velmodb").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_stmt* stmt = nullptr;
  // Prepared once outside the loop, with the flag that tells SQLite the statement will be kept and
  // reused.
  if (sqlite3_prepare_v3(db, sql.text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    std::abort();
  for (auto _ : state) {
    for (std::size_t i = 0; i < sql.params.size(); ++i) {
      const auto& p = sql.params[i];
      const int n = static_cast<int>(i + 1);
      if (const auto* t = std::get_if<std::string>(&p)) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so that copy is part of each iteration's
        // time.
        sqlite3_bind_text(stmt, n, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      } else if (const auto* v = std::get_if<std::int64_t>(&p)) {
        sqlite3_bind_int64(stmt, n, *v);
      } else if (const auto* d = std::get_if<double>(&p)) {
        sqlite3_bind_double(stmt, n, *d);
      } else {
        sqlite3_bind_null(stmt, n);
      }
    }
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // Floats are read as doubles and everything else as text. For a NULL the text is a null
        // pointer and the byte count is 0.
        if (sqlite3_column_type(stmt, c) == SQLITE_FLOAT) {
          benchmark::DoNotOptimize(sqlite3_column_double(stmt, c));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
          // Asked for after the text, so that the size is that of the text form just read.
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        }
      }
    }
    // Needed before the next round, as SQLite refuses to bind to a statement that has been stepped
    // and not reset.
    sqlite3_reset(stmt);
    if (rows != 51) state.SkipWithError("unexpected rows");
    benchmark::DoNotOptimize(bytes);
  }
  // The statement goes first: sqlite3_close fails with SQLITE_BUSY while one is still open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(RawPreparedSql)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
