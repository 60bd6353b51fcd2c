/*
 * Walks a parsed model once and collects its semantic problems, each with the JSON Pointer of the
 * place it concerns. `check` makes a temporary Checker and uses it up through `run`, which hands
 * Path chains down to the shared helpers; those resolve names and CEL texts and append what they
 * find to `problems_`. Tables, fields and compiled expressions are looked up in flat hash indexes
 * that are built on first use and kept for the rest of the walk. The indexes and caches point into
 * the model, so the model must stay alive and unchanged as long as its Checker.
 */
#include "velmo_core/loader/check.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/permissions/checks.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::loader::check {
namespace {

// The names a flow's run gives itself; nothing the app names may take them.
constexpr std::string_view run_variables[] = {"input", "record", "old",  "request",
                                              "event", "now",    "user", "error"};

// Gives the names in the map's own order, as in "a, b, c". An empty map gives an empty string, so
// a message that lists the choices then ends without any.
template <class T>
std::string joined(const Map<T>& map) {
  std::string out;
  for (const auto& [name, item] : map) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The field's type name as messages and the allowed lists write it.
std::string_view type_name(const Field* f) {
  // A null pointer is how `Checker::field` answers for `id`, so a caller admits the id column by
  // putting "id" in its allowed list.
  return f == nullptr ? std::string_view("id") : f->type.name();
}

}  // namespace

std::vector<Problem> check(const Model& model) {
  // `run` can be called only on an rvalue because it moves the problems out and leaves the Checker
  // spent.
  return Checker(model).run();
}

namespace {

// One name as a pointer token; names with nothing to escape, nearly all of
// them, go in whole.
void append_token(std::string& out, std::string_view key) {
  if (std::any_of(key.begin(), key.end(), [](char c) { return c == '~' || c == '/'; })) {
    json::append_pointer_token(out, key);
  } else {
    out += key;
  }
}

}  // namespace

std::string pointer(std::string_view base, std::string_view key) {
  std::string out;
  // Exact when nothing is escaped. Each "~" or "/" in the key takes one character more, and the
  // string then grows on its own.
  out.reserve(base.size() + 1 + key.size());
  out += base;
  out += '/';
  append_token(out, key);
  return out;
}

namespace {

// Decimal digits of `n`, starting from 1 so that 0 counts as one digit, just as `append_to` writes
// it. 345 goes to 34 and then 3, which gives 3.
std::size_t digits(std::size_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

// A key's length as a token: "~" and "/" take two characters.
std::size_t token_size(std::string_view key) {
  // Has to agree with the escaping in `Path::append_to`: "a/b" measures 4 because it is written as
  // "a~1b".
  std::size_t size = key.size();
  for (char c : key) size += (c == '~' || c == '/') ? 1 : 0;
  return size;
}

}  // namespace

std::string Path::text() const {
  std::string out;
  append_to(out);
  return out;
}

// Measured first, then written from its end back to its start in one pass
// up the chain: thousands of ids keep the pointer of their first carrier,
// and one append per piece, recursing from the top down, cost several
// times the writing itself.
void Path::append_to(std::string& out) const {
  // The sum must equal exactly what the second loop writes, since that loop has no bounds check of
  // its own. For the base "/data/tables", the key "a/b" and the index 12 it is (1 + 2) + (1 + 4) +
  // 12 = 20, the length of "/data/tables/a~1b/12". A new Kind needs a case in both loops.
  std::size_t size = 0;
  for (const Path* p = this; p != nullptr; p = p->up_) {
    switch (p->kind_) {
      case Kind::key:
        size += token_size(p->text_);
        break;
      case Kind::index:
        size += digits(p->index_);
        break;
      case Kind::whole:
      case Kind::raw:
        size += p->text_.size();
        break;
    }
    // One place for the "/" before this piece. The root of the chain gets none, as its text brings
    // its own.
    if (p->up_ != nullptr) ++size;
  }
  // Text already in `out` is kept and the pointer goes after it. `end` is taken only after the
  // resize, which may move the buffer.
  const std::size_t start = out.size();
  out.resize(start + size);
  char* end = out.data() + start + size;
  for (const Path* p = this; p != nullptr; p = p->up_) {
    switch (p->kind_) {
      case Kind::key:
        // Characters go in from last to first, so an escape's digit is stored before its tilde and
        // the pair still reads "~0" or "~1".
        for (auto c = p->text_.rbegin(); c != p->text_.rend(); ++c) {
          if (*c == '~' || *c == '/') {
            *--end = *c == '~' ? '0' : '1';
            *--end = '~';
          } else {
            *--end = *c;
          }
        }
        break;
      case Kind::index: {
        std::size_t n = p->index_;
        // Digits come out lowest first, which suits writing backwards. The test stands at the end
        // so that index 0 still writes one digit.
        do {
          *--end = static_cast<char>('0' + n % 10);
          n /= 10;
        } while (n != 0);
        break;
      }
      case Kind::whole:
      case Kind::raw:
        end -= p->text_.size();
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!p->text_.empty()) std::memcpy(end, p->text_.data(), p->text_.size());
        break;
    }
    if (p->up_ != nullptr) *--end = '/';
  }
}

std::string_view trim(std::string_view s) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t start = 0, end = s.size();
  while (start < end && space(s[start])) ++start;
  while (end > start && space(s[end - 1])) --end;
  // Nothing but ASCII white space, or no text at all. The empty result still points into `s` and
  // isn't a null view.
  if (start == end) return s.substr(start, 0);
  // An ASCII character is a whole character even in broken UTF-8: with one
  // at each end, no other white space can lie outside them.
  if (static_cast<unsigned char>(s[start]) < 0x80 &&
      static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return s.substr(start, end - start);
  }
  // A byte of 0x80 or more at either end may belong to a Unicode space, such as U+00A0 stored as
  // C2 A0, so the full trim decides.
  return text::trim(s);
}

