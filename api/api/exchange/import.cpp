/*
 * Takes an uploaded spreadsheet into a table in two steps, a preview and the import itself. Both
 * routes read the same body, move to the pool, ask `readable` for the caller's columns and load
 * the file through `sheet_of`, which gets it from `readable_file`. The preview writes nothing: it
 * answers the first rows and a guess at which field each header fills. The import resolves the
 * mapping it is given, and `run_import` converts all rows before creating records in one session,
 * which commits everything, nothing, or just the good rows if asked to skip errors.
 */
#include "api/exchange/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "api/data/failure.hpp"
#include "api/data/files.hpp"
#include "api/data/pool.hpp"
#include "api/data/request.hpp"
#include "api/exchange/export.hpp"
#include "api/http/json.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/sheets/detect.hpp"
#include "velmo_core/sheets/values.hpp"
#include "velmo_core/sheets/write_csv.hpp"
#include "velmo_core/store/records/triggers.hpp"
#include "velmo_core/store/session.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace api::exchange {

namespace vc = velmo_core;
using vc::json::Value;
using vc::store::Error;

namespace {

using FieldKind = vc::model::FieldType::Kind;

// Decides two things: which fields a sheet can't fill, and which columns `readable_file` searches
// for a reference to a file.
bool holds_files(const vc::model::FieldType& type) {
  return type.kind() == FieldKind::file || type.kind() == FieldKind::signature;
}

bool fills_from_sheet(const vc::model::FieldType& type) {
  return !holds_files(type);
}

// One refused cell (with its column) or refused row.
struct Refusal {
  std::size_t line;
  // None when the store refused the record as a whole; set when a single cell could not be
  // converted.
  std::optional<std::string> column;
  std::string message;
};

struct Imported {
  std::size_t created = 0;
  std::size_t failed = 0;
  // Cut to `import_errors` entries at the end, while `failed` keeps the full count and so can be
  // larger than this list.
  std::vector<Refusal> errors;
};

// The body onto `Import`; every refusal is invalid-argument with the
// extractor's text.
http::Task<vc::store::Outcome<Import>> import_body(http::Request& request) {
  auto reading = http::json<Import>(request);
  auto read = co_await std::move(reading);
  if (!read) co_return vc::err(Error::invalid(read.error().body_text()));
  co_return std::move(*read);
}

// Gives a copy of the id, for use after `run_now` has consumed the context.
std::optional<std::string> user_of(const data::Request& context) {
  if (!context.caller.user) return std::nullopt;
  return context.caller.user->id;
}

// Works in two passes: every cell is converted first, then the good rows are created in one
// session. `store` serves the reads; `shared` is handed to the session, which takes over that
// pointer.
vc::store::Outcome<Imported> run_import(std::shared_ptr<vc::store::Store> shared,
                                        vc::store::Store& store, const vc::store::Actor& actor,
                                        std::string_view table, std::string_view file,
                                        const std::vector<std::pair<std::string, Column>>& mapping,
                                        bool skip_errors) {
  VELMO_TRY(auto sheet, sheet_of(store, actor, file));
  // Refused outright: importing just the rows that were read would leave out the rest of the file
  // unnoticed.
  if (sheet.truncated) {
    return vc::err(Error::invalid(
        fmt::format("the file has more than {} rows: import it in parts", vc::sheets::max_rows)));
  }
  // Each mapped header found by its name, not by a walk over every column:
  // a mapping as wide as the sheet costs one look-up a header.
  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(sheet.headers.size());
  // The keys are views into `sheet.headers`, which must not change while this map is in use.
  for (std::size_t i = 0; i < sheet.headers.size(); ++i) positions.try_emplace(sheet.headers[i], i);
  std::vector<Mapped> columns;
  for (const auto& [header, column] : mapping) {
    auto at = positions.find(header);
    if (at == positions.end()) {
      return vc::err(Error::invalid("the file has no column " + vc::text::quoted(header)));
    }
    columns.push_back({at->second, column.name, column.type});
  }
  // Loaded once before the rows, so that a link costs a map look-up per cell instead of a query.
  VELMO_TRY(auto names, linked_names(store, actor, actor.model, columns));
  Imported out;
  std::vector<std::pair<std::size_t, Value>> kept;
  for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
    const std::size_t line = i + 2;
    Value record = Value::object();
    bool failed = false;
    for (const auto& c : columns) {
      // Three outcomes: nothing, which leaves the field out of the record; an error, which refuses
      // the row; or a value to store.
      auto converted = vc::sheets::value_for(c.type, sheet.rows[i][c.position]);
      if (!converted) continue;
      if (!*converted) {
        out.errors.push_back({line, sheet.headers[c.position], std::move(converted->error())});
        failed = true;
        // Goes on with the row's other cells, so that one answer names all its bad cells and not
        // just the first.
        continue;
      }
      Value value = std::move(**converted);
      // Swaps a linked record's name for its id, ignoring case: `ACME` finds the record named
      // `Acme`. A text that matches no name stays as it is, so a cell that already holds an id
      // goes through, and the store judges the rest.
      if (auto index = names.find(c.field); index != names.end() && value.is_string()) {
        auto linked = index->second.find(vc::text::lower(value.get_ref<const std::string&>()));
        if (linked != index->second.end()) value = linked->second;
      }
      record[c.field] = std::move(value);
    }
    if (!failed) kept.emplace_back(line, std::move(record));
  }
  // The records to create are all in `kept` now, so the cells' memory goes before the writing
  // starts.
  sheet.rows.clear();
  // Opened only after the conversion, so the session isn't held while cells are being parsed.
  VELMO_TRY(auto session, vc::store::session::RunSession::open(std::move(shared)));
  // Runs even if cells were refused and nothing will be committed: the store's own refusals then
  // reach the caller in the same answer.
  for (const auto& [line, record] : kept) {
    auto made = session.create(actor, table, record);
    if (made) {
      ++out.created;
    } else {
      out.errors.push_back({line, std::nullopt, std::move(made.error().message)});
    }
  }
  // With 8 rows created and 2 refused, `skip_errors` commits the 8; without it nothing is kept. If
  // no row was created there is nothing to commit.
  const bool commit = out.created > 0 && (out.errors.empty() || skip_errors);
  VELMO_TRY(auto written, std::move(session).finish(commit));
  // The triggers' `after` step must follow `finish`: it runs on the changes that call returns, and
  // a failed `finish` leaves before reaching it.
  if (actor.triggers) {
    for (const auto& change : written) actor.triggers->after(actor, change);
  }
  // Cell refusals were all added before the store's, so the list is out of line order here. A
  // stable sort keeps the refused cells of one line in their mapping order.
  std::stable_sort(out.errors.begin(), out.errors.end(),
                   [](const Refusal& a, const Refusal& b) { return a.line < b.line; });
  // Counted before the list is shortened, so the caller learns the full number.
  out.failed = out.errors.size();
  if (out.errors.size() > import_errors) out.errors.resize(import_errors);
  // These records were created in the session but not committed, so they must not be reported as
  // imported.
  if (!out.errors.empty() && !skip_errors) out.created = 0;
  return out;
}

