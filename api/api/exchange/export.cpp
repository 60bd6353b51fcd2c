/*
 * Turns a list query into a CSV or XLSX download. The coroutine checks the format and the query,
 * then a job on the pool does the rest: `readable` fixes the columns the caller may see,
 * `every_record` pages through the records, `sheet_of_records` lays them out as cells, and a
 * writer makes the bytes. Back in the coroutine, `attachment` builds the answer. Since the sheet
 * is built from the columns alone, a field left out by `readable` gets neither a header nor a
 * cell.
 */
#include "api/exchange/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "api/data/failure.hpp"
#include "api/data/pool.hpp"
#include "api/data/request.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/sheets/write_csv.hpp"
#include "velmo_core/sheets/write_xlsx.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace api::exchange {

namespace vc = velmo_core;
using vc::json::Value;
using vc::sheets::Cell;
using vc::store::Error;

namespace {

// A null type counts as not naming files, so `cell` also works for a value whose type isn't known.
bool names_files(const vc::model::FieldType* type) {
  using K = vc::model::FieldType::Kind;
  return type && (type->kind() == K::file || type->kind() == K::signature);
}

// One line of JSON without indentation; ill-formed UTF-8 is replaced, where the default handling
// would throw.
std::string compact(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Letters, digits and the few marks every browser keeps in a plain
// "filename".
bool plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ' ';
}

// Encodes byte by byte, not character by character: `é` is the two bytes C3 A9 and becomes
// `%C3%A9`, and a space becomes `%20`.
std::string percent_encoded(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    // Where `char` is signed, a byte from 0x80 up is negative, and shifting it would index `hex`
    // below its start.
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// The table as the writers take it. Every row has one cell more than there are columns: cell 0 is
// the id, and cell i belongs to `columns[i - 1]`.
struct Sheet {
  std::vector<std::string> headers;
  std::vector<std::vector<Cell>> rows;
};

// "id" first, then the columns' labels; a value a record lacks is empty.
// For a CSV every text is guarded: a value any user typed, such as
// =HYPERLINK(...), would otherwise run as a formula in the spreadsheet
// program of whoever opens the file.
Sheet sheet_of_records(const std::vector<Column>& columns, std::vector<Value> records, bool csv) {
  Sheet out;
  out.headers.reserve(columns.size() + 1);
  out.headers.push_back("id");
  for (const auto& c : columns) out.headers.push_back(c.label);
  out.rows.reserve(records.size());
  for (auto& record : records) {
    std::vector<Cell> row;
    row.reserve(columns.size() + 1);
    // Text, so that an INTEGER id beyond 2^53 is not rounded by a float.
    const auto id = record.find("id");
    if (id == record.end() || id->is_null()) {
      row.emplace_back();
    } else {
      row.push_back(Cell::Text(id->is_string() ? id->get<std::string>() : compact(*id)));
    }
    for (const auto& c : columns) {
      auto it = record.find(c.name);
      row.push_back(it == record.end() ? Cell() : cell(&c.type, *it));
    }
    if (csv) {
      // Done on the finished cells, so that the id and texts joined from lists are covered too;
      // numbers and booleans hold no string and pass unchanged.
      for (Cell& c : row) {
        if (const std::string* text = c.string()) c = Cell::Text(vc::sheets::guarded(*text));
      }
    }
    out.rows.push_back(std::move(row));
    record = Value();  // the record's memory goes as its row comes
  }
  return out;
}

// A text a workbook can't hold is the caller's data, not a fault of the
// server: invalid-argument naming the record and the field, before anything
// is written.
vc::store::Outcome<void> fits_a_workbook(std::string_view table, const std::vector<Column>& columns,
                                         const Sheet& sheet) {
  for (const auto& row : sheet.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string* text = row[i].string();
      if (!text) continue;
      // `unwritable` gives the reason a text can't be written, or nothing when it can.
      auto why = vc::sheets::unwritable(*text);
      if (!why) continue;
      const std::string* id = row.front().string();
      // Cell 0 is the id, so cell 3 is named after `columns[2]`.
      return vc::err(Error::invalid(fmt::format(
          "the record {} of `{}`, field `{}`: {}", id ? *id : std::string("without an id"), table,
          i == 0 ? std::string("id") : columns[i - 1].name, *why)));
    }
  }
  return {};
}

}  // namespace