// Builds the scope afresh from the place. The screen's parameter list is set even when it has no
// names, unlike in the navigation's scope in `run`, where it is left unset.
Scope Checker::scope_of(const Place& place) {
  Scope s;
  s.record = place.record.has_value();
  s.record_table = place.record;
  s.screen.emplace(place.screen.begin(), place.screen.end());
  s.screen_record = place.screen_record;
  s.user = true;
  s.now = true;
  return s;
}

void Checker::problem(const Path& path, std::string message) {
  // The chain is written out here because its links may be gone as soon as the caller returns; the
  // Problem has to own its text.
  problems_.emplace_back(path.text(), std::move(message));
}

bool Checker::not_reserved(const Path& path, std::string_view name) {
  // An exact comparison, so case matters: `Input` may be used while `input` may not.
  if (std::find(std::begin(run_variables), std::end(run_variables), name) ==
      std::end(run_variables)) {
    return true;
  }
  problem(path, std::string("`").append(name).append(
                    "` is one of the run's variables: choose another name"));
  return false;
}

namespace {

// A text's hash, a word at a time: the names of fields are a few letters
// and CEL texts a few words, which the library's hash, made for any length,
// spends more on than the look-up itself.
std::uint64_t text_hash(std::string_view s) {
  constexpr std::uint64_t mix = 0xff51afd7ed558ccdULL;
  // The length is mixed in from the start because the last word is padded with zeros: without it,
  // "a" and "a" followed by a zero byte would hash alike.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // Copied rather than read through a cast pointer, since the text may start at any address. The
    // word depends on the machine's byte order, so a hash has meaning only within the running
    // process.
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * mix;
    h ^= h >> 32;
  }
  std::uint64_t w = 0;
  // The zero to seven bytes left over: a text of 11 characters gives one full word above and a
  // tail of 3 here.
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * mix;
  h ^= h >> 29;
  return h;
}

std::uint32_t name_hash(std::string_view s) {
  // Keeps the low 32 bits. Two names may share a hash, which is why the look-ups go on to compare
  // size and text.
  return static_cast<std::uint32_t>(text_hash(s));
}

}  // namespace