// `column` is left out, not null, when the refusal concerns the whole row.
Value outcome_json(const Imported& o) {
  Value errors = Value::array();
  for (const auto& e : o.errors) {
    Value entry = Value::object();
    entry["line"] = e.line;
    if (e.column) entry["column"] = *e.column;
    entry["message"] = e.message;
    errors.push_back(std::move(entry));
  }
  Value out = Value::object();
  out["created"] = o.created;
  out["failed"] = o.failed;
  out["errors"] = std::move(errors);
  return out;
}

}  // namespace

// Gives the file if any record that refers to it would let this caller download it. A developer
// skips that search, and so does a malformed id, which goes to the store for its answer and never
// into the search text.
vc::store::Outcome<vc::store::files::StoredFile> readable_file(vc::store::Store& store,
                                                               const vc::store::Actor& actor,
                                                               std::string_view file) {
  if (actor.policy.developer() || !vc::store::files::valid_id(file)) return store.file(file);
  // The records that may hold the file, each put to the download's own
  // check as this caller: the first it passes gives the file. The text of a
  // reference holds the id between quotes, so nothing else is looked at.
  const std::string quoted = "\"" + std::string(file) + "\"";
  // The model may name tables or fields the database has no column for; these are skipped below,
  // since selecting from them would fail the whole look-up.
  const auto db = store.schema();
  bool held = false;
  for (const auto& [name, table] : actor.model.data.tables) {
    const vc::store::schema::DbTable* stored = db->table(name);
    if (!stored) continue;
    for (const auto& [field_name, field] : table.fields) {
      if (!holds_files(field.type) || !stored->column(field_name)) continue;
      // `instr` gives 0 where the text is absent. With its quotes the id matches only as a whole:
      // `"ab"` is not found in `"abc"`. Table and field names can't be bound as parameters, so
      // `sql_name` quotes them, while the id is bound as `?1`.
      const std::string select = "SELECT \"id\" FROM " + vc::text::sql_name(name) +
                                 " WHERE instr(" + vc::text::sql_name(field_name) + ", ?1) > 0";
      // All matching ids are collected first, so the download checks below run after this read has
      // ended.
      VELMO_TRY(auto ids, store.sqlite().read(
                              [&](vc::store::sqlite::Connection& c)
                                  -> vc::store::Outcome<std::vector<vc::store::values::SqlValue>> {
                                auto statement = c.prepare(select);
                                if (!statement.ok()) return vc::err(Error::from(statement.error()));
                                if (auto bound = statement->bind(1, quoted); !bound.ok()) {
                                  return vc::err(Error::from(bound.error()));
                                }
                                std::vector<vc::store::values::SqlValue> out;
                                for (;;) {
                                  auto row = statement->step();
                                  if (!row.ok()) return vc::err(Error::from(row.error()));
                                  if (!*row) return out;
                                  out.push_back(statement->value(0));
                                }
                              }));
      for (const auto& id : ids) {
        // Set before the check and kept even if it refuses. Otherwise a file whose records all
        // turn the caller away would look unheld, and the fallback at the end would hand it out.
        held = true;
        auto got = data::file_through(store, actor, name, vc::store::values::from_sql(nullptr, id),
                                      field_name, file);
        if (got) return got;
        const auto code = got.error().code;
        // These two codes only say that this record doesn't give the file, so the next one is
        // tried. Any other error ends the search.
        if (code != vc::store::Code::not_found && code != vc::store::Code::permission_denied) {
          return got;
        }
      }
    }
  }
  // A file no record holds is an upload on its way into a table: only its
  // uploader has been given its random id.
  if (!held) return store.file(file);
  // Records hold the file but none gave it to this caller; the answer is the plain not-found,
  // without saying that they exist.
  return vc::err(Error::not_found("no file " + std::string(file)));
}

