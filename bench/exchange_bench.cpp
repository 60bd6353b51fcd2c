// Spreadsheet exchange and stored files, end to end over loopback, on an app
// file of 100,000 sales (10 fields), 50,000 customers and their orders,
// served as the developer's server (every layer of the app router) on
// 127.0.0.1, asked with libcurl.
//
// - Export of the 100,000 sales as CSV and as XLSX: GET /api/export/sales
//   whole (export_http), its paging alone (`exchange::every_record`, the
//   records on one reader in one read transaction) and its writing alone
//   (the cells made and `write_csv` / `write_xlsx`), beside Python on the
//   same file (bench/python/export.py: sqlite3, then csv or openpyxl
//   write-only; its read and write timed apart too). peak_mb: the
//   resident set's growth during the export (the high-water mark reset
//   first; ours includes the client's copy of the answer, Python's is its
//   whole process). Aim: at most Python's time for each format.
// - Import of 20,000 orders whose "Customer" column names one of the 50,000
//   customers (linked by name): POST /api/import/orders, without and with a
//   no-op before-create script, beside the same rows (customer ids already
//   known) inserted raw in one transaction. lock_ms: the longest a writer
//   probing every millisecond (BEGIN IMMEDIATE; COMMIT) waited during the
//   import, the hold of the database's write lock. The orders go again
//   between iterations, outside the time. Aim: at most 2x the raw insert
//   without the script.
// - A 100 MiB upload (POST /api/files) and download (GET of the file through
//   the record that refers to it) beside the Node `http` peer of the app
//   server benchmarks (bench/wrk/node_server.js: it buffers an upload whole,
//   and answers our download's bytes from memory). MB/s, and the server's
//   peak_mb as above (ours: the growth of this process, which also holds
//   the client's upload buffer from before the reset; Node's: its whole
//   process). Aim: peak at most 2x the file.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "api/exchange/export.hpp"
#include "api/http/server.hpp"
#include "api/http/test_client.hpp"
#include "bench_support.hpp"
#include "node_peer.hpp"
#include "testing/programs.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/sheets/write_csv.hpp"
#include "velmo_core/sheets/write_xlsx.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/sqlite/sqlite.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace vc = velmo_core;
namespace fs = std::filesystem;
using vc::json::Value;

// Field names here must equal the column names in exchange_tables. The fields of "sales" also
// decide the columns of the exports: export_writing and python_export walk them in the model's
// order. The "display" of "customers" is "name", the text that the imported orders give for their
// customer.
constexpr std::string_view exchange_app = R"json({
  "format": 1,
  "app": { "name": "Exchange", "defaultScreen": "home" },
  "data": { "tables": {
    "sales": { "label": "Sale", "fields": {
      "name": { "type": "text", "label": "Name" },
      "city": { "type": "text", "label": "City" },
      "amount": { "type": "number", "label": "Amount" },
      "paid": { "type": "checkbox", "label": "Paid" },
      "day": { "type": "date", "label": "Day" },
      "quantity": { "type": "number", "label": "Quantity", "integer": true },
      "note": { "type": "text", "label": "Note" },
      "ratio": { "type": "number", "label": "Ratio" },
      "extra": { "type": "text", "label": "Extra" },
      "code": { "type": "text", "label": "Code" }
    } },
    "customers": { "label": "Customer", "display": "name", "fields": {
      "name": { "type": "text", "label": "Name" }
    } },
    "orders": { "label": "Order", "fields": {
      "name": { "type": "text", "label": "Name" },
      "quantity": { "type": "number", "label": "Quantity", "integer": true },
      "customer": { "type": "relation", "label": "Customer", "table": "customers" }
    } },
    "docs": { "label": "Document", "fields": {
      "title": { "type": "text", "label": "Title" },
      "doc": { "type": "file", "label": "Document", "maxSize": 100 }
    } }
  } },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