const Table* Checker::table_of(std::string_view name, std::size_t* position) {
  // A hit needs a table found before. A failed look-up returns before the `last_` members change,
  // so they go on describing the last table that was found, all three together.
  if (!last_found_ || last_table_ != name) {
    const auto& entries = model_.data.tables.entries();
    // Built at the first look-up, with at least 2n + 2 places rounded up to a power of two: 5
    // tables need 12 and get 16. The power of two lets `room - 1` serve as a mask, and the free
    // places make every probe end.
    if (table_slots_.empty()) {
      std::size_t room = 4;
      while (room < 2 * entries.size() + 2) room *= 2;
      table_slots_.resize(room);
      for (std::size_t p = 0; p < entries.size(); ++p) {
        const std::string& tname = entries[p].first;
        const std::uint32_t hash = name_hash(tname);
        std::size_t i = hash & (room - 1);
        while (table_slots_[i].position != 0) i = (i + 1) & (room - 1);
        // Names are kept as offsets, not pointers, because `field_names_` moves as it grows. The
        // offset is its size before the append below, so these two steps can't change places.
        table_slots_[i] = TableSlot{hash, static_cast<std::uint32_t>(tname.size()),
                                    static_cast<std::uint32_t>(field_names_.size()),
                                    static_cast<std::uint32_t>(p + 1)};
        field_names_ += tname;
      }
    }
    const std::uint32_t hash = name_hash(name);
    const std::size_t mask = table_slots_.size() - 1;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      const TableSlot& slot = table_slots_[i];
      // A free place ends the probe: had the name been indexed, it would have been met by now.
      // This holds because entries are only added, never removed.
      if (slot.position == 0) return nullptr;
      if (slot.hash == hash && slot.size == name.size() &&
          std::string_view(field_names_).substr(slot.at, slot.size) == name) {
        break;
      }
    }
    last_position_ = table_slots_[i].position - 1;
    // The view is taken from the model's entry, not from `name`, whose text may not last until the
    // next call.
    last_table_ = entries[last_position_].first;
    last_found_ = &entries[last_position_].second;
  }
  if (position) *position = last_position_;
  return last_found_;
}

// `position` must be the place of `table` in `data.tables`, as `table_of` gives it: it picks the
// index, while `table` only supplies the fields to fill it. `id` isn't a listed field, so callers
// deal with it first.
const Field* Checker::field_of(std::size_t position, const Table& table, std::string_view name) {
  if (field_indexes_.empty()) field_indexes_.resize(model_.data.tables.size());
  FieldIndex& index = field_indexes_[position];
  // A built index has at least 4 places, so its mask is 3 or more and can't be taken for an
  // unbuilt one, even for a table without fields. Three fields need 8 places and get a mask of 7.
  if (index.mask == 0) {
    std::size_t room = 4;
    while (room < 2 * table.fields.size() + 2) room *= 2;
    // Read before the resize, so this table's places begin right after those of the tables indexed
    // earlier. The start is an index and stays good when the vector moves.
    index.start = static_cast<std::uint32_t>(field_slots_.size());
    index.mask = static_cast<std::uint32_t>(room - 1);
    field_slots_.resize(field_slots_.size() + room);
    for (const auto& [fname, f] : table.fields) {
      const std::uint32_t hash = name_hash(fname);
      std::uint32_t i = hash & index.mask;
      while (field_slots_[index.start + i].field != nullptr) i = (i + 1) & index.mask;
      field_slots_[index.start + i] =
          FieldSlot{hash, static_cast<std::uint32_t>(fname.size()),
                    static_cast<std::uint32_t>(field_names_.size()), &f};
      field_names_ += fname;
    }
  }
  const std::uint32_t hash = name_hash(name);
  // Taken only after the build above, which may have moved the vector.
  const FieldSlot* slots = field_slots_.data() + index.start;
  for (std::uint32_t i = hash & index.mask;; i = (i + 1) & index.mask) {
    const FieldSlot& slot = slots[i];
    if (slot.field == nullptr) return nullptr;
    if (slot.hash == hash && slot.size == name.size() &&
        std::string_view(field_names_).substr(slot.at, slot.size) == name) {
      return slot.field;
    }
  }
}

// What Data::field answers, from the checker's indexes.
class Checker::Tables final : public expr::Tables {
 public:
  explicit Tables(Checker& checker) : checker_(checker) {}
  // Has three answers: no value for an unknown table or field, a value holding no table for `id`
  // and for plain fields, and a value holding the target table's name for a relation.
  std::optional<std::optional<std::string>> field(std::string_view table,
                                                  std::string_view field) const override {
    std::size_t position = 0;
    const Table* t = checker_.table_of(table, &position);
    if (t == nullptr) return std::nullopt;
    if (field == "id") return std::optional<std::string>();
    const Field* f = checker_.field_of(position, *t, field);
    if (f == nullptr) return std::nullopt;
    if (const auto* relation = f->type.as<FieldType::Relation>()) return relation->table;
    return std::optional<std::string>();
  }

 private:
  Checker& checker_;
};

std::optional<std::size_t> Checker::table_exists(const Path& path, std::string_view table) {
  std::size_t i = 0;
  if (table_of(table, &i)) return i;
  problem(path, std::string("no table `").append(table) + "` in data.tables: the tables are " +
                    joined(model_.data.tables));
  return std::nullopt;
}