vc::store::Outcome<vc::sheets::Sheet> sheet_of(vc::store::Store& store,
                                               const vc::store::Actor& actor,
                                               std::string_view file) {
  VELMO_TRY(auto stored, readable_file(store, actor, file));
  // A view into `stored`, which has to stay alive until the sheet has been read.
  std::string_view bytes(reinterpret_cast<const char*>(stored.content.data()),
                         stored.content.size());
  auto sheet = vc::sheets::read(bytes, stored.ref.name);
  if (!sheet) return vc::err(Error::invalid(std::move(sheet.error())));
  // A CSV export guards texts that read as formulas with an apostrophe;
  // taken off here, an exported table imports back as it was. A workbook's
  // texts are its cells' own (its apostrophe prefix is a style, not text).
  if (vc::sheets::read_as_text(stored.ref.name)) {
    for (auto& row : sheet->rows) {
      for (auto& cell : row) {
        if (const std::string* text = cell.string(); text && text->starts_with('\'')) {
          cell = vc::sheets::Cell::Text(vc::sheets::unguarded(*text));
        }
      }
    }
  }
  return std::move(*sheet);
}

// Builds, for each relation field, a map from the linked records' lower-case names to their ids.
// All pages of all relations are read on one connection, so the names come from a single state of
// the data.
vc::store::Outcome<LinkedNames> linked_names(vc::store::Store& store, const vc::store::Actor& actor,
                                             const vc::model::Model& model,
                                             const std::vector<Mapped>& columns) {
  return store.read_together(
      [&](vc::store::sqlite::Connection& c) -> vc::store::Outcome<LinkedNames> {
        LinkedNames out;
        for (const auto& column : columns) {
          const auto* relation = column.type.as<vc::model::FieldType::Relation>();
          // Two headers may fill the same field; its names are loaded only once.
          if (!relation || out.contains(column.field)) continue;
          const auto* linked = model.data.tables.find(relation->table);
          if (!linked) continue;
          // A linked record goes by its table's display field, or else by the first text field in
          // model order. With neither, the relation gets no map and its cells stay as typed.
          std::optional<std::string> naming = linked->display;
          if (!naming) {
            for (const auto& [name, field] : linked->fields) {
              if (field.type.kind() == FieldKind::text) {
                naming = name;
                break;
              }
            }
          }
          if (!naming) continue;
          auto& index = out[column.field];
          vc::store::records::ListQuery query;
          query.limit = export_page;
          for (;;) {
            // Listed as the caller, so a name is matched only among linked records this caller may
            // list.
            VELMO_TRY(auto page, store.list_on(&c, actor, relation->table, query));
            for (auto& record : page.records) {
              auto name = record.find(*naming);
              if (name == record.end() || !name->is_string()) continue;
              // The first record with a name keeps it: if `Acme` and `ACME` both exist, both
              // spellings lead to the one listed first.
              index.try_emplace(vc::text::lower(name->get_ref<const std::string&>()), record["id"]);
            }
            // Tested after a whole page, so the map can end somewhat above `linked_cap`. Names
            // past that point are not matched.
            if (!page.next || index.size() >= linked_cap) break;
            query.offset = *page.next;
          }
        }
        return out;
      });
}