// The migration that goes into the bundle beside the definition. The relation "customer" is stored
// as the customer's integer id, so both the import and raw_insert end up writing a number from 1
// to 50,000 there.
constexpr std::string_view exchange_tables = R"sql(
CREATE TABLE "sales" ("id" INTEGER PRIMARY KEY, "name" TEXT, "city" TEXT, "amount" REAL,
                      "paid" INTEGER, "day" TEXT, "quantity" INTEGER, "note" TEXT, "ratio" REAL,
                      "extra" TEXT, "code" TEXT);
CREATE TABLE "customers" ("id" INTEGER PRIMARY KEY, "name" TEXT);
CREATE TABLE "orders" ("id" INTEGER PRIMARY KEY, "name" TEXT, "quantity" INTEGER,
                       "customer" INTEGER REFERENCES "customers" ("id"));
CREATE TABLE "docs" ("id" INTEGER PRIMARY KEY, "title" TEXT, "doc" TEXT);
)sql";

// Each recursive query counts i from 1 up and derives every column from it, so each run gets the
// same rows. For i = 10: city 'Zürich' (10 % 7 = 3), amount 370 / 100 + 0.25 = 3.95, paid 0, day
// 2024-11-11, code C000010. Days stop at 28 so that every month has them. The quoted note with its
// comma makes the CSV writer quote and escape, and every fourth "extra" is NULL, for empty cells.
constexpr std::string_view exchange_rows = R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO "sales" SELECT i, 'Customer ' || i,
  CASE i % 7 WHEN 0 THEN 'Paris' WHEN 1 THEN 'Lyon' WHEN 2 THEN 'Genève' WHEN 3 THEN 'Zürich'
             WHEN 4 THEN 'Lille' WHEN 5 THEN 'Nantes' ELSE 'Bern' END,
  (i * 37 % 10007) / 100.0 + 0.25, i % 2, printf('2024-%02d-%02d', i % 12 + 1, i % 28 + 1),
  i % 1000, CASE WHEN i % 10 = 0 THEN 'a note, "quoted"' ELSE 'note ' || i END, i / 7.0,
  CASE WHEN i % 4 = 0 THEN NULL ELSE 'x' || i END, printf('C%06d', i) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO "customers" SELECT i, 'Customer ' || i FROM n;
)sql";

// Has to equal the limit written in the first query of exchange_rows: export_paging fails unless
// exactly this many records come back.
constexpr std::size_t sales_rows = 100'000;
// Shared by the CSV made in set_up, the "created" count that import_http looks for and the loop of
// raw_insert, so both sides always write the same number of orders.
constexpr std::size_t import_rows = 20'000;
// 100 × 1,048,576 = 104,857,600 bytes. A multiple of 8, which big_bytes relies on to fill the
// buffer to its end.
constexpr std::size_t big_file = 100u << 20;