// The table is looked up before the policy is asked, so an unknown name gives not-found whatever
// the caller may do. Both the export and the import take their columns from here, which keeps
// hidden fields out of either one.
vc::store::Outcome<std::vector<Column>> readable(const vc::model::Model& model,
                                                 const vc::store::Policy& policy,
                                                 const vc::store::Caller& caller,
                                                 std::string_view table) {
  const auto* t = model.data.tables.find(table);
  if (!t) return vc::err(Error::not_found(fmt::format("no table `{}`", table)));
  VELMO_TRY(vc::store::Access access, policy.access(model, caller, table, vc::model::Op::read));
  std::vector<Column> out;
  for (const auto& [name, field] : t->fields) {
    if (std::find(access.hidden.begin(), access.hidden.end(), name) != access.hidden.end()) {
      continue;
    }
    out.push_back({name, field.label, field.type});
  }
  return out;
}

// The tests run from plain values to nested ones, so the array branch and what follows see only
// what the earlier ones left. A list becomes one text: `["a","b"]` gives `a, b`, and two stored
// files give `a.pdf, b.png`.
Cell cell(const vc::model::FieldType* type, const Value& value) {
  if (value.is_null()) return Cell();
  if (value.is_boolean()) return Cell::Bool(value.get<bool>());
  if (value.is_number()) return Cell::Number(value.get<double>());
  if (value.is_string()) return Cell::Text(value.get<std::string>());
  std::string text;
  if (value.is_array()) {
    bool first = true;
    for (const auto& e : value) {
      std::string piece;
      if (names_files(type)) {
        auto name = e.is_object() ? e.find("name") : e.end();
        // An entry without a usable name is skipped before the separator is added, so it leaves no
        // empty place between commas.
        if (!e.is_object() || name == e.end() || !name->is_string()) continue;
        piece = name->get<std::string>();
      } else {
        piece = e.is_string() ? e.get<std::string>() : compact(e);
      }
      // A flag, not a test for empty text: `["","b"]` must give `, b`, keeping the place of the
      // empty first entry.
      if (!first) text += ", ";
      first = false;
      text += piece;
    }
    return Cell::Text(std::move(text));
  }
  if (names_files(type)) {
    // Only an object can get this far, so `find` looks up a key; a missing name gives an empty
    // text.
    auto name = value.find("name");
    return Cell::Text(name != value.end() && name->is_string() ? name->get<std::string>() : "");
  }
  return Cell::Text(compact(value));
}

// Sends the name in two forms when it needs them: `Café.csv` gives `filename="Caf.csv"` for
// clients that read only the plain part, and `filename*=UTF-8''Caf%C3%A9.csv` with the whole name.
http::Response attachment(std::string bytes, std::string_view content_type, std::string_view name) {
  http::Response res(200, std::move(bytes));
  res.headers.set("content-type", content_type);
  std::string plain;
  for (char c : name) {
    // Quotes, backslashes and line breaks are dropped here along with the rest, so `plain` needs
    // no escaping between its quotes.
    if (plain_name_char(c)) plain += c;
  }
  std::string extra;
  if (plain != name) extra = "; filename*=UTF-8''" + percent_encoded(name);
  res.headers.set("content-disposition", "attachment; filename=\"" + plain + "\"" + extra);
  res.headers.set("cache-control", "no-store");
  return res;
}