// The first field in the given order that matches by name or label wins, even if a later one fits
// more closely: ` Due Date ` finds the label `due date` once trimmed. Earlier proposals aren't
// tracked, so two headers can be offered the same field.
std::optional<std::string> proposed(
    std::string_view header, const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string wanted = vc::sheets::field_name(header);
  const std::string_view trimmed = vc::text::trim(header);
  for (const auto& [name, label] : fields) {
    if (name == wanted || vc::text::ascii_iequal(name, header) ||
        vc::text::ascii_iequal(label, trimmed)) {
      return name;
    }
  }
  return std::nullopt;
}

http::Task<http::Response> preview(std::shared_ptr<AppState> state, http::Request& request) {
  auto reading = import_body(request);
  auto body = co_await std::move(reading);
  if (!body) co_return data::failure(std::move(body.error()));
  auto job = [state, headers = request.headers, table = request.params.at("table"),
              file = std::move(body->file)]() mutable -> vc::store::Outcome<Value> {
    auto context = data::Request::create_now(state, headers);
    if (!context) return vc::err(std::move(context.error()));
    VELMO_TRY(auto columns, readable(*context->model, *context->policy, context->caller, table));
    // Leaves out the fields `import_` would refuse, so the preview doesn't offer a mapping that
    // can't be used.
    std::erase_if(columns, [](const Column& c) { return !fills_from_sheet(c.type); });
    auto work = [&](vc::store::Store& store, const vc::store::Actor& actor) {
      return sheet_of(store, actor, file);
    };
    VELMO_TRY(auto sheet, std::move(*context).run_now(work));
    std::vector<std::pair<std::string, std::string>> fillable;
    Value fields = Value::array();
    for (const auto& c : columns) {
      fillable.emplace_back(c.name, c.label);
      fields.push_back({{"name", c.name}, {"label", c.label}, {"type", c.type.name()}});
    }
    Value rows = Value::array();
    // At most ten rows are shown; `count` below still gives the number of all rows read.
    for (std::size_t i = 0; i < sheet.rows.size() && i < 10; ++i) {
      Value row = Value::array();
      for (const auto& cell : sheet.rows[i]) row.push_back(cell.text());
      rows.push_back(std::move(row));
    }
    // The reader made the headers unique, so each is appended as it is:
    // an ordered object's own insert looks through every earlier key, which
    // made a wide header row quadratic.
    Value mapping = Value::object();
    auto& members = mapping.get_ref<Value::object_t&>();
    members.reserve(sheet.headers.size());
    for (const auto& h : sheet.headers) {
      auto field = proposed(h, fillable);
      // A header without a match is listed with null, so the mapping has an entry for every column
      // of the file.
      members.emplace_back(h, field ? Value(*field) : Value(nullptr));
    }
    Value out = Value::object();
    out["columns"] = sheet.headers;
    out["rows"] = std::move(rows);
    out["count"] = sheet.rows.size();
    out["truncated"] = sheet.truncated;
    out["mapping"] = std::move(mapping);
    out["fields"] = std::move(fields);
    return out;
  };
  auto running = data::on_pool(std::move(job));
  auto answer = co_await std::move(running);
  if (!answer) co_return data::failure(std::move(answer.error()));
  co_return http::Response::json(200, vc::json::dump(*answer));
}