// For failures that would spoil whatever runs next, such as a broken set-up or orders that can't
// be deleted. A benchmark whose own work fails calls SkipWithError instead, and the others still
// run.
[[noreturn]] void exchange_fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The resident set: its high-water mark reset to the current size (freed
// memory given back first), and read.
void reset_peak(pid_t pid = 0) {
  // Without this, heap pages kept from an earlier benchmark would be used again without the
  // resident set growing, and the next peak would read too low. It can only be done for this
  // process, not for a peer.
  if (pid == 0) malloc_trim(0);
  // On Linux, writing 5 to clear_refs sets VmHWM back to the current resident set. The stream is a
  // temporary, so it's flushed and closed by the end of the statement and the reset is done before
  // the function returns.
  std::ofstream(pid == 0 ? std::string("/proc/self/clear_refs")
                         : "/proc/" + std::to_string(pid) + "/clear_refs")
      << "5";
}
// Finds the line by its prefix, so the field is passed with its colon. For "VmHWM:   204800 kB",
// stod skips the blanks, stops at the unit and gives 204800, which becomes 200 MB. A field that
// isn't found gives 0.
double status_mb(const char* field, pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

// A libcurl handle kept for the run: one request at a time, the answer's
// bytes counted (and kept when asked).
class Curl {
 public:
  Curl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_easy_init();
  }
  ~Curl() { curl_easy_cleanup(easy_); }
  // A copy would clean up the same handle twice.
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  struct Got {
    long status = 0;
    std::size_t size = 0;
    std::string body;
  };
  // Sends a POST when there is a body and a GET otherwise, and blocks until the answer is
  // complete. If the transfer itself fails, status stays 0, so a caller that compares it with the
  // expected code catches that too. With keep false only the size is counted and body stays empty.
  Got perform(const std::string& url, const std::string* body = nullptr, std::string_view type = {},
              bool keep = true) {
    Got got;
    keep_ = keep;
    // Points the sink at this call's result. It is used only while curl_easy_perform runs, and the
    // next call replaces it.
    got_ = &got;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to large POSTs, which
    // could make it wait for an interim answer before sending the body and add that wait to the
    // measured time.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (!type.empty())
      headers = curl_slist_append(headers, ("content-type: " + std::string(type)).c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    // Options stay on the handle between calls, so the method is set in both branches: without
    // HTTPGET, a download after an upload would still be a POST.
    if (body) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // libcurl keeps this pointer and doesn't copy the bytes, so the body must live until the
      // transfer ends. That spares a second 100 MiB buffer, which would count in our peak.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
      // The size is given because the bytes may contain zeros, where libcurl would otherwise end
      // the body. The LARGE option reads a curl_off_t, hence the cast.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Keeps libcurl from using signals, as this process has other threads running.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(easy_) == CURLE_OK) {
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &got.status);
    }
    // libcurl doesn't copy the list, so it can be freed only after the transfer. The next call
    // sets a new one before the handle is used again.
    curl_slist_free_all(headers);
    return got;
  }

 private:
  // Called once for each piece of the answer, so it adds up and appends. Returning anything but
  // the full byte count would make libcurl abort the transfer.
  static size_t sink(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<Curl*>(ud);
    self->got_->size += size * n;
    if (self->keep_) self->got_->body.append(p, size * n);
    return size * n;
  }
  CURL* easy_ = nullptr;
  Got* got_ = nullptr;
  bool keep_ = true;
};

// Everything the benchmarks share, made once. Members are destroyed in reverse order, so the
// runtime, declared before the store, the app and the server, goes after them.
struct Exchange {
  fs::path dir;
  std::unique_ptr<vc::runtime::Runtime> rt;
  std::shared_ptr<vc::store::Store> store;
  std::optional<api::App> app;
  std::unique_ptr<api::http::Server> server;
  std::shared_ptr<const vc::model::Model> model;
  std::string base;        // "http://127.0.0.1:{port}"
  std::string sheet_id;    // the stored CSV of the orders to import
  std::string definition;  // app.json as made
  Curl curl;
};