bool Checker::screen_exists(const Path& path, std::string_view screen) {
  if (model_.screens.contains(screen)) return true;
  problem(path, std::string("no screen `").append(screen) + "`: the screens are " +
                    joined(model_.screens));
  return false;
}

std::optional<std::string_view> Checker::screen_record(const Path& path, std::string_view kind,
                                                       std::optional<std::string_view> table) {
  if (table) return table;
  problem(path, std::string("a `").append(kind) +
                    "` block shows the screen's record: give the screen `record`");
  return std::nullopt;
}

std::optional<const Field*> Checker::field(const Path& path, std::string_view table,
                                           std::string_view field) {
  // An engaged optional holding nullptr, so callers test the optional first and the pointer
  // second. The table isn't looked up in this case.
  if (field == "id") return nullptr;
  std::size_t position = 0;
  if (const Table* t = table_of(table, &position)) {
    if (const Field* f = field_of(position, *t, field)) return f;
  }
  problem(path, std::string("the table `").append(table) +
                    std::string("` has no field `").append(field) + "`");
  return std::nullopt;
}

void Checker::typed_field(const Path& path, std::string_view table, std::string_view field,
                          std::span<const std::string_view> allowed) {
  const std::optional<const Field*> found = this->field(path, table, field);
  // `field` has already recorded the problem, and without a field there is no type to compare.
  if (!found) return;
  const std::string_view type = type_name(*found);
  if (std::find(allowed.begin(), allowed.end(), type) != allowed.end()) return;
  std::string names;
  for (std::string_view a : allowed) {
    if (!names.empty()) names += " or ";
    names += a;
  }
  problem(path, std::string("`").append(field) + std::string("` is a ").append(type) +
                    " field: here, it must be " + names);
}

void Checker::field_values(const Path& path, const json::Value& values, std::string_view table,
                           const Place& place) {
  if (!values.is_object()) return;
  const Scope scope = scope_of(place);
  for (const auto& [name, v] : values.items()) {
    const Path p = Path::key(path, name);
    field(p, table, name);
    // Only strings are CEL here; for other JSON values just the field name is checked. A name that
    // is unknown doesn't keep its expression from being checked too.
    if (v.is_string()) expr(p, v.get_ref<const std::string&>(), scope);
  }
}

void Checker::value(const Path& path, const json::Value& value, std::string_view table,
                    const Place& place) {
  if (!value.is_object()) return;
  if (auto it = value.find("field"); it != value.end() && it->is_string()) {
    field(Path::key(path, "field"), table, it->get_ref<const std::string&>());
  }
  if (auto it = value.find("value"); it != value.end() && it->is_string()) {
    // The expression sees a record of the table being shown, not the place's current one. If that
    // table doesn't exist the scope offers no record, so the check isn't run against a missing
    // table.
    Scope scope = scope_of(place);
    scope.record = table_of(table) != nullptr;
    scope.record_table = scope.record ? std::optional<std::string_view>(table) : std::nullopt;
    expr(Path::key(path, "value"), it->get_ref<const std::string&>(), scope);
  }
}

// The reference stays valid through later calls: a deque doesn't move its elements when one is
// added at the end, and growing the index moves only the slots.
const Checker::Compiled& Checker::compile(std::string_view source) {
  if (source_slots_.empty()) source_slots_.resize(256);
  const std::uint64_t hash = text_hash(source);
  std::size_t mask = source_slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; source_slots_[i].source != nullptr; i = (i + 1) & mask) {
    const SourceSlot& slot = source_slots_[i];
    if (slot.hash == hash && slot.source->text == source) return slot.source->compiled;
  }
  Source& added =
      sources_.emplace_back(Source{std::string(source), Compiled{expr::Expr::parse(source), {}}});
  // Taken from the stored expression, not from a temporary. A text that fails to parse is cached
  // as well, with no reads, so `parsed` has to be tested before an empty list is taken to mean
  // that nothing is read.
  if (added.compiled.parsed.ok()) added.compiled.reads = flow::reads(*added.compiled.parsed);
  source_slots_[i] = SourceSlot{hash, &added};
  // Grows after the insertion to keep at least half the places free: with 256 places, the 129th
  // text makes 258 and doubles them to 512.
  if (sources_.size() * 2 > source_slots_.size()) {
    std::vector<SourceSlot> old(source_slots_.size() * 2);
    old.swap(source_slots_);
    mask = source_slots_.size() - 1;
    // The kept hashes place the slots again without touching the texts. No comparison is needed,
    // as the entries are already distinct.
    for (const SourceSlot& slot : old) {
      if (slot.source == nullptr) continue;
      std::size_t j = slot.hash & mask;
      while (source_slots_[j].source != nullptr) j = (j + 1) & mask;
      source_slots_[j] = slot;
    }
  }
  return added.compiled;
}

