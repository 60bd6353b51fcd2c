// Change summaries of a large app: 100 tables of 30 fields, 50 screens of 200
// blocks (a fifth of them nested in rows or tabs), 20 roles with a rule per
// table, 40 scripts and 40 script files. Three comparisons: the app with
// itself (every value compared, nothing reported), with a version edited in
// every area (a field's type per table, a role's ops, a block inserted at the
// top of every screen so that every later block moves), and from the empty
// snapshot (everything added). And the snapshot of the app's bundle, which
// parses app.json.

#include <benchmark/benchmark.h>

#include <string>

#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/versions/diff.hpp"

namespace {

using velmo_core::json::Value;
namespace versions = velmo_core::versions;

// Builds one large app snapshot in memory and times how long it takes to compare it or to read it
// back from a bundle. Small builders make fields, blocks and screen bodies from their index alone,
// so the data is the same in each run. The finished snapshot is kept once for the process and
// treated as read-only; a benchmark that needs another version works on a copy, made before its
// timed loop. The two counts of changes are reported beside the times, so a shift in the result
// shows as well as a shift in speed.
constexpr int tables = 100, fields = 30, screens = 50, blocks = 200, roles = 20, scripts = 40;

// The index decides the shape: field 4 is a choice with options, field 9 is a choice that is
// required too (9 % 3 == 0), and field 1 is a plain number, which edited() relies on.
Value field(int i) {
  static const char* const types[] = {"text", "number", "date", "checkbox", "choice"};
  Value f = {{"type", types[i % 5]}, {"label", "Field " + std::to_string(i)}};
  if (i % 3 == 0) f["required"] = true;
  if (i % 5 == 4) f["options"] = Value::array({"a", "b", "c"});
  return f;
}

// The id joins screen and index, so it is unique across the app as long as a screen uses an index
// once. The table wraps round: block 150 reads from t50.
Value block(int screen, int i) {
  return {{"id", "b" + std::to_string(screen) + "_" + std::to_string(i)},
          {"type", i % 2 ? "text" : "list"},
          {"text", "Block " + std::to_string(i)},
          {"source", {{"table", "t" + std::to_string(i % tables)}}}};
}

// `i` counts blocks made, nested ones included, so a row or tabs group moves it by four. Of ten
// indexes, say 0 to 9, 0 is a row holding 1, 2 is tabs holding 3, and 4 to 9 stand alone: eight at
// the top and two nested. With 200 blocks that gives 160 at the top of a screen.
Value body(int screen) {
  Value out = Value::array();
  for (int i = 0; i < blocks;) {
    if (i % 10 == 0 && i + 2 < blocks) {
      // A row with two children, then a tabs block with one child in a tab.
      Value row = block(screen, i++);
      // Replaces the type that block() chose from the index.
      row["type"] = "row";
      row["children"] = Value::array({block(screen, i++)});
      out.push_back(std::move(row));
      Value tabs = block(screen, i++);
      tabs["type"] = "tabs";
      tabs["tabs"] = Value::array({{{"label", "One"}, {"children", Value::array()}}});
      // The bound matters if `blocks` changes: the condition above leaves room for the row, its
      // child and the tabs, but not for this fourth block.
      if (i < blocks) tabs["tabs"][0]["children"].push_back(block(screen, i++));
      out.push_back(std::move(tabs));
    } else {
      out.push_back(block(screen, i++));
    }
  }
  return out;
}

Value large_model() {
  Value model = Value::object();
  model["format"] = 1;
  model["app"] = {{"name", "Large"}, {"defaultScreen", "s0"}};
  // This reference points into `model`, so it is used up before the model gets its next key.
  Value& all_tables = model["data"]["tables"];
  for (int t = 0; t < tables; ++t) {
    Value table = {{"label", "Table " + std::to_string(t)}};
    for (int f = 0; f < fields; ++f) table["fields"]["f" + std::to_string(f)] = field(f);
    all_tables["t" + std::to_string(t)] = std::move(table);
  }
  for (int r = 0; r < roles; ++r) {
    Value role = {{"label", "Role " + std::to_string(r)}};
    for (int t = 0; t < tables; ++t) {
      // 20 roles times 100 tables makes 2000 rules.
      role["tables"]["t" + std::to_string(t)] = {{"ops", Value::array({"read", "update"})},
                                                 {"filter", "record.owner == user.id"}};
    }
    model["roles"]["r" + std::to_string(r)] = std::move(role);
  }
  model["access"] = {{"signedIn", "r0"}};
  for (int s = 0; s < screens; ++s) {
    model["screens"]["s" + std::to_string(s)] = {{"title", "Screen " + std::to_string(s)},
                                                 {"body", body(s)}};
  }
  for (int k = 0; k < scripts; ++k) {
    model["scripts"]["k" + std::to_string(k)] = {
        {"trigger", {{"type", "button"}}},
        {"services", Value::array({"web"})},
        {"steps", Value::array({{{"log", {{"message", "x"}}}}})}};
  }
  model["theme"] = {{"color", "blue"}};
  return model;
}

versions::Snapshot large() {
  versions::Snapshot out{large_model(), {}, {}};
  for (int k = 0; k < scripts; ++k) {
    out.scripts["scripts/k" + std::to_string(k) + ".js"] = std::string(2000, 'x') + "\n";
  }
  for (int m = 1; m <= 30; ++m) {
    std::string n = std::to_string(m);
    // Pads the number to four digits: 7 gives "0007_step.sql", 30 gives "0030_step.sql". The
    // subtraction is unsigned, so a number of more than four digits would wrap.
    out.migrations.push_back(std::string(4 - n.size(), '0') + n + "_step.sql");
  }
  return out;
}

// Takes the snapshot by value, so the caller's copy stays as it was. Each edit must differ from
// what large_model() wrote, or it would not count as a change: f1 goes from number to text, and
// "update" becomes "create" on t0 alone, leaving the other 99 rules of a role equal.
versions::Snapshot edited(versions::Snapshot s) {
  Value& model = s.model;
  for (int t = 0; t < tables; ++t)
    model["data"]["tables"]["t" + std::to_string(t)]["fields"]["f1"]["type"] = "text";
  for (int r = 0; r < roles; ++r) {
    model["roles"]["r" + std::to_string(r)]["tables"]["t0"]["ops"] =
        Value::array({"read", "create"});
  }
  for (int sc = 0; sc < screens; ++sc) {
    Value& b = model["screens"]["s" + std::to_string(sc)]["body"];
    // Index 201 lies past the 0 to 199 that body() uses, so the new id clashes with none on the
    // screen.
    b.insert(b.begin(), block(sc, blocks + 1));
  }
  model["scripts"]["k0"]["services"].push_back("mail");
  s.scripts["scripts/k0.js"] += "one more line\n";
  s.migrations.push_back("0031_more.sql");
  return s;
}

// Built at the first call and kept, since the library may call a benchmark function several times
// while it settles on the number of iterations.
const versions::Snapshot& old_side() {
  static const versions::Snapshot s = large();
  return s;
}

void BM_DiffSame(benchmark::State& state) {
  const versions::Snapshot& a = old_side();
  // A copy, so that diff gets two separate objects and not the same one twice.
  const versions::Snapshot b = a;
  for (auto _ : state) {
    auto changes = versions::diff(a, b);
    benchmark::DoNotOptimize(changes);
  }
}
BENCHMARK(BM_DiffSame)->Unit(benchmark::kMillisecond);

void BM_DiffEdited(benchmark::State& state) {
  const versions::Snapshot& a = old_side();
  const versions::Snapshot b = edited(a);
  std::size_t n = 0;
  for (auto _ : state) {
    auto changes = versions::diff(a, b);
    n = changes.size();
    benchmark::DoNotOptimize(changes);
  }
  state.counters["changes"] = static_cast<double>(n);
}
BENCHMARK(BM_DiffEdited)->Unit(benchmark::kMillisecond);

void BM_DiffFromEmpty(benchmark::State& state) {
  const versions::Snapshot& a = old_side();
  std::size_t n = 0;
  for (auto _ : state) {
    auto changes = versions::diff(versions::Snapshot{}, a);
    n = changes.size();
    benchmark::DoNotOptimize(changes);
  }
  state.counters["changes"] = static_cast<double>(n);
}
BENCHMARK(BM_DiffFromEmpty)->Unit(benchmark::kMillisecond);

void BM_SnapshotOf(benchmark::State& state) {
  velmo_core::fleet::Bundle bundle;
  bundle.files["app.json"] = old_side().model.dump(2);
  for (const auto& [path, text] : old_side().scripts) bundle.files[path] = text;
  // The snapshot holds bare migration names, so the folder is added here; script paths already
  // carry theirs. The bundle ends with 1 + 40 + 30 = 71 files.
  for (const auto& name : old_side().migrations) bundle.files["migrations/" + name] = "SELECT 1;\n";
  state.counters["app.json bytes"] = static_cast<double>(bundle.files["app.json"].size());
  for (auto _ : state) {
    auto snapshot = versions::snapshot_of(bundle);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotOf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