// The steps depend on each other: the file is made with its tables, then filled, then opened as an
// app on the runtime, and the server starts last on that app's router. The orders' sheet can be
// stored at any point after the store exists.
void set_up(Exchange& made) {
  // The process id keeps two runs at the same time out of each other's folder.
  made.dir = fs::temp_directory_path() / ("velmo-exchange-bench-" + std::to_string(getpid()));
  fs::create_directories(made.dir);
  vc::fleet::Bundle bundle;
  bundle.files["app.json"] = std::string(exchange_app);
  bundle.files["migrations/0001_tables.sql"] = std::string(exchange_tables);
  auto store = vc::appfile::create_with(made.dir / "exchange.velmodb", bundle);
  if (!store) exchange_fail("the app file: " + store.error());
  made.store = std::move(*store);
  auto filled =
      made.store->sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
        // The checkpoint moves the new rows from the write-ahead log into the main file and
        // empties the log, so the first benchmark doesn't read through a log of 150,000 inserts.
        for (auto sql : {exchange_rows, std::string_view("PRAGMA wal_checkpoint(TRUNCATE)")}) {
          if (auto done = c.exec(sql); !done) {
            return vc::err(vc::store::Error::internal(done.error().message));
          }
        }
        return {};
      });
  if (!filled) exchange_fail("the rows: " + filled.error().message);
  made.definition = std::string(exchange_app);
  made.rt = std::make_unique<vc::runtime::Runtime>(velmo_bench::workers(2));
  api::Options o;
  o.files = made.dir / "files";
  // The same policy type that all_sales uses, so the HTTP export and the paging alone read under
  // the same rules.
  o.policy = std::make_shared<vc::store::Unrestricted>();
  o.runtime = made.rt.get();
  made.app.emplace(api::App::from_file(made.store, std::move(o)));
  auto model = made.app->valid_model();
  if (!model) exchange_fail("the model: " + model.error().message);
  made.model = *model;
  auto started = api::http::Server::start(*made.rt, made.app->router());
  if (!started) exchange_fail("the server: " + started.error());
  made.server = std::move(*started);
  made.base = "http://127.0.0.1:" + std::to_string(made.server->port());
  // The orders' sheet: a customer named in any case, now and then.
  std::string csv = "Name,Quantity,Customer\r\n";
  for (std::size_t i = 0; i < import_rows; ++i) {
    // 7919 shares no factor with 50,000, so the 20,000 orders name 20,000 different customers,
    // spread over the table. For i = 7: 55,433 % 50,000 + 1 = 5434. raw_insert repeats this
    // formula and has to change with it.
    const std::size_t customer = i * 7919 % 50'000 + 1;
    csv += "Order " + std::to_string(i) + "," + std::to_string(i % 50) + "," +
           (i % 3 == 0 ? "CUSTOMER " : "Customer ") + std::to_string(customer) + "\r\n";
  }
  auto ref = made.store->put_file("orders.csv", "text/csv",
                                  {reinterpret_cast<const std::uint8_t*>(csv.data()), csv.size()});
  if (!ref) exchange_fail("the sheet: " + ref.error().message);
  made.sheet_id = ref->id;
}

Exchange& exchange() {
  // Function statics are initialised once, so the first caller pays for the set-up and later ones
  // get the same object. Benchmarks call this before their timed loop, which keeps the set-up out
  // of the time.
  static Exchange x;
  static const bool ready = (set_up(x), true);
  (void)ready;
  return x;
}

// ---- Export

void export_http(benchmark::State& state, bool xlsx) {
  Exchange& x = exchange();
  const std::string url = x.base + "/api/export/sales?format=" + (xlsx ? "xlsx" : "csv");
  double peak = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    // The reset comes first, then the current size is read: the high-water mark minus that size is
    // the growth caused by this request alone. The largest growth of the iterations is reported.
    reset_peak();
    const double before = status_mb("VmRSS:");
    auto got = x.curl.perform(url);
    peak = std::max(peak, status_mb("VmHWM:") - before);
    // A floor of 1,000,000 bytes, 10 for each sale, rather than an exact size, since the two
    // formats differ in length. It catches an answer with status 200 but without the rows.
    if (got.status != 200 || got.size < sales_rows * 10) {
      state.SkipWithError(
          ("export: " + std::to_string(got.status) + " " + got.body.substr(0, 200)).c_str());
      return;
    }
    size = got.size;
  }
  state.counters["peak_mb"] = peak;
  state.counters["bytes"] = static_cast<double>(size);
}

// Reads the sales in this process, without HTTP, up to the export's own cap. export_paging times
// this call, while export_writing uses its result as ready input.
vc::store::Outcome<api::exchange::Collected> all_sales(Exchange& x) {
  vc::store::Unrestricted developer;
  vc::store::Caller caller;
  vc::store::Actor actor{*x.model, developer, caller, (*x.app)->triggers, vc::store::Via::export_};
  return api::exchange::every_record(*x.store, actor, "sales", {}, api::exchange::export_cap);
}

void export_paging(benchmark::State& state) {
  Exchange& x = exchange();
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = status_mb("VmRSS:");
    auto collected = all_sales(x);
    peak = std::max(peak, status_mb("VmHWM:") - before);
    if (!collected || collected->records.size() != sales_rows) {
      state.SkipWithError("the records");
      return;
    }
  }
  state.counters["peak_mb"] = peak;
}