vc::store::Outcome<Collected> every_record(vc::store::Store& store, const vc::store::Actor& actor,
                                           std::string_view table,
                                           vc::store::records::ListQuery query, std::size_t cap) {
  // Whatever limit and offset the caller's query carried is overwritten, because the loop below
  // does its own paging.
  query.limit = export_page;
  query.offset = 0;
  return store.read_together(
      [&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<Collected> {
        Collected out;
        for (;;) {
          // Each page is listed on the connection `c` that `read_together` hands in; another
          // connection would fall outside the shared transaction.
          VELMO_TRY(auto page, store.list_on(&c, actor, table, query));
          for (auto& r : page.records) out.records.push_back(std::move(r));
          if (!page.next) break;
          // Tested only after the check for a next page, so a table of exactly `cap` records is
          // not marked as cut.
          if (out.records.size() >= cap) {
            out.cut = true;
            break;
          }
          query.offset = *page.next;
        }
        // Needed when `cap` is no multiple of the page size: with a cap of 1,500, two pages bring
        // 2,000 records and the last 500 go.
        if (out.records.size() > cap) {
          out.records.resize(cap);
          out.cut = true;
        }
        return out;
      });
}

http::Task<http::Response> export_(std::shared_ptr<AppState> state, http::Request& request) {
  std::string table = request.params.at("table");
  auto given = data::from_query<ExportParams>(request);
  // Format and query are checked here, before the job is made, so a malformed request takes no
  // pool thread.
  if (!given) co_return data::failure(Error::invalid(std::move(given.error())));
  const std::string format = given->format.value_or("csv");
  if (format != "csv" && format != "xlsx") {
    co_return data::failure(Error::invalid(fmt::format("no format `{}`: `csv` or `xlsx`", format)));
  }
  // Without a `query` parameter the default list query stands, and the export covers every record
  // the caller may list, up to the cap.
  vc::store::records::ListQuery query;
  if (given->query) {
    auto read = vc::json::from_text<vc::store::records::ListQuery>(*given->query);
    if (!read) co_return data::failure(Error::invalid("the query: " + read.error().text()));
    query = std::move(*read);
  }
  struct Made {
    std::string bytes;
    bool cut = false;
  };
  // `table` is copied, not moved, because the coroutine still names the download after it once the
  // job is done.
  auto job = [state, headers = request.headers, table, query = std::move(query),
              xlsx = format == "xlsx"]() mutable -> vc::store::Outcome<Made> {
    auto context = data::Request::create_now(state, headers);
    if (!context) return vc::err(std::move(context.error()));
    context->via = vc::store::Via::export_;
    // Reads the model, policy and caller from the context, so it has to come before `run_now`,
    // which consumes them.
    VELMO_TRY(auto columns, readable(*context->model, *context->policy, context->caller, table));
    std::optional<std::string> user_id;
    if (context->caller.user) user_id = context->caller.user->id;
    // Capturing by reference works because `run_now` gives back its result before the job goes on,
    // while these locals still live.
    auto work = [&](vc::store::Store& store, const vc::store::Actor& actor) {
      return every_record(store, actor, table, query, export_cap);
    };
    VELMO_TRY(auto collected, std::move(*context).run_now(work));
    // Building and writing the file is work for this thread, not for the
    // server's workers.
    Made made;
    made.cut = collected.cut;
    auto sheet = sheet_of_records(columns, std::move(collected.records), !xlsx);
    if (xlsx) {
      // Only a workbook has texts it can't hold, so CSV skips this check. Running it before the
      // writer turns such a text into the caller's invalid-argument instead of an internal error.
      VELMO_CHECK(fits_a_workbook(table, columns, sheet));
      auto written = vc::sheets::write_xlsx(table, sheet.headers, sheet.rows);
      if (!written) return vc::err(Error::internal(std::move(written.error())));
      made.bytes = std::move(*written);
    } else {
      made.bytes = vc::sheets::write_csv(sheet.headers, sheet.rows);
    }
    if (made.cut) {
      // The number in this message is plain text: a change of `export_cap` must be made here too.
      state->log(vc::logs::Entry(vc::logs::Level::warning, vc::logs::Kind::request,
                                 fmt::format("exported the first 100,000 records of `{}`", table))
                     .user(user_id ? std::optional<std::string_view>(*user_id) : std::nullopt));
    }
    return made;
  };
  auto running = data::on_pool(std::move(job));
  auto made = co_await std::move(running);
  if (!made) co_return data::failure(std::move(made.error()));
  const bool xlsx = format == "xlsx";
  auto res = attachment(std::move(made->bytes),
                        xlsx ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                             : "text/csv; charset=utf-8",
                        fmt::format("{}.{}", table, format));
  // The file reads as whole: the header says it isn't.
  if (made->cut) res.headers.set("x-velmo-truncated", std::to_string(export_cap));
  co_return res;
}

}  // namespace api::exchange