http::Task<http::Response> import_(std::shared_ptr<AppState> state, http::Request& request) {
  auto reading = import_body(request);
  auto body = co_await std::move(reading);
  if (!body) co_return data::failure(std::move(body.error()));
  // `mapping` is optional in the shared body because the preview does without it; here it is
  // required.
  if (!body->mapping) {
    co_return data::failure(Error::invalid("give `mapping`: the field each column fills"));
  }
  auto job = [state, headers = request.headers, table = request.params.at("table"),
              asked = std::move(*body)]() mutable -> vc::store::Outcome<Value> {
    auto context = data::Request::create_now(state, headers);
    if (!context) return vc::err(std::move(context.error()));
    VELMO_TRY(auto columns, readable(*context->model, *context->policy, context->caller, table));
    std::vector<std::pair<std::string, Column>> mapping;
    // Fields are looked up among the readable columns only, so a field hidden from the caller is
    // refused in the same words as one that doesn't exist.
    for (const auto& [header, field] : *asked.mapping) {
      // Clang 14 captures no structured binding.
      auto column = std::find_if(columns.begin(), columns.end(),
                                 [&field = field](const Column& c) { return c.name == field; });
      if (column == columns.end()) {
        return vc::err(
            Error::invalid(fmt::format("the table `{}` has no field `{}`", table, field)));
      }
      if (!fills_from_sheet(column->type)) {
        return vc::err(
            Error::invalid(fmt::format("`{}` holds files: it isn't filled from a sheet", field)));
      }
      mapping.emplace_back(header, *column);
    }
    const auto user = user_of(*context);
    // Taken before `run_now` consumes the context; `run_import` passes this pointer on to its
    // session.
    auto shared = context->store;
    auto work = [&](vc::store::Store& store, const vc::store::Actor& actor) {
      return run_import(shared, store, actor, table, asked.file, mapping, asked.skip_errors);
    };
    VELMO_TRY(auto done, std::move(*context).run_now(work));
    // Also reached when refused rows kept the import from being committed; the entry then says 0
    // records.
    state->log(vc::logs::Entry(vc::logs::Level::info, vc::logs::Kind::request,
                               fmt::format("imported {} records into `{}` ({} rows refused)",
                                           done.created, table, done.failed))
                   .user(user ? std::optional<std::string_view>(*user) : std::nullopt));
    // Refused rows are part of a normal answer: the status is 200, and the caller must read
    // `created` and `errors`. Only a failure that stopped the run goes through `data::failure`.
    return outcome_json(done);
  };
  auto running = data::on_pool(std::move(job));
  auto answer = co_await std::move(running);
  if (!answer) co_return data::failure(std::move(answer.error()));
  co_return http::Response::json(200, vc::json::dump(*answer));
}

}  // namespace api::exchange