// The cells of the records (id as text first) and the file's bytes.
void export_writing(benchmark::State& state, bool xlsx) {
  Exchange& x = exchange();
  // Collected once, before the loop, so that reading the database isn't part of the writing time.
  auto collected = all_sales(x);
  if (!collected) {
    state.SkipWithError("the records");
    return;
  }
  const auto* table = x.model->data.tables.find("sales");
  std::vector<std::string> headers{"id"};
  std::vector<std::pair<std::string, const vc::model::FieldType*>> fields;
  for (const auto& [name, field] : table->fields) {
    headers.push_back(field.label);
    // Points into the shared model, which x keeps alive for the whole run.
    fields.emplace_back(name, &field.type);
  }
  std::size_t size = 0;
  for (auto _ : state) {
    // Built anew in each iteration because making the cells belongs to the measured work. A row
    // has 11 cells: the id and the 10 fields.
    std::vector<std::vector<vc::sheets::Cell>> rows;
    rows.reserve(collected->records.size());
    for (const auto& r : collected->records) {
      auto& row = rows.emplace_back();
      row.reserve(fields.size() + 1);
      row.push_back(vc::sheets::Cell::Text(r["id"].dump()));
      for (const auto& [name, type] : fields) {
        auto it = r.find(name);
        // A field missing from the record still gets an empty cell. Skipping it would shift the
        // later values under the wrong headers.
        row.push_back(it == r.end() ? vc::sheets::Cell() : api::exchange::cell(type, *it));
      }
    }
    if (xlsx) {
      auto written = vc::sheets::write_xlsx("sales", headers, rows);
      if (!written) {
        state.SkipWithError(written.error().c_str());
        return;
      }
      size = written->size();
    } else {
      size = vc::sheets::write_csv(headers, rows).size();
    }
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void python_export(benchmark::State& state, bool xlsx) {
  Exchange& x = exchange();
  const auto* table = x.model->data.tables.find("sales");
  // Names and labels come from the model and travel as JSON arguments, so the Python file gets the
  // same columns in the same order as ours.
  Value columns = Value::array(), labels = Value::array();
  for (const auto& [name, field] : table->fields) {
    columns.push_back(name);
    labels.push_back(field.label);
  }
  const std::string script = std::string(VELMO_SOURCE_DIR) + "/bench/python/export.py";
  const std::string out = (x.dir / (xlsx ? "python.xlsx" : "python.csv")).string();
  double read = 0, write = 0, peak = 0, size = 0;
  for (auto _ : state) {
    auto ran = velmo_testing::run_program({"/usr/bin/python3", script, xlsx ? "xlsx" : "csv",
                                           (x.dir / "exchange.velmodb").string(), "sales", out,
                                           columns.dump(), labels.dump()});
    if (!ran.ok) {
      state.SkipWithError(("python: " + ran.out).c_str());
      return;
    }
    // The whole output is parsed as one JSON value, so the script must print nothing else.
    const auto said = Value::parse(ran.out);
    // Reports the seconds the script measured itself instead of the time around the launched
    // process. This works only together with UseManualTime in main.
    state.SetIterationTime(said["seconds"].get<double>());
    read = said["read_seconds"].get<double>();
    write = said["write_seconds"].get<double>();
    peak = said["peak_kb"].get<double>() / 1024.0;
    size = said["bytes"].get<double>();
  }
  state.counters["read_ms"] = read * 1000;
  state.counters["write_ms"] = write * 1000;
  state.counters["peak_mb"] = peak;
  state.counters["bytes"] = size;
}

// ---- Import

void remove_orders(Exchange& x) {
  // Called after each iteration of import_http and raw_insert, so each one starts with an empty
  // table. A failure ends the program, because leftover rows would change what the next iterations
  // measure.
  auto gone =
      x.store->sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
        if (auto done = c.exec(R"(DELETE FROM "orders")"); !done) {
          return vc::err(vc::store::Error::internal(done.error().message));
        }
        return {};
      });
  if (!gone) exchange_fail("the orders: " + gone.error().message);
}