void Checker::report(const Path& path, std::string_view source, const Compiled& compiled,
                     const Scope& scope) {
  const Result<expr::Expr, expr::ExprError>& parsed = compiled.parsed;
  if (!parsed.ok()) {
    // A text that doesn't parse gives this one problem, as there is no expression to check against
    // the scope. One that parses gives a problem for each error the check returns.
    problem(path, std::string("`").append(source) + "` is not valid CEL, " + parsed.error().text());
    return;
  }
  // Borrows this Checker, so the names the CEL check asks for go through, and fill, the same
  // indexes as the rest of the walk.
  const Tables tables(*this);
  for (const expr::ExprError& e : parsed->check(scope, tables)) {
    problem(path, std::string("in `").append(source) + "`, " + e.text());
  }
}

void Checker::expr(const Path& path, std::string_view source, const Scope& scope) {
  report(path, source, compile(source), scope);
}

void Checker::user_role(const Path& path, std::string_view role) {
  const Role* r = model_.roles.find(role);
  if (r == nullptr) {
    problem(path, std::string("no role `").append(role) + "` in roles");
  } else if (r->scripts_only) {
    problem(path, std::string("`").append(role).append("` is a role for scripts only"));
  }
}

namespace {

// The choice field's rules: its default among its options, each option once.
void choice(Checker& c, const Path& fp, const FieldType::Choice& k) {
  const Path dp = Path::key(fp, "default");
  if (k.default_value) {
    const json::Value& d = *k.default_value;
    std::vector<const json::Value*> values;
    // Gives one problem for the whole list and leaves `values` empty, so its items aren't reported
    // one by one as well.
    if (d.is_array() && !k.multiple) {
      c.problem(dp, "a list of values needs `multiple: true`");
    } else if (d.is_array()) {
      for (const json::Value& item : d) values.push_back(&item);
    } else {
      // A single value is taken whether or not the field is `multiple`.
      values.push_back(&d);
    }
    for (const json::Value* v : values) {
      // The type is tested first because `get_ref` to a string needs a string value; anything else
      // counts as not listed.
      const bool listed =
          v->is_string() && std::any_of(k.options.begin(), k.options.end(), [&](const auto& o) {
            return o.value == v->get_ref<const std::string&>();
          });
      if (!listed) c.problem(dp, json::dump(*v) + " is not one of the options' values");
    }
  }
  for (std::size_t i = 0; i < k.options.size(); ++i) {
    // Compares with earlier options only and stops at the first match, so each repeat is reported
    // once: the values a, b, a, a give two problems, for the third and the fourth.
    for (std::size_t j = 0; j < i; ++j) {
      if (k.options[j].value == k.options[i].value) {
        c.problem(Path::key(fp, "options"),
                  "the value `" + k.options[i].value + "` is given twice");
        break;
      }
    }
  }
}

}  // namespace

