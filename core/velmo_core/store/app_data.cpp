// The app's data as it travels and its summary: the two reads (counts and
// attached files), the values and their words.

#include "velmo_core/store/app_data.hpp"

#include <charconv>

#include "velmo_core/base64.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/records/read.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store {

namespace app_data {

std::uint64_t DataSummary::records() const {
  std::uint64_t n = 0;
  for (const auto& t : tables) n += t.records;
  return n;
}

std::string DataSummary::describe() const {
  const std::uint64_t n = records();
  std::string out = std::to_string(n) + " record" + (n == 1 ? "" : "s");
  if (!tables.empty()) {
    out += " (";
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (i > 0) out += ", ";
      out += tables[i].label + ": " + std::to_string(tables[i].records);
    }
    out += ")";
  }
  if (files != 0) {
    out += " and " + std::to_string(files) + " file" + (files == 1 ? "" : "s") + " (" +
           size(bytes) + ")";
  }
  return out;
}

void to_json(json::Value& out, const CarriedFile& file) {
  out = json::Value::object();
  out["id"] = file.id;
  out["name"] = file.name;
  out["type"] = file.type;
  out["content"] = file.content;
}

void to_json(json::Value& out, const AppData& data) {
  out = json::Value::object();
  json::Value& tables = out["tables"] = json::Value::object();
  for (const auto& [name, records] : data.tables) tables[name] = records;
  json::Value& files = out["files"] = json::Value::array();
  for (const auto& f : data.files) files.push_back(f);
}

std::string quote(std::string_view name) {
  return text::sql_name(name);
}

std::vector<json::Value> file_ids(const json::Value& value) {
  if (value.is_object()) return {value};
  if (value.is_array()) return std::vector<json::Value>(value.begin(), value.end());
  return {};
}

std::string size(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  if (bytes < 1'000'000) return std::to_string((bytes + 999) / 1000) + " KB";
  // to_chars rounds the double's exact value, a tie to the even digit, and
  // is the same in every locale.
  char buffer[32];
  const double mb = static_cast<double>(bytes) / 1'000'000.0;
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, mb, std::chars_format::fixed, 1);
  return std::string(buffer, end) + " MB";
}

}  // namespace app_data

namespace {

std::string label_of(const model::Table& t) {
  return t.label_plural ? *t.label_plural : t.label;
}

}  // namespace

Outcome<std::vector<app_data::TableRecords>> Store::counts(const model::Model& model) {
  return counts(model, *schema());
}

Outcome<std::vector<app_data::TableRecords>> Store::counts(const model::Model& model,
                                                           const schema::DbSchema& tables) {
  return sqlite_->read([&](sqlite::Connection& c) -> Outcome<std::vector<app_data::TableRecords>> {
    std::vector<app_data::TableRecords> out;
    for (const auto& [name, table] : model.data.tables) {
      if (!tables.table(name)) continue;
      auto s = c.prepare("SELECT COUNT(*) FROM " + app_data::quote(name));
      if (!s.ok()) return err(Error::from(s.error()));
      auto row = s->step();
      if (!row.ok()) return err(Error::from(row.error()));
      if (!*row) return err(Error::from(sqlite::Failure::of_layer("COUNT(*) gave no row")));
      auto n = s->integer(0);
      if (!n.ok()) return err(Error::from(n.error()));
      out.push_back(
          {name, label_of(table), static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0))});
    }
    return out;
  });
}

Outcome<std::set<std::string>> Store::attached(const model::Model& model) {
  return attached(model, *schema());
}

Outcome<std::set<std::string>> Store::attached(const model::Model& model,
                                               const schema::DbSchema& tables) {
  return sqlite_->read([&](sqlite::Connection& c) -> Outcome<std::set<std::string>> {
    std::set<std::string> ids;
    for (const auto& [name, table] : model.data.tables) {
      const schema::DbTable* db = tables.table(name);
      if (!db) continue;
      for (const auto& [field_name, field] : table.fields) {
        const auto kind = field.type.kind();
        if (kind != model::FieldType::Kind::file && kind != model::FieldType::Kind::signature)
          continue;
        if (!db->column(field_name)) continue;
        const std::string column = app_data::quote(field_name);
        auto s = c.prepare("SELECT " + column + " FROM " + app_data::quote(name) + " WHERE " +
                           column + " IS NOT NULL");
        if (!s.ok()) return err(Error::from(s.error()));
        for (;;) {
          auto row = s->step();
          if (!row.ok()) return err(Error::from(row.error()));
          if (!*row) break;
          auto text = s->text(0);
          if (!text.ok()) return err(Error::from(text.error()));
          auto value = json::parse(*text);
          if (!value.ok()) continue;
          for (const auto& part : app_data::file_ids(*value)) {
            auto id = part.find("id");
            if (id != part.end() && id->is_string()) ids.insert(id->get<std::string>());
          }
        }
      }
    }
    return ids;
  });
}

Outcome<app_data::DataSummary> Store::data_summary(const model::Model& model) {
  const auto tables = schema();
  app_data::DataSummary summary;
  VELMO_TRY(auto counted, counts(model, *tables));
  for (auto& t : counted) {
    if (t.records > 0) summary.tables.push_back(std::move(t));
  }
  VELMO_TRY(auto ids, attached(model, *tables));
  for (const auto& id : ids) {
    auto ref = file_ref(id);
    // A reference to a file that isn't there is no file of the data; any
    // other failure would make the summary wrong, and is the answer.
    if (!ref.ok()) {
      if (ref.error().code == Code::not_found) continue;
      return err(std::move(ref).error());
    }
    ++summary.files;
    summary.bytes += ref->size;
  }
  return summary;
}

Outcome<app_data::AppData> Store::app_data(const model::Model& model) {
  const auto tables = schema();
  VELMO_TRY(auto counted, counts(model, *tables));
  app_data::AppData data;
  const Unrestricted everything;
  const Caller nobody;
  const Actor actor{model, everything, nobody, nullptr, Via::export_};
  for (const auto& t : counted) {
    if (t.records == 0) continue;
    std::vector<json::Value> records;
    records::ListQuery query;
    query.limit = records::largest_page;
    for (;;) {
      VELMO_TRY(records::Page page, list_on(nullptr, actor, t.table, query));
      for (auto& r : page.records) records.push_back(std::move(r));
      if (!page.next) break;
      query.offset = *page.next;
    }
    data.tables.emplace(t.table, std::move(records));
  }
  VELMO_TRY(auto ids, attached(model, *tables));
  for (const auto& id : ids) {
    auto file = this->file(id);
    if (!file.ok()) {
      // Only a file that isn't there is the data's fault; a busy or broken
      // file keeps its own words.
      if (file.error().code != Code::not_found) return err(std::move(file).error());
      return err(Error(Code::failed_precondition,
                       "a record holds the file " + id + ", which isn't in the app's file"));
    }
    const auto& bytes = file->content;
    data.files.push_back({file->ref.id, file->ref.name, file->ref.type,
                          base64::encode(std::string_view(
                              reinterpret_cast<const char*>(bytes.data()), bytes.size()))});
  }
  return data;
}

}  // namespace velmo_core::store