// A writer that takes the database's write lock every millisecond while
// it runs, keeping the longest it waited.
class LockProbe {
 public:
  explicit LockProbe(vc::store::Store& store)
      : thread_([this, &store] {
          // Each turn takes the write lock and gives it back without changing anything. The clock
          // covers the whole write call, so any waiting inside it counts, and a refused probe
          // counts with the time it took to be refused.
          while (!stop_) {
            const auto began = std::chrono::steady_clock::now();
            auto done = store.sqlite().write(
                [](vc::store::sqlite::Connection& c) { return c.exec("BEGIN IMMEDIATE; COMMIT"); });
            const auto waited = std::chrono::steady_clock::now() - began;
            ++probes_;
            if (!done) ++refused_;
            // Load and store are two steps, which is enough because only this thread writes the
            // value. It is atomic for the reader in import_http.
            longest_ = std::max(longest_.load(),
                                std::chrono::duration<double, std::milli>(waited).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // The flag is set before the join, or the loop would never end. The join waits for the probe
  // under way and its sleep, so the store, held by reference, isn't used after this.
  ~LockProbe() {
    stop_ = true;
    thread_.join();
  }
  double longest_ms() const { return longest_; }
  // Probes made, and those refused (the lock still held after the busy
  // time-out).
  std::size_t probes() const { return probes_; }
  std::size_t refused() const { return refused_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::atomic<std::size_t> probes_{0}, refused_{0};
  // Declared last on purpose: members are initialised in this order, and the thread starts running
  // in its constructor, when the flag and the counters must already exist.
  std::thread thread_;
};

void import_http(benchmark::State& state, bool script) {
  Exchange& x = exchange();
  if (script) {
    // Starts from the definition as made, adds the one script and stores the result as app.json.
    // The script returns no values, so what is measured is the cost of running it for each order.
    auto d = Value::parse(x.definition);
    d["scripts"] = Value::parse(R"({"noop": {
      "trigger": {"type": "record", "table": "orders", "events": ["beforeCreate"]},
      "steps": [{"return": {"values": {}}}]}})");
    if (!x.store->set_definition_file("app.json", d.dump())) exchange_fail("the script");
  }
  // The mapping goes from the sheet's column headers, as set_up wrote them, to field names.
  // "Customer" feeds a relation, so its text has to be matched to a customer.
  const std::string body =
      Value{{"file", x.sheet_id},
            {"mapping", {{"Name", "name"}, {"Quantity", "quantity"}, {"Customer", "customer"}}}}
          .dump();
  const std::string url = x.base + "/api/import/orders";
  double lock = 0;
  std::size_t probes = 0, refused = 0;
  for (auto _ : state) {
    Curl::Got got;
    {
      // The probe lives only in this block, around the request. Its thread is joined at the brace,
      // before the orders are deleted, so that delete never shows up in lock_ms.
      LockProbe probe(*x.store);
      got = x.curl.perform(url, &body, "application/json");
      lock = std::max(lock, probe.longest_ms());
      probes += probe.probes();
      refused += probe.refused();
    }
    state.PauseTiming();
    // Judged before the deletion but acted on after it, so an import that fails half-way doesn't
    // leave its orders to the next benchmark.
    const bool made =
        got.status == 200 &&
        got.body.find("\"created\":" + std::to_string(import_rows)) != std::string::npos;
    remove_orders(x);
    state.ResumeTiming();
    if (!made) {
      state.SkipWithError(
          ("import: " + std::to_string(got.status) + " " + got.body.substr(0, 300)).c_str());
      // A break and not a return: the definition without the script still has to be put back
      // below, or later benchmarks would run with it.
      break;
    }
  }
  state.counters["lock_ms"] = lock;
  state.counters["probes"] = static_cast<double>(probes);
  state.counters["refused"] = static_cast<double>(refused);
  if (script && !x.store->set_definition_file("app.json", x.definition))
    exchange_fail("the script");
}

void raw_insert(benchmark::State& state) {
  Exchange& x = exchange();
  for (auto _ : state) {
    auto done =
        x.store->sqlite().write([](vc::store::sqlite::Connection& c) -> vc::store::Outcome<void> {
          auto fail = [](const auto& f) { return vc::err(vc::store::Error::internal(f.message)); };
          // One transaction for all the rows. Without it each insert would commit on its own, and
          // the baseline would mostly measure commits.
          if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail(b.error());
          // Prepared once and run 20,000 times, so the SQL is parsed a single time.
          auto s = c.prepare(
              R"(INSERT INTO "orders" ("name", "quantity", "customer") VALUES (?, ?, ?))");
          if (!s) return fail(s.error());
          for (std::size_t i = 0; i < import_rows; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            s->reset();
            if (auto r =
                    s->bind_all("Order " + std::to_string(i), static_cast<std::int64_t>(i % 50),
                                static_cast<std::int64_t>(i * 7919 % 50'000 + 1));
                !r) {
              return fail(r.error());
            }
            if (auto r = s->run(); !r) return fail(r.error());
          }
          if (auto e = c.exec("COMMIT"); !e) return fail(e.error());
          return {};
        });
    state.PauseTiming();
    remove_orders(x);
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
}

// ---- Upload and download

const std::string& big_bytes() {
  // Made on first use and kept, the same bytes in every run. The shifts and xors give a
  // pseudo-random sequence, so the file has no easy pattern to compress. The start value must not
  // be zero, as zero would stay zero for ever.
  static const std::string bytes = [] {
    std::string b(big_file, '\0');
    std::uint64_t v = 88172645463325252ull;
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      v ^= v << 13;
      v ^= v >> 7;
      v ^= v << 17;
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

// One upload (with `body`) or download of the big file an iteration; the
// server's peak growth kept (`pid` 0: this process).
void transfer(benchmark::State& state, const std::string& url, const std::string* body, pid_t pid,
              long status, const std::string& answer = {}) {
  Exchange& x = exchange();
  double peak = 0;
  for (auto _ : state) {
    reset_peak(pid);
    const double before = status_mb("VmRSS:", pid);
    // A download isn't kept, only counted. Keeping it would add the client's 100 MiB to the peak
    // when the server is this process.
    auto got = body ? x.curl.perform(url, body, "application/octet-stream")
                    : x.curl.perform(url, nullptr, {}, false);
    peak = std::max(peak, status_mb("VmHWM:", pid) - before);
    // An upload's answer is compared only when the caller knows it in advance, as with the peer. A
    // download must have exactly the file's size, so a cut-off one fails.
    if (got.status != status ||
        (body ? !answer.empty() && got.body != answer : got.size != big_file)) {
      state.SkipWithError(
          (url + ": " + std::to_string(got.status) + " " + got.body.substr(0, 200)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_file));
  state.counters["peak_mb"] = peak;
  state.counters["peak_per_file"] = peak / (static_cast<double>(big_file) / (1 << 20));
  // The peer's whole resident set after it, its answer held in memory included.
  if (pid != 0) state.counters["resident_mb"] = status_mb("VmRSS:", pid);
}

void upload_ours(benchmark::State& state) {
  transfer(state, exchange().base + "/api/files?name=big.bin", &big_bytes(), 0, 201);
}

// The big file stored once and referred to by a record: its download URL.
const std::string& download_path() {
  // Done once for both download benchmarks. It is evaluated as an argument or during the peer's
  // set-up, before the timed loop, so the upload and the record aren't in the time.
  static const std::string path = [] {
    Exchange& x = exchange();
    auto got = x.curl.perform(x.base + "/api/files?name=big.bin", &big_bytes(),
                              "application/octet-stream");
    if (got.status != 201) exchange_fail("the upload: " + got.body);
    const auto ref = Value::parse(got.body);
    // The file field takes a list of references, and the answer to the upload is passed on
    // unchanged as the only one.
    const std::string record = Value{{"title", "big"}, {"doc", Value::array({ref})}}.dump();
    auto made = x.curl.perform(x.base + "/api/data/docs", &record, "application/json");
    if (made.status != 201) exchange_fail("the record: " + made.body);
    const auto id = Value::parse(made.body)["id"];
    // A string id is taken as it is, since dump would put quotes into the path; a number is
    // dumped. A record with id 1 gives /api/data/docs/1/files/doc/ and then the file's id.
    return "/api/data/docs/" + (id.is_string() ? id.get<std::string>() : id.dump()) +
           "/files/doc/" + ref["id"].get<std::string>();
  }();
  return path;
}

void download_ours(benchmark::State& state) {
  transfer(state, exchange().base + download_path(), nullptr, 0, 200);
}

// The Node peer, serving our download's answer from memory.
std::optional<velmo_bench::NodePeer> node_started;
// Started only when a Node benchmark runs. The handle is a global optional rather than a static in
// here, so main can tell whether there is a process to stop.
velmo_bench::NodePeer& node() {
  if (!node_started)
    node_started = [] {
      Exchange& x = exchange();
      auto c = api::http::test::Client::connect(x.server->port());
      if (!c || !c->send(api::http::test::get(download_path()))) exchange_fail("the download");
      auto answer = c->read(std::chrono::seconds(120));
      if (!answer || answer->body.size() != big_file) exchange_fail("the download's answer");
      const fs::path answers = x.dir / "answers.json";
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the peer is started with it.
      std::ofstream(answers) << Value{{"/download", velmo_bench::peer_answer(*answer)}}.dump();
      auto started = velmo_bench::start_node(answers.string());
      if (started.port == 0) exchange_fail("node didn't start");
      return started;
    }();
  return *node_started;
}

void upload_node(benchmark::State& state) {
  auto& peer = node();
  // The peer answers an upload with the number of bytes it received, so the expected body is
  // "104857600".
  transfer(state, "http://127.0.0.1:" + std::to_string(peer.port) + "/upload", &big_bytes(),
           peer.pid, 200, std::to_string(big_file));
}

void download_node(benchmark::State& state) {
  auto& peer = node();
  transfer(state, "http://127.0.0.1:" + std::to_string(peer.port) + "/download", nullptr, peer.pid,
           200);
}

}  // namespace

int main(int argc, char** argv) {
  for (bool xlsx : {false, true}) {
    const std::string form = xlsx ? "xlsx" : "csv";
    // The names are looked up again by ratios.row at the end, so a renamed benchmark must be
    // renamed there too. Real time is used because the server works on other threads, which the
    // calling thread's CPU time would leave out.
    benchmark::RegisterBenchmark(("export_http/" + form).c_str(), export_http, xlsx)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark(("export_writing/" + form).c_str(), export_writing, xlsx)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
    // Manual time, because the script reports its own seconds through SetIterationTime.
    benchmark::RegisterBenchmark(("python_export/" + form).c_str(), python_export, xlsx)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark("export_paging", export_paging)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  for (bool script : {false, true}) {
    benchmark::RegisterBenchmark(script ? "import_http/script" : "import_http/plain", import_http,
                                 script)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
  }
  benchmark::RegisterBenchmark("raw_insert", raw_insert)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("upload/ours", upload_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("upload/node", upload_node)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("download/ours", download_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("download/node", download_node)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  // Passed as the reporter of the run, it collects the results, so the rows can be printed only
  // after RunSpecifiedBenchmarks.
  velmo_bench::Ratios ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  std::printf("\nours / peer:\n");
  ratios.row("export_http/csv", "python_export/csv");
  ratios.row("export_http/xlsx", "python_export/xlsx");
  ratios.row("import_http/plain", "raw_insert");
  ratios.row("import_http/script", "raw_insert");
  ratios.row("upload/ours", "upload/node");
  ratios.row("download/ours", "download/node");
  benchmark::Shutdown();
  if (node_started) velmo_bench::stop(*node_started);
  Exchange& x = exchange();
  (void)vc::runtime::block_on(*x.rt, x.server->shutdown());
  // Torn down from the outside in: the server has finished its shutdown, then the app that it
  // routes to goes, then the store. The folder is removed after them, when this function no longer
  // holds the database open.
  x.server.reset();
  x.app.reset();
  x.store.reset();
  std::error_code ec;
  // With an error code this overload reports a failed removal there instead of throwing, and a
  // leftover folder doesn't turn a finished run into a failed one.
  fs::remove_all(x.dir, ec);
  return 0;
}