std::vector<Problem> Checker::run() && {
  const Model& m = model_;

  // The app and its navigation.
  screen_exists("/app/defaultScreen", m.app.default_screen);
  // Navigation stands outside any screen, so its expressions get the user and the time but no
  // record and no screen parameters.
  Scope signed_in;
  signed_in.user = true;
  signed_in.now = true;
  const Path navigation("/app/navigation");
  for (std::size_t i = 0; i < m.app.navigation.size(); ++i) {
    const NavItem& item = m.app.navigation[i];
    const Path base = Path::item(navigation, i);
    screen_exists(Path::key(base, "screen"), item.screen);
    if (item.visible) expr(Path::key(base, "visible"), *item.visible, signed_in);
  }

  // Tables and their fields.
  const Path tables("/data/tables");
  for (const auto& [name, table] : m.data.tables) {
    const Path tp = Path::key(tables, name);
    if (table.display) field(Path::key(tp, "display"), name, *table.display);
    const Path fields = Path::key(tp, "fields");
    for (const auto& [fname, f] : table.fields) {
      const Path fp = Path::key(fields, fname);
      if (const auto* relation = f.type.as<FieldType::Relation>()) {
        table_exists(Path::key(fp, "table"), relation->table);
      } else if (const auto* k = f.type.as<FieldType::Choice>()) {
        choice(*this, fp, *k);
      }
    }
  }

  // Roles and their table rules.
  const Path roles("/roles");
  for (const auto& [rname, role] : m.roles) {
    const Path rp = Path::key(roles, rname);
    if (role.admin && role.scripts_only) problem(rp, "a role for scripts can't administer the app");
    const Path rules = Path::key(rp, "tables");
    for (const auto& [key, rule] : role.tables) {
      const Path tp = Path::key(rules, key);
      // Handled before the look-up, which would report `*` as a missing table. It stands for no
      // single table, so there are no fields to check a filter or a restriction against.
      if (key == "*") {
        if (rule.filter || !rule.fields.hidden.empty() || !rule.fields.read_only.empty()) {
          problem(tp, "`*` can't have a filter or field restrictions: give them table by table");
        }
        continue;
      }
      const std::optional<std::size_t> position = table_exists(tp, key);
      if (!position) continue;
      const Table& t = m.data.tables.entries()[*position].second;
      // Pairs each list with its key in the JSON, so one loop serves both and a problem points to
      // a place such as /roles/editor/tables/notes/fields/hidden/0.
      const std::pair<const char*, const std::vector<std::string>*> lists[] = {
          {"hidden", &rule.fields.hidden}, {"readOnly", &rule.fields.read_only}};
      const Path fields = Path::raw(tp, "fields");
      for (const auto& [list, names] : lists) {
        const Path lp = Path::raw(fields, list);
        for (std::size_t i = 0; i < names->size(); ++i) {
          const std::string& n = (*names)[i];
          const Path p = Path::item(lp, i);
          if (n == "id") {
            problem(p, "`id` can't be restricted: every record has it");
          } else if (field_of(*position, t, n) == nullptr) {
            problem(p, "the table `" + key + "` has no field `" + n + "`");
          }
        }
      }
      if (rule.filter) {
        const Path p = Path::key(tp, "filter");
        Scope s;
        s.record = true;
        s.record_table = key;
        s.user = true;
        s.now = true;
        // The count shows whether `expr` found anything. `check_filter` runs only on a filter that
        // passed, so one mistake isn't reported twice.
        const std::size_t before = problems_.size();
        expr(p, *rule.filter, s);
        if (problems_.size() == before) {
          auto sql = permissions::check_filter(m, key, *rule.filter);
          if (!sql.ok()) problem(p, "in `" + *rule.filter + "`, " + sql.error().text());
        }
      }
    }
  }

  // Access.
  if (m.access.signed_in) user_role("/access/signedIn", *m.access.signed_in);
  if (m.access.public_) user_role("/access/public", *m.access.public_);

  // Scripts.
  for (const auto& [name, script] : m.scripts) flow(name, script);

  // Screens. The ids' table gets room for every top-level block at most
  // half full up front, and grows only for blocks nested in others.
  std::size_t blocks = 0;
  for (const auto& [id, screen] : m.screens) blocks += screen.body.size();
  // The smallest power of two, from 1024 up, that holds twice the blocks and two more: 600 blocks
  // need 1202 places and get 2048.
  std::size_t room = 1024;
  while (room < 2 * blocks + 2) room *= 2;
  if (ids_.empty()) ids_.resize(room);
  // An estimate of 24 characters a path. Longer paths only make the string grow, which does no
  // harm as the ids keep offsets into it.
  id_paths_.reserve(24 * blocks);
  const Path screens("/screens");
  for (const auto& [id, screen] : m.screens) {
    const Path sp = Path::key(screens, id);
    const Path rp = Path::raw(sp, "record");
    std::optional<std::string_view> record;
    // `record` is set only when the table exists, so the blocks below aren't checked against a
    // missing one.
    if (screen.record && table_exists(Path::raw(rp, "table"), screen.record->table)) {
      record = screen.record->table;
    }
    // `place.screen` is a span over this vector, which therefore has to outlive the walk of the
    // screen's title and blocks.
    const std::vector<std::string_view> params(screen.params.begin(), screen.params.end());
    Place place;
    place.screen = params;
    place.screen_record = record;
    // At the top of a screen the current record is the screen's own. Blocks receive the place as
    // const, so one block can't change what the next one sees.
    place.record = record;
    template_(Path::key(sp, "title"), screen.title, scope_of(place));
    const Path body = Path::raw(sp, "body");
    for (std::size_t i = 0; i < screen.body.size(); ++i) {
      block(Path::item(body, i), screen.body[i], place);
    }
  }

  // A member isn't moved from implicitly on return; without the explicit move the whole list would
  // be copied.
  return std::move(problems_);
}

}  // namespace velmo_core::loader::check
