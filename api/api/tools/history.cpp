// `list_versions`, `diff_app` and `propose_table`: the app is looked up,
// never served; the versions, the draft and the spreadsheet are read on the
// blocking pool.

#include "api/tools/history.hpp"

#include <filesystem>
#include <limits>

#include "api/local/apps.hpp"
#include "api/local/pool.hpp"
#include "api/mcp/arguments.hpp"
#include "api/tools/local_files.hpp"
#include "api/tools/reads.hpp"
#include "api/tools/tools.hpp"
#include "velmo_core/sheets/detect.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/versions/diff.hpp"
#include "velmo_core/versions/versions.hpp"

namespace api::tools {

namespace vc = velmo_core;
namespace vv = velmo_core::versions;
using vc::json::Value;
using Task = vc::runtime::Task<mcp::Body>;

namespace {

// A version number as an agent gives it: a JSON whole number that fits 32
// bits; anything else is no number.
std::optional<std::uint32_t> diff_version_number(const Value& v) {
  auto n = whole_number(v);
  // The bound is tested before the cast, which would otherwise wrap: 4294967296 would become
  // version 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

Value changes_json(const std::vector<vv::Change>& changes) {
  Value list = Value::array();
  for (const auto& c : changes) list.push_back(vv::to_json(c));
  return list;
}

// `from` and `to` say what was compared, as a number for a version and as words for the rest:
// {"from": 3, "to": "the draft"}.
Value diff_answer(Value from, Value to, const std::vector<vv::Change>& changes) {
  Value out = Value::object();
  out["from"] = std::move(from);
  out["to"] = std::move(to);
  out["changes"] = changes_json(changes);
  return out;
}

// Brings the draft to the same form as a stored version, so that `diff` can take either on each
// side.
vc::Result<vv::Snapshot, std::string> draft_snapshot(vc::store::Store& store) {
  auto bundle = store.definition();
  if (!bundle) return vc::err(std::move(bundle).error().message);
  return vv::snapshot_of(*bundle);
}

// The latest version's snapshot; the empty one while there is none.
vc::Result<vv::Snapshot, std::string> latest_snapshot(const vv::Versions& versions) {
  VELMO_TRY(auto latest, versions.latest());
  // An app without versions is no error: the comparison still gets an old side.
  if (!latest) return vv::Snapshot{};
  return versions.snapshot(latest->number);
}

// Accepts `order_lines`; refuses `Orders`, `_orders`, `2024_sales` and names that start with
// `sqlite_`, which SQLite keeps for itself. The ranges are compared by hand, so the locale plays
// no part, and each byte of an accented letter is refused.
bool table_name_ok(std::string_view name) {
  // The test for empty has to come first: `front` below needs at least one character.
  if (name.empty() || name.starts_with("sqlite_")) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// `order_lines` gives "Order lines".
std::string default_label(std::string_view table) {
  std::string label(table);
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  if (!label.empty() && label.front() >= 'a' && label.front() <= 'z') {
    label.front() = static_cast<char>(label.front() - 'a' + 'A');
  }
  return label;
}

// A failure the agent gets as a result, {"error": ...} with the flag set to true, as opposed to
// `vc::err`, which refuses the call.
mcp::Outcome proposal_failed(std::string message) {
  Value out = Value::object();
  out["error"] = std::move(message);
  return mcp::Outcome{std::move(out), true};
}

// Reads the file, parses it, then draws the table and its migration from the parsed sheet. A file
// over the cap, one that can't be parsed and one no table can be proposed for are failed results;
// any other trouble reading it is a refusal.
mcp::Body sheet_proposal(const std::string& file, const std::string& table,
                         const std::string& label) {
  auto bytes = read_local_file(file, sheet_file_cap);
  if (!bytes) {
    if (bytes.error().too_large) return proposal_failed(file + " is larger than 20 MB");
    return vc::err(std::move(bytes).error().text);
  }
  auto sheet = vc::sheets::read(*bytes, file);
  if (!sheet) return proposal_failed(std::move(sheet).error());
  // Only the parsed sheet is used from here on, so it must not point back into these bytes.
  bytes->clear();
  auto proposal = vc::sheets::propose(table, label, *sheet);
  if (!proposal) return proposal_failed(std::move(proposal).error());
  // Names for the two halves of the proposal itself, not copies, so the moves below empty it.
  auto& [definition, migration] = *proposal;
  Value columns = Value::array();
  for (auto& d : vc::sheets::detect(*sheet)) {
    Value column = Value::object();
    column["column"] = std::move(d.column);
    column["field"] = std::move(d.name);
    columns.push_back(std::move(column));
  }
  Value out = Value::object();
  out["table"] = std::move(definition);
  out["migration"] = std::move(migration);
  out["columns"] = std::move(columns);
  // Counts the rows held in `sheet`; `truncated` goes with it to tell how to read that number.
  out["rows"] = sheet->rows.size();
  out["truncated"] = sheet->truncated;
  return mcp::Outcome{std::move(out), false};
}

}  // namespace

Task list_versions(local::LocalApps& apps, const Value& arguments) {
  auto app = local(apps, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  auto versions = co_await apps.versions(app->id);
  if (!versions) co_return vc::err(std::move(versions).error());
  auto job = [versions = std::move(*versions)]() -> mcp::Body {
    auto list = versions.list();
    if (!list) return vc::err(std::move(list).error());
    Value all = Value::array();
    for (const auto& v : *list) all.push_back(vv::to_json(v));
    Value out = Value::object();
    out["versions"] = std::move(all);
    return mcp::Outcome{std::move(out), false};
  };
  co_return co_await local::on_pool(job);
}

// Both sides have a default. With neither number, `draft_changes` gives the answer. With only
// `from` 3, version 3 is compared with the draft; with only `to` 5, the latest version with
// version 5; with both, one version with the other, whichever is newer.
Task diff_app(local::LocalApps& apps, const Value& arguments) {
  auto app = local(apps, arguments);
  if (!app) co_return vc::err(std::move(app).error());
  const auto from = diff_version_number(mcp::member(arguments, "from"));
  const auto to = diff_version_number(mcp::member(arguments, "to"));
  if (!from && !to) {
    auto changes = co_await apps.draft_changes(app->id);
    if (!changes) co_return vc::err(std::move(changes).error());
    co_return mcp::Outcome{diff_answer("the latest version", "the draft", *changes), false};
  }
  auto versions = co_await apps.versions(app->id);
  if (!versions) co_return vc::err(std::move(versions).error());
  // The draft's store only when `to` is the draft.
  std::shared_ptr<vc::store::Store> draft;
  // `draft` stays null when `to` is a version. The job dereferences it under the same test of
  // `to`, so the two must change together.
  if (!to) {
    // The app is looked up again because the task has waited since the first time, and it may be
    // gone.
    auto entry = apps.get(app->id);
    if (!entry) co_return vc::err(std::string("no such app"));
    auto store = co_await apps.store_of(std::move(*entry));
    if (!store) co_return vc::err(std::move(store).error());
    draft = std::move(*store);
  }
  auto job = [versions = std::move(*versions), draft = std::move(draft), from, to]() -> mcp::Body {
    // The new side is read first, so when both would fail, its message is the one given.
    auto new_side = to ? versions.snapshot(*to) : draft_snapshot(*draft);
    if (!new_side) return vc::err(std::move(new_side).error());
    auto old_side = from ? versions.snapshot(*from) : latest_snapshot(versions);
    if (!old_side) return vc::err(std::move(old_side).error());
    return mcp::Outcome{
        diff_answer(from ? Value(*from) : Value("the latest version"),
                    to ? Value(*to) : Value("the draft"), vv::diff(*old_side, *new_side)),
        false};
  };
  co_return co_await local::on_pool(job);
}

// The app only has to exist: nothing else here uses it. Missing arguments are refusals, while a
// bad table name or a relative path is a failed result, found before the file is touched.
Task propose_table(local::LocalApps& apps, const Value& arguments) {
  auto app = mcp::string(arguments, "app");
  if (!app) co_return vc::err(std::move(app).error());
  if (auto found = apps.find(*app); !found) co_return vc::err(std::move(found).error());
  auto file = mcp::string(arguments, "file");
  if (!file) co_return vc::err(std::move(file).error());
  auto table = mcp::string(arguments, "table");
  if (!table) co_return vc::err(std::move(table).error());
  if (!table_name_ok(*table)) {
    co_return proposal_failed("`" + *table +
                              "` is not a table's name: lower-case letters, digits and _, from a "
                              "letter");
  }
  // A relative path would be taken from this process's working directory, which the agent doesn't
  // know.
  if (!std::filesystem::path(*file).is_absolute()) {
    co_return proposal_failed(
        "`file` is the absolute path of a file on this computer, such as `/Users/me/clients.csv`");
  }
  // A label that is missing or no string is not refused: the default takes its place. The name has
  // passed `table_name_ok` by now, so the default is never empty and starts with a capital.
  const Value& given_label = mcp::member(arguments, "label");
  std::string label =
      given_label.is_string() ? given_label.get<std::string>() : default_label(*table);
  // A 20 MiB workbook is read and parsed away from the workers.
  auto job = [file = std::move(*file), table = std::move(*table), label = std::move(label)] {
    return sheet_proposal(file, table, label);
  };
  co_return co_await local::on_pool(job);
}

}  // namespace api::tools
