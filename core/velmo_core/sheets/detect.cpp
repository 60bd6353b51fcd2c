/*
 * Proposes a database table for a sheet that has been read. Column by column it gathers the cells
 * that aren't blank, derives a unique field name from the header, and runs the samples through a
 * fixed series of type tests, where the first that fits them all decides. The results are then
 * joined into a JSON table definition and a matching CREATE TABLE statement, so both list the same
 * fields in the same order of columns, with an `id` key added to the SQL.
 */
#include "velmo_core/sheets/detect.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "velmo_core/sheets/values.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::sheets {

namespace {

// The base letter of an accented Latin-1 letter, or 0.
char base_letter(char32_t c) {
  if ((c >= 0xC0 && c <= 0xC5) || (c >= 0xE0 && c <= 0xE5)) return 'a';
  if (c == 0xC7 || c == 0xE7) return 'c';
  if ((c >= 0xC8 && c <= 0xCB) || (c >= 0xE8 && c <= 0xEB)) return 'e';
  if ((c >= 0xCC && c <= 0xCF) || (c >= 0xEC && c <= 0xEF)) return 'i';
  if (c == 0xD1 || c == 0xF1) return 'n';
  if ((c >= 0xD2 && c <= 0xD6) || (c >= 0xF2 && c <= 0xF6)) return 'o';
  if ((c >= 0xD9 && c <= 0xDC) || (c >= 0xF9 && c <= 0xFC)) return 'u';
  return 0;
}

// A value of the column being tested. Neither member owns anything: `cell` points into the sheet,
// and `text` views either the cell's own string or an entry of the `texts` deque in detect(), so
// samples must not outlive those.
struct Sample {
  const Cell* cell;
  std::string_view text;
};

bool email(std::string_view t) {
  const std::size_t at = t.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (t.find('.', at + 1) == std::string_view::npos) return false;
  return t.find(' ') == std::string_view::npos;
}

bool url(std::string_view t) {
  return t.starts_with("http://") || t.starts_with("https://");
}

bool only_ascii_digits(std::string_view t) {
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The type of a column from its samples: the first test every sample passes.
void guess(const std::vector<Sample>& samples, json::Value& definition, std::string& sql_type) {
  // True for an empty list too, which is why a column without samples has to be settled as text
  // before the first test; otherwise it would become a checkbox.
  auto all = [&](auto&& test) {
    for (const Sample& s : samples) {
      if (!test(s)) return false;
    }
    return true;
  };
  // The branches below change this only for checkboxes and numbers; dates, date-times and choices
  // are stored as TEXT.
  sql_type = "TEXT";
  if (samples.empty()) {
    definition["type"] = "text";
    return;
  }
  // A number's text is digits, a sign and a point: never a yes/no word.
  if (all([](const Sample& s) {
        // Text made of digits alone doesn't count as a yes/no word, so a column of "0" and "1"
        // strings goes on to the number test.
        return s.cell->boolean() ||
               (!s.cell->number() && boolean(s.text) && !only_ascii_digits(s.text));
      })) {
    definition["type"] = "checkbox";
    sql_type = "INTEGER";
    return;
  }
  bool fraction = false;
  if (all([&](const Sample& s) {
        std::optional<double> x =
            s.cell->number() ? std::optional<double>(*s.cell->number()) : number(s.text);
        if (!x) return false;
        // Set as a side effect of the test and used only when every sample is a number: 1 and 2.5
        // make the column REAL, while 1 and 2.0 keep it INTEGER.
        if (*x != std::trunc(*x)) fraction = true;
        return true;
      })) {
    definition["type"] = "number";
    if (fraction) {
      sql_type = "REAL";
    } else {
      definition["integer"] = true;
      sql_type = "INTEGER";
    }
    return;
  }
  if (all([](const Sample& s) { return date(s.text).has_value(); })) {
    definition["type"] = "date";
    return;
  }
  if (all([](const Sample& s) { return moment(s.text).has_value(); })) {
    definition["type"] = "datetime";
    return;
  }
  {
    std::vector<std::string_view> distinct;
    std::unordered_set<std::string_view> seen;
    bool fits = true;
    // A choice needs 2 to 8 distinct values of at most 30 characters, and on average two samples
    // or more for each value. Three distinct values therefore need at least 6 samples; with 5 the
    // column stays text. The options keep the order in which the values first appear.
    for (const Sample& s : samples) {
      if (seen.insert(s.text).second) {
        distinct.push_back(s.text);
        if (distinct.size() > 8 || text::code_points(s.text) > 30) {
          fits = false;
          break;
        }
      }
    }
    if (fits && distinct.size() >= 2 && samples.size() >= 2 * distinct.size()) {
      definition["type"] = "choice";
      json::Value options = json::Value::array();
      for (std::string_view d : distinct) options.push_back(json::Value{{"value", std::string(d)}});
      definition["options"] = std::move(options);
      return;
    }
  }
  definition["type"] = "text";
  if (all([](const Sample& s) { return email(s.text); })) {
    definition["format"] = "email";
  } else if (all([](const Sample& s) { return url(s.text); })) {
    definition["format"] = "url";
  } else {
    // Unlike the two formats above, one sample with a line break is enough here.
    for (const Sample& s : samples) {
      if (s.text.find('\n') != std::string_view::npos) {
        definition["format"] = "multiline";
        break;
      }
    }
  }
}

// A name as SQL takes it: quoted when SQLite reads it as a keyword.
std::string sql_identifier(std::string_view name) {
  if (sqlite3_keyword_check(name.data(), static_cast<int>(name.size()))) {
    return text::sql_name(name);
  }
  return std::string(name);
}

// `base` with the number n, cut so the whole stays a name: "total_2".
std::string numbered(std::string_view base, std::size_t n) {
  const std::string suffix = fmt::format("_{}", n);
  // The inner minimum keeps the subtraction from wrapping below zero. A base of 63 characters with
  // "_2" is cut to 61, so the whole is 63 again.
  std::string_view kept = base.substr(0, longest_name - std::min(longest_name, suffix.size()));
  while (!kept.empty() && kept.back() == '_') kept.remove_suffix(1);
  return std::string(kept) + suffix;
}

// The text's first `most` characters.
std::string_view first_characters(std::string_view s, std::size_t most) {
  // Steps by whole code points, so the cut never falls inside a UTF-8 sequence.
  std::size_t at = 0;
  for (std::size_t n = 0; n < most && at < s.size(); ++n) text::next_code_point(s, at);
  return s.substr(0, at);
}

}  // namespace

std::string field_name(std::string_view header) {
  std::string out;
  for (std::size_t i = 0; i < header.size();) {
    const char32_t c = text::next_code_point(header, i);
    if (const char b = base_letter(c)) {
      out.push_back(b);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  if (out.empty()) return "field";
  // The prefix goes on before the cut to `longest_name`, so it counts towards the length: "2024"
  // becomes "f_2024".
  if (out.front() >= '0' && out.front() <= '9') out = "f_" + out;
  // ASCII only: a byte is a character.
  if (out.size() > longest_name) out.resize(longest_name);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::vector<Detected> detect(const Sheet& sheet) {
  std::vector<Detected> out;
  out.reserve(sheet.headers.size());
  std::unordered_set<std::string> given;
  std::vector<Sample> samples;
  // A deque, because adding to its end leaves the earlier strings where they are; the samples hold
  // views of them.
  std::deque<std::string> texts;  // the texts of numbers and booleans
  for (std::size_t i = 0; i < sheet.headers.size(); ++i) {
    const std::string& header = sheet.headers[i];
    samples.clear();
    texts.clear();
    for (const auto& row : sheet.rows) {
      // A row may be shorter than the header; the missing cells count as no sample.
      if (i >= row.size()) continue;
      const Cell& c = row[i];
      if (c.empty()) continue;
      if (const std::string* s = c.string()) {
        if (!detail::trimmed(*s).empty()) samples.push_back({&c, *s});
        continue;
      }
      samples.push_back({&c, texts.emplace_back(c.text())});
    }
    std::string base = field_name(header);
    // propose() writes its own `id` primary key, so a column of that name would clash with it.
    if (base == "id") base = "external_id";
    std::string name = base;
    // The check covers every name already given, numbered ones too: the headers "Total", "Total"
    // and "Total 2" become total, total_2 and total_2_2.
    for (std::size_t n = 2; given.contains(name); ++n) name = numbered(base, n);
    given.insert(name);

    Detected d;
    d.column = header;
    d.name = std::move(name);
    d.definition = json::Value::object();
    d.definition["type"] = "text";
    d.definition["label"] = std::string(first_characters(header, longest_label));
    guess(samples, d.definition, d.sql_type);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::pair<json::Value, std::string>, std::string> propose(std::string_view table,
                                                                 std::string_view label,
                                                                 const Sheet& sheet) {
  if (sheet.headers.size() > most_fields) {
    return err(fmt::format("the sheet has {} columns, and a table holds at most {} fields",
                           sheet.headers.size(), most_fields));
  }
  std::vector<Detected> proposals = detect(sheet);
  json::Value definition = json::Value::object();
  definition["label"] = std::string(label);
  json::Value fields = json::Value::object();
  std::string display;
  std::string lines = "  id TEXT PRIMARY KEY";
  for (Detected& d : proposals) {
    // The first text column without a format becomes the display field. This has to be read before
    // the definition is moved into `fields` below.
    if (display.empty() && d.definition["type"] == "text" && !d.definition.contains("format")) {
      display = d.name;
    }
    lines += fmt::format(",\n  {} {}", sql_identifier(d.name), d.sql_type);
    fields[d.name] = std::move(d.definition);
  }
  definition["fields"] = std::move(fields);
  if (!display.empty()) definition["display"] = display;
  // A STRICT table accepts only SQLite's own short list of column types, so any new `sql_type`
  // must be on that list.
  std::string sql = fmt::format("CREATE TABLE {} (\n{}\n) STRICT;\n", sql_identifier(table), lines);
  return std::pair{std::move(definition), std::move(sql)};
}

}  // namespace velmo_core::sheets
