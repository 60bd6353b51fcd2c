// The app's data as it travels and its summary: the two reads (counts and
// attached files), the values and their words.

#include "velmo_core/store/app_data.hpp"

#include <algorithm>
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

namespace {

// The pieces of the data's text around its tables and files.
constexpr std::string_view tables_open = "{\"tables\":{";
constexpr std::string_view files_open = "},\"files\":[";
constexpr std::string_view data_close = "]}";

// A text as json::dump writes it.
std::string json_text(const std::string& text) {
  return json::dump(json::Value(text));
}

// A file's entry up to its content's text: {"id":…,"name":…,"type":…,"content":
std::string file_head(const std::string& id, const std::string& name, const std::string& type) {
  return "{\"id\":" + json_text(id) + ",\"name\":" + json_text(name) +
         ",\"type\":" + json_text(type) + ",\"content\":";
}

// The length of padded Base64 of `bytes` bytes.
std::uint64_t encoded_size(std::uint64_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Whether JSON writes the text as it is: printable ASCII without a quote
// or a backslash, as Base64 is. Without an early exit the loop is
// vectorised, so tens of megabytes of file contents are checked at memory
// speed.
bool plain_json_text(std::string_view s) {
  unsigned char bad = 0;
  for (unsigned char c : s) bad |= (c < 0x20) | (c == '"') | (c == '\\') | (c >= 0x80);
  return bad == 0;
}

}  // namespace

Written write(const AppData& data, std::size_t room) {
  Written out;
  // Files dominate a large data set: sized once, so it is written without
  // growing over and over.
  std::size_t guess = 32 + room;
  for (const auto& f : data.files) guess += f.content.size() + f.id.size() + f.name.size() + 64;
  out.json.reserve(guess);
  out.json += tables_open;
  bool first_table = true;
  for (const auto& [name, records] : data.tables) {
    if (!first_table) out.json += ',';
    first_table = false;
    out.json += json_text(name);
    out.json += ":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) out.json += ',';
      out.json += json::dump(records[i]);
    }
    out.json += ']';
    out.records += records.size();
  }
  out.json += files_open;
  for (std::size_t i = 0; i < data.files.size(); ++i) {
    const auto& f = data.files[i];
    if (i > 0) out.json += ',';
    out.json += file_head(f.id, f.name, f.type);
    if (plain_json_text(f.content)) {
      out.json += '"';
      out.json += f.content;
      out.json += '"';
    } else {
      out.json += json_text(f.content);
    }
    out.json += '}';
  }
  out.json += data_close;
  out.bytes = out.json.size();
  out.files = data.files.size();
  return out;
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

// A carried file's read failure: only a file that isn't there is the
// data's fault; a busy or broken file keeps its own words.
Error not_carried(Error error, const std::string& id) {
  if (error.code != Code::not_found) return error;
  return Error(Code::failed_precondition,
               "a record holds the file " + id + ", which isn't in the app's file");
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
    if (!file.ok()) return err(not_carried(std::move(file).error(), id));
    const auto& bytes = file->content;
    data.files.push_back({file->ref.id, file->ref.name, file->ref.type,
                          base64::encode(std::string_view(
                              reinterpret_cast<const char*>(bytes.data()), bytes.size()))});
  }
  return data;
}

Outcome<app_data::Written> Store::written_data(const model::Model& model, std::uint64_t limit,
                                               std::size_t room) {
  using app_data::data_close;
  using app_data::files_open;
  using app_data::tables_open;
  const auto tables = schema();
  VELMO_TRY(auto counted, counts(model, *tables));
  VELMO_TRY(auto ids, attached(model, *tables));
  app_data::Written out;
  // `bytes` is the text's length as far as it is known: the frame and every
  // file's entry from the stored sizes at once, then the records as they
  // are written.
  std::uint64_t bytes = tables_open.size() + files_open.size() + data_close.size();
  std::vector<files::FileRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) {
    auto ref = file_ref(id);
    if (!ref.ok()) return err(not_carried(std::move(ref).error(), id));
    if (!refs.empty()) ++bytes;
    bytes += app_data::file_head(ref->id, ref->name, ref->type).size() +
             app_data::encoded_size(ref->size) + 3;
    refs.push_back(std::move(*ref));
  }
  out.files = refs.size();

  // The tables by name, as the data's map orders them.
  std::vector<const app_data::TableRecords*> listed;
  for (const auto& t : counted) {
    if (t.records > 0) listed.push_back(&t);
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto* a, const auto* b) { return a->table < b->table; });

  bool keep = bytes <= limit;
  if (keep) {
    out.json.reserve(bytes + room);
    out.json += tables_open;
  }
  // A record's part of the text: kept while the text stays within the
  // limit, else only counted, and what was kept is let go.
  auto add = [&](std::string_view part) {
    bytes += part.size();
    if (!keep) return;
    if (bytes > limit) {
      keep = false;
      std::string().swap(out.json);
      return;
    }
    out.json += part;
  };
  const Unrestricted everything;
  const Caller nobody;
  const Actor actor{model, everything, nobody, nullptr, Via::export_};
  for (std::size_t n = 0; n < listed.size(); ++n) {
    if (n > 0) add(",");
    add(app_data::json_text(listed[n]->table) + ":[");
    records::ListQuery query;
    query.limit = records::largest_page;
    bool first = true;
    for (;;) {
      VELMO_TRY(records::Page page, list_on(nullptr, actor, listed[n]->table, query));
      for (const auto& r : page.records) {
        if (!first) add(",");
        first = false;
        add(json::dump(r));
        ++out.records;
      }
      if (!page.next) break;
      query.offset = *page.next;
    }
    add("]");
  }
  // Too large: refused without a file read.
  if (!keep) {
    out.bytes = bytes;
    return out;
  }

  out.json.reserve(bytes + room);
  out.json += files_open;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto file = this->file(refs[i].id);
    if (!file.ok()) return err(not_carried(std::move(file).error(), refs[i].id));
    if (i > 0) out.json += ',';
    out.json += app_data::file_head(file->ref.id, file->ref.name, file->ref.type);
    const auto& content = file->content;
    out.json += '"';
    out.json += base64::encode(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    out.json += "\"}";
  }
  out.json += data_close;
  out.bytes = out.json.size();
  // A stored size that was not the file's own length: the text written is
  // the measure.
  if (out.bytes > limit) std::string().swap(out.json);
  return out;
}

}  // namespace velmo_core::store
