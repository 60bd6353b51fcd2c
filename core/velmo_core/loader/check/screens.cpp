// The checks of screens' blocks, their actions and the `{{ }}` templates of
// titles and texts. Blocks and actions are read as the JSON the schema let
// through: a key is acted on only when it holds the JSON type expected, and
// a block of a type not named here gets only the rules common to all blocks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo_core/loader/check.hpp"
#include "velmo_core/model/custom.hpp"
#include "velmo_core/model/model.hpp"

namespace velmo_core::loader::check {
namespace {

// Walks the blocks of a screen and the actions they hold, and adds a finding for each reference
// the model does not bear out. `Checker::block` applies the common rules, then branches on the
// type; `children`, `form`, `related_list` and `action` handle the nested parts and call back into
// one another. A `Place` goes down with them and says which table the current record belongs to;
// it is copied and changed where a list or a new record gives another one. Ids of blocks and tabs
// share one table, so they must differ from each other.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The pointer leads into the JSON itself and holds as long as that does. A key with a value of
// another type is treated like a missing one.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

const json::Value* list_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// The keys the checks of blocks and actions read, each with its place in
// `Members`.
constexpr std::string_view member_keys[] = {
    "action",    "aggregate", "allowedHosts", "children", "color",
    "columns",   "content",   "defaults",     "end",      "field",
    "fields",    "filters",   "groupBy",      "heading",  "html",
    "id",        "image",     "input",        "items",    "latitude",
    "longitude", "mode",      "onSelect",     "params",   "primary",
    "record",    "screen",    "script",       "search",   "secondary",
    "series",    "sort",      "source",       "src",      "start",
    "submit",    "table",     "tabs",         "then",     "type",
    "url",       "values",    "via",          "visible",  "x",
    "y"};
// Does double duty: the number of keys, 46, and the mark for a key that is not among them. As no
// real place reaches 46, the two can't be confused.
constexpr std::size_t no_slot = std::size(member_keys);

// A key's place, decided when the program compiles: a name not listed above
// does not compile.
consteval std::size_t slot(std::string_view key) {
  for (std::size_t i = 0; i < no_slot; ++i) {
    if (member_keys[i] == key) return i;
  }
  throw "not a key of blocks or actions";
}

// A key's place and the key, for the loops over a few keys.
consteval std::pair<std::size_t, std::string_view> keyed(std::string_view key) {
  return {slot(key), key};
}

// An open-addressed table of the keys, by their length and end letters.
constexpr std::size_t buckets = 128;
// Needs a key of at least one character, as `front` and `back` of an empty one are undefined;
// `slot_of` tests for that. `id` gives 2 * 31 + 105 * 7 + 100 = 897, and 897 % 128 = 1.
constexpr std::size_t bucket(std::string_view key) {
  return (key.size() * 31 + static_cast<unsigned char>(key.front()) * 7 +
          static_cast<unsigned char>(key.back())) %
         buckets;
}
// Built at compile time, with `no_slot` marking a free bucket. Keys that fall on the same bucket
// move on to the next free one. With more keys, their number must stay below 128, or the probing
// here and in `slot_of` would find no free bucket to stop at; it must also fit in the byte stored.
constexpr auto key_table = [] {
  std::array<std::uint8_t, buckets> table{};
  table.fill(static_cast<std::uint8_t>(no_slot));
  for (std::size_t i = 0; i < no_slot; ++i) {
    std::size_t b = bucket(member_keys[i]);
    while (table[b] != no_slot) b = (b + 1) % buckets;
    table[b] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// Reaching a free bucket means the key is not listed, and the `no_slot` found there is itself the
// answer. The text is still compared, since different keys may share a bucket.
std::size_t slot_of(std::string_view key) {
  if (key.empty()) return no_slot;
  for (std::size_t b = bucket(key);; b = (b + 1) % buckets) {
    const std::size_t at = key_table[b];
    if (at == no_slot || member_keys[at] == key) return at;
  }
}

// A block's or action's members, found in one pass instead of one search
// of the object per key; the first member of a name is kept, as `find`
// gives it.
class Members {
 public:
  // Keeps pointers into `v`, which must outlive this object. For a value that is not an object
  // each place stays null, so callers need no test of their own.
  explicit Members(const json::Value& v) {
    at_.fill(nullptr);
    if (!v.is_object()) return;
    for (const auto& [key, item] : v.get_ref<const json::Value::object_t&>()) {
      // Keys not listed are dropped without a finding.
      const std::size_t at = slot_of(key);
      if (at != no_slot && at_[at] == nullptr) at_[at] = &item;
    }
  }
  // `at` is not checked: it has to come from `slot` or `keyed`, which give places below `no_slot`
  // by construction.
  const json::Value* get(std::size_t at) const { return at_[at]; }
  const std::string* string(std::size_t at) const {
    const json::Value* m = at_[at];
    return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
  }
  const json::Value* list(std::size_t at) const {
    const json::Value* m = at_[at];
    return m != nullptr && m->is_array() ? m : nullptr;
  }

 private:
  std::array<const json::Value*, no_slot> at_;
};

// The scope of a place, made the first time an expression needs it: most
// blocks and actions hold none.
class Lazy {
 public:
  // Holds a reference, so the place must outlive this object and must not change once the scope
  // was made. A changed place, such as the one for a list's records, needs another `Lazy`.
  explicit Lazy(const Place& place) : place_(place) {}
  const Scope& operator*() {
    if (!scope_) scope_ = Checker::scope_of(place_);
    return *scope_;
  }

 private:
  const Place& place_;
  std::optional<Scope> scope_;
};

// The field types each use of `typed_field` accepts. They live as long as the program, so a span
// of them can be passed on freely.
constexpr std::string_view file_type[] = {"file"};
constexpr std::string_view signature_type[] = {"signature"};
constexpr std::string_view number_type[] = {"number"};
constexpr std::string_view date_types[] = {"date", "datetime"};
constexpr std::string_view choice_type[] = {"choice"};

}  // namespace

// The first block with an id keeps it; a later one is reported with the path of the first and is
// not recorded. Paths lie end to end in `id_paths_` and are kept by offset and size, because that
// string may move when it grows.
void Checker::unique_id(const Path& path, std::string_view id) {
  // The size has to be a power of two for the mask below; `grow_ids` keeps it one by doubling.
  if (ids_.empty()) ids_.resize(1024);
  const std::size_t hash = std::hash<std::string_view>{}(id);
  const std::size_t mask = ids_.size() - 1;
  std::size_t i = hash & mask;
  // Ends at a free place, which exists because the table grows once more than half is taken. After
  // the loop `i` is that place, and the new id goes there.
  for (; ids_[i].taken; i = (i + 1) & mask) {
    const Id& known = ids_[i];
    if (known.hash == hash && known.id == id) {
      problem(path, std::string("the id `")
                        .append(id)
                        .append("` is already the block's at ")
                        .append(id_paths_, known.at, known.size));
      return;
    }
  }
  const std::size_t at = id_paths_.size();
  path.append_to(id_paths_);
  ids_[i] = Id{hash, id, at, id_paths_.size() - at, true};
  // Grows after inserting: the 512th id makes exactly 1024 and stays, the 513th makes 1026 and
  // doubles the table to 2048.
  if (++id_count_ * 2 > ids_.size()) grow_ids();
}

// Each id's place follows from the mask, which changes with the size, so the entries are put in
// anew by their kept hash. They are already distinct, so only a free place is looked for.
void Checker::grow_ids() {
  std::vector<Id> old(ids_.size() * 2);
  old.swap(ids_);
  const std::size_t mask = ids_.size() - 1;
  for (const Id& e : old) {
    if (!e.taken) continue;
    std::size_t i = e.hash & mask;
    while (ids_[i].taken) i = (i + 1) & mask;
    ids_[i] = e;
  }
}

// Checks each expression between braces, and leaves the text around them alone. `Deal {{
// record.title }} for {{ user.name }}` gives two expressions. The first `}}` after an opening
// closes it, and a `}}` with no opening before it is plain text.
void Checker::template_(const Path& path, std::string_view text, const Scope& scope) {
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) return;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      problem(path, "a `{{` is not closed by `}}`");
      // Nothing after an unclosed opening can be told apart as text or expression, so the search
      // stops with this one finding.
      return;
    }
    const std::string_view inner = check::trim(text.substr(open + 2, close - open - 2));
    if (inner.empty()) {
      problem(path, "`{{ }}` holds no expression");
    } else {
      expr(path, inner, scope);
    }
    // Moving past the closing braces makes each round start further on, so the loop ends.
    at = close + 2;
  }
}

// The children see the same place as their parent: a section or a tab does not change the current
// record. `this->` is needed because the parameter `block` hides the method of that name.
void Checker::children(const Path& path, const json::Value& block, const Place& place) {
  const json::Value* kids = list_member(block, "children");
  if (kids == nullptr) return;
  const Path kp = Path::raw(path, "children");
  for (std::size_t i = 0; i < kids->size(); ++i) this->block(Path::item(kp, i), (*kids)[i], place);
}

// Three stages: the rules for any block, the rules for a block with a source, then those of its
// type. A block without a type stops after the second.
void Checker::block(const Path& path, const json::Value& block, const Place& place) {
  Lazy scope(place);
  const Members m(block);
  if (const std::string* id = m.string(slot("id"))) unique_id(path, *id);
  if (const std::string* visible = m.string(slot("visible"))) {
    expr(Path::key(path, "visible"), *visible, *scope);
  }

  // The block's source: its table T, its filter and sort.
  std::optional<std::string_view> source_table;
  // `source_table` is set only when the model has the table. Otherwise the filter, the sort and
  // the fields shown are all skipped, since they could not be compared with anything.
  if (const json::Value* source = m.get(slot("source"))) {
    const Path sp = Path::key(path, "source");
    if (const std::string* table = string_member(*source, "table")) {
      if (table_exists(Path::key(sp, "table"), *table)) source_table = *table;
    }
    if (source_table) {
      if (const std::string* filter = string_member(*source, "filter")) {
        // The filter reads each record of the source as `record`, so it gets a copy of the scope.
        // Changing the block's own would let later expressions, such as a tab's `visible`, read a
        // record that is not there.
        Scope s = *scope;
        s.record = true;
        s.record_table = source_table;
        expr(Path::key(sp, "filter"), *filter, s);
      }
      if (const json::Value* sort = list_member(*source, "sort")) {
        const Path sort_path = Path::raw(sp, "sort");
        for (std::size_t i = 0; i < sort->size(); ++i) {
          if (const std::string* f = string_member((*sort)[i], "field")) {
            const Path item = Path::item(sort_path, i);
            field(Path::raw(item, "field"), *source_table, *f);
          }
        }
      }
    }
  }

  // What the block shows of each record, and what selecting one does.
  Place records = place;
  records.record = source_table;
  if (source_table) {
    const std::string_view t = *source_table;
    for (const auto& [at, key] : {keyed("primary"), keyed("heading")}) {
      if (const json::Value* v = m.get(at)) value(Path::key(path, key), *v, t, records);
    }
    for (const auto& [at, key] : {keyed("secondary"), keyed("columns"), keyed("fields")}) {
      if (const json::Value* list = m.list(at)) {
        const Path kp = Path::raw(path, key);
        for (std::size_t i = 0; i < list->size(); ++i) {
          value(Path::item(kp, i), (*list)[i], t, records);
        }
      }
    }
    // These lists name fields of the table directly, so each text is looked up as a field and not
    // read as an expression.
    for (const auto& [at, key] : {keyed("search"), keyed("filters")}) {
      if (const json::Value* list = m.list(at)) {
        const Path kp = Path::raw(path, key);
        for (std::size_t i = 0; i < list->size(); ++i) {
          if ((*list)[i].is_string()) {
            field(Path::item(kp, i), t, (*list)[i].get_ref<const std::string&>());
          }
        }
      }
    }
    // With `records` as its place, an `update` or `delete` here has a current record to act on:
    // the one selected.
    if (const json::Value* on_select = m.get(slot("onSelect"))) {
      action(Path::key(path, "onSelect"), *on_select, records);
    }
  }

  const std::string* type = m.string(slot("type"));
  if (type == nullptr) return;
  const std::string_view k = *type;
  // A function and not a value, so that `screen_record` is asked only by the types that show the
  // screen's record, and others work on a screen without one.
  auto shown_record = [&] { return screen_record(path, k, place.screen_record); };

  if (k == "section") {
    children(path, block, place);
  } else if (k == "tabs") {
    if (const json::Value* tabs = m.list(slot("tabs"))) {
      const Path tabs_path = Path::raw(path, "tabs");
      for (std::size_t i = 0; i < tabs->size(); ++i) {
        const json::Value& tab = (*tabs)[i];
        const Path tp = Path::item(tabs_path, i);
        // A tab is not a block and does not pass through `block`, so its id and its `visible` are
        // checked here. Its id goes into the same table as those of blocks.
        if (const std::string* id = string_member(tab, "id")) unique_id(tp, *id);
        if (const std::string* visible = string_member(tab, "visible")) {
          expr(Path::key(tp, "visible"), *visible, *scope);
        }
        children(tp, tab, place);
      }
    }
  } else if (k == "navigation") {
    if (const json::Value* items = m.list(slot("items"))) {
      const Path items_path = Path::raw(path, "items");
      for (std::size_t i = 0; i < items->size(); ++i) {
        const json::Value& item = (*items)[i];
        const Path ip = Path::item(items_path, i);
        if (const std::string* screen = string_member(item, "screen")) {
          screen_exists(Path::key(ip, "screen"), *screen);
        }
        if (const std::string* visible = string_member(item, "visible")) {
          expr(Path::key(ip, "visible"), *visible, *scope);
        }
      }
    }
  } else if (k == "record") {
    // The fields are those of the screen's record, so the place goes on unchanged, unlike for a
    // block with its own source.
    if (const auto r = shown_record()) {
      if (const json::Value* list = m.list(slot("fields"))) {
        const Path fields = Path::raw(path, "fields");
        for (std::size_t i = 0; i < list->size(); ++i) {
          value(Path::item(fields, i), (*list)[i], *r, place);
        }
      }
    }
  } else if (k == "cards") {
    if (source_table) {
      if (const std::string* image = m.string(slot("image"))) {
        typed_field(Path::key(path, "image"), *source_table, *image, file_type);
      }
    }
  } else if (k == "kanban") {
    if (source_table) {
      if (const std::string* group = m.string(slot("groupBy"))) {
        const Path gp = Path::key(path, "groupBy");
        // `field` gives nothing when there is no such field, and this check then ends. It may also
        // give a null definition, which counts as not being a choice.
        if (const auto f = field(gp, *source_table, *group)) {
          const auto* choice = *f == nullptr ? nullptr : (*f)->type.as<FieldType::Choice>();
          // Each option makes a column and a card stands in one of them, so a choice that takes
          // several options is refused with its own message.
          if (choice != nullptr && choice->multiple) {
            problem(gp,
                    "`" + *group + "` takes several options: a card can't be in several columns");
          } else if (choice == nullptr) {
            problem(gp, "`" + *group + "` must be a choice field");
          }
        }
      }
    }
  } else if (k == "calendar") {
    if (source_table) {
      // Both ends take a date with or without a time, and each is checked alone: nothing here asks
      // that the two be of the same type.
      for (const auto& [at, key] : {keyed("start"), keyed("end")}) {
        if (const std::string* f = m.string(at)) {
          typed_field(Path::key(path, key), *source_table, *f, date_types);
        }
      }
      if (const std::string* f = m.string(slot("color"))) {
        typed_field(Path::key(path, "color"), *source_table, *f, choice_type);
      }
    }
  } else if (k == "map") {
    if (source_table) {
      for (const auto& [at, key] : {keyed("latitude"), keyed("longitude")}) {
        if (const std::string* f = m.string(at)) {
          typed_field(Path::key(path, key), *source_table, *f, number_type);
        }
      }
    }
  } else if (k == "chart") {
    if (source_table) {
      for (const auto& [at, key] : {keyed("x"), keyed("series")}) {
        if (const std::string* f = m.string(at)) {
          field(Path::key(path, key), *source_table, *f);
        }
      }
      // Without `y`, or without its `aggregate`, the chart counts records. A `y` that gives only a
      // `field` is then reported, because `count` takes none.
      const json::Value* y = m.get(slot("y"));
      const std::string* function = y ? string_member(*y, "aggregate") : nullptr;
      const std::string* f = y ? string_member(*y, "field") : nullptr;
      aggregate(Path::key(path, "y"), *source_table, function ? *function : "count",
                f ? std::optional<std::string_view>(*f) : std::nullopt);
    }
  } else if (k == "indicator") {
    if (source_table) {
      // Read as in a chart, except that the function and the field lie on the block itself, so the
      // finding's path is the block's.
      const std::string* function = m.string(slot("aggregate"));
      const std::string* f = m.string(slot("field"));
      aggregate(path, *source_table, function ? *function : "count",
                f ? std::optional<std::string_view>(*f) : std::nullopt);
    }
    // Its selection opens the whole figure, not one record: this pass sees
    // the block's own place.
    if (const json::Value* on_select = m.get(slot("onSelect"))) {
      action(Path::key(path, "onSelect"), *on_select, place);
    }
  } else if (k == "form") {
    form(path, block, place);
  } else if (k == "field" || k == "file" || k == "signature") {
    // The field belongs to the screen's record. A `field` block takes any type, while `file` and
    // `signature` each take only their own.
    if (const auto r = shown_record()) {
      if (const std::string* f = m.string(slot("field"))) {
        const Path fp = Path::key(path, "field");
        if (k == "field") {
          field(fp, *r, *f);
        } else {
          typed_field(fp, *r, *f, k == "file" ? std::span(file_type) : std::span(signature_type));
        }
      }
    }
  } else if (k == "relatedList") {
    related_list(path, block, place);
  } else if (k == "button") {
    if (const json::Value* a = m.get(slot("action"))) action(Path::key(path, "action"), *a, place);
  } else if (k == "text") {
    if (const std::string* content = m.string(slot("content"))) {
      template_(Path::key(path, "content"), *content, *scope);
    }
  } else if (k == "image") {
    const std::string* src = m.string(slot("src"));
    const std::string* f = m.string(slot("field"));
    // Exactly one of the two is wanted. A `src` alone gets no further check here; a `field` must
    // be a file of the screen's record.
    if (src && f) {
      problem(path, "an image has `src` or `field`, not both");
    } else if (!src && !f) {
      problem(path, "an image needs `src` or `field`");
    } else if (f) {
      if (const auto r = shown_record()) typed_field(Path::key(path, "field"), *r, *f, file_type);
    }
  } else if (k == "custom") {
    const std::string* html = m.string(slot("html"));
    // Entries that are not texts are left out, and a block without `html` is checked as an empty
    // text. Each message that comes back becomes a finding of its own on `html`.
    std::vector<std::string> hosts;
    if (const json::Value* allowed = m.list(slot("allowedHosts"))) {
      for (const json::Value& h : *allowed) {
        if (h.is_string()) hosts.push_back(h.get<std::string>());
      }
    }
    const Path hp = Path::key(path, "html");
    for (std::string& message :
         model::custom::check_scripts(html ? *html : std::string_view(), hosts)) {
      problem(hp, std::move(message));
    }
  }
}

// First settles whose fields the form shows: those of `table` for `mode: create`, otherwise those
// of the screen's record. Where that can't be told the form ends with the finding, as its fields
// have nothing to be compared with. Any other mode, or none, counts as an edit.
void Checker::form(const Path& path, const json::Value& block, const Place& place) {
  const std::string* mode = string_member(block, "mode");
  const bool creates = mode != nullptr && *mode == "create";
  const std::string* table = string_member(block, "table");
  std::optional<std::string_view> f;
  if (table && creates) {
    if (!table_exists(Path::key(path, "table"), *table)) return;
    f = *table;
  } else if (table) {
    problem(Path::key(path, "table"),
            "`table` is for `mode: create`: an edit form changes the screen's record");
    return;
  } else if (creates) {
    problem(path, "a form that creates records needs `table`");
    return;
  } else {
    f = screen_record(path, "form", place.screen_record);
    if (!f) return;
  }
  Lazy scope(place);
  if (const json::Value* fields = list_member(block, "fields")) {
    const Path fields_path = Path::raw(path, "fields");
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const json::Value& item = (*fields)[i];
      const Path fp = Path::item(fields_path, i);
      if (const std::string* name = string_member(item, "field")) {
        field(Path::key(fp, "field"), *f, *name);
      }
      if (const std::string* visible = string_member(item, "visible")) {
        expr(Path::key(fp, "visible"), *visible, *scope);
      }
    }
  }
  if (const json::Value* defaults = member(block, "defaults"); defaults && defaults->is_object()) {
    // The keys are fields of the form's table, while the values are read at the form's own place:
    // the record being made does not exist yet.
    field_values(Path::key(path, "defaults"), *defaults, *f, place);
  }
  if (const json::Value* submit = member(block, "submit")) {
    if (const json::Value* then = member(*submit, "then")) {
      // What follows the submit has the record just written as its current one. After creating a
      // `deals` record, `then` can update it or open its screen.
      Place written = place;
      written.record = f;
      const Path sp = Path::raw(path, "submit");
      action(Path::raw(sp, "then"), *then, written);
    }
  }
}

void Checker::related_list(const Path& path, const json::Value& block, const Place& place) {
  // Empty when the screen shows no record. The check goes on even so, and only the comparison of
  // the relation's target below is left out.
  const std::optional<std::string_view> r = screen_record(path, "relatedList", place.screen_record);
  const std::string* table = string_member(block, "table");
  if (table == nullptr) return;
  if (!table_exists(Path::key(path, "table"), *table)) return;
  const std::string_view l = *table;
  if (const std::string* via = string_member(block, "via")) {
    const Path vp = Path::key(path, "via");
    if (const auto f = field(vp, l, *via)) {
      const auto* relation = *f == nullptr ? nullptr : (*f)->type.as<FieldType::Relation>();
      if (relation == nullptr) {
        problem(vp, "`" + *via + std::string("` must be a relation field of `").append(l) + "`");
      } else if (r && relation->table != *r) {
        problem(vp, "`" + *via + "` links to `" + relation->table +
                        std::string("`, not to the screen's record, a `").append(*r) + "`");
      }
    }
  }
  // Columns and `onSelect` are about a record of the listed table, not about the screen's, which
  // the copy still carries in `screen_record`.
  Place records = place;
  records.record = l;
  if (const json::Value* columns = list_member(block, "columns")) {
    const Path cp = Path::raw(path, "columns");
    for (std::size_t i = 0; i < columns->size(); ++i) {
      value(Path::item(cp, i), (*columns)[i], l, records);
    }
  }
  if (const json::Value* sort = list_member(block, "sort")) {
    const Path sort_path = Path::raw(path, "sort");
    for (std::size_t i = 0; i < sort->size(); ++i) {
      if (const std::string* f = string_member((*sort)[i], "field")) {
        const Path item = Path::item(sort_path, i);
        field(Path::raw(item, "field"), l, *f);
      }
    }
  }
  if (const json::Value* on_select = member(block, "onSelect")) {
    action(Path::key(path, "onSelect"), *on_select, records);
  }
}

// Reads one action, then whatever follows it in `then` by calling itself, with the place the
// action leaves behind. The texts of actions are CEL as they stand, without the leading `=` a flow
// asks for. An action of a type not named here gives no finding.
void Checker::action(const Path& path, const json::Value& action, const Place& place) {
  const Members m(action);
  const std::string* type = m.string(slot("type"));
  if (type == nullptr) return;
  const std::string_view k = *type;
  Lazy scope(place);

  if (k == "navigate") {
    const std::string* screen = m.string(slot("screen"));
    if (screen == nullptr || !screen_exists(Path::key(path, "screen"), *screen)) return;
    // May be dereferenced because `screen_exists` has just been true for this name.
    const Screen& target = *model_.screens.find(*screen);
    const std::string* record = m.string(slot("record"));
    // The two sides have to agree: a screen with a record needs `record`, a screen without one
    // must not get it. When neither has one there is nothing to check.
    if (record && !target.record) {
      problem(Path::key(path, "record"), "the screen `" + *screen + "` shows no record");
    } else if (record) {
      expr(Path::key(path, "record"), *record, *scope);
    } else if (target.record) {
      problem(path, "the screen `" + *screen + "` shows a `" + target.record->table +
                        "`: give `record`, the id of the one to show");
    }
    if (const json::Value* params = m.get(slot("params")); params && params->is_object()) {
      const Path params_path = Path::raw(path, "params");
      for (const auto& [name, v] : params->items()) {
        const Path pp = Path::raw(params_path, name);
        if (std::find(target.params.begin(), target.params.end(), name) == target.params.end()) {
          problem(pp, "the screen `" + *screen + "` has no parameter `" + name + "`");
        }
        // An unknown parameter still has its expression checked, so both mistakes show at once.
        // Values that are not texts are constants and are left alone.
        if (v.is_string()) expr(pp, v.get_ref<const std::string&>(), *scope);
      }
    }
  } else if (k == "create") {
    const std::string* table = m.string(slot("table"));
    if (table == nullptr || !table_exists(Path::key(path, "table"), *table)) return;
    if (const json::Value* values = m.get(slot("values")); values && values->is_object()) {
      // The values are read at the place around the action; the new record becomes the current one
      // only for `then`.
      field_values(Path::key(path, "values"), *values, *table, place);
    }
    if (const json::Value* then = m.get(slot("then"))) {
      Place created = place;
      created.record = *table;
      this->action(Path::key(path, "then"), *then, created);
    }
  } else if (k == "update" || k == "delete") {
    // Both act on the current record and name no table themselves, so without one there is nothing
    // to compare the values with and `then` is not looked into either.
    if (!place.record) {
      problem(path,
              "there is no current record to change here: use it on a list's records, or on a "
              "screen with `record`");
      return;
    }
    if (const json::Value* values = m.get(slot("values")); values && values->is_object()) {
      // The current record serves twice: its table gives the fields, and the expressions may read
      // it.
      field_values(Path::key(path, "values"), *values, *place.record, place);
    }
    if (const json::Value* then = m.get(slot("then"))) {
      this->action(Path::key(path, "then"), *then, place);
    }
  } else if (k == "runScript") {
    if (const std::string* script = m.string(slot("script"))) {
      const Path sp = Path::key(path, "script");
      // The script must exist and have a button trigger, the only one an action on a screen can
      // set off. `input` and `then` are checked whatever the outcome, as they don't depend on the
      // script.
      const Script* s = model_.scripts.find(*script);
      if (s == nullptr) {
        problem(sp, "no script `" + *script + "` in scripts");
      } else if (s->trigger.as<Trigger::Button>() == nullptr) {
        problem(sp, "the script `" + *script +
                        "` is not run by buttons: give it `\"trigger\": {\"type\": \"button\"}`");
      }
    }
    if (const json::Value* input = m.get(slot("input")); input && input->is_object()) {
      const Path input_path = Path::raw(path, "input");
      for (const auto& [name, v] : input->items()) {
        if (v.is_string()) {
          expr(Path::raw(input_path, name), v.get_ref<const std::string&>(), *scope);
        }
      }
    }
    if (const json::Value* then = m.get(slot("then"))) {
      // Running a script does not change the current record here, so what follows sees the same
      // place.
      this->action(Path::key(path, "then"), *then, place);
    }
  } else if (k == "openUrl") {
    if (const std::string* url = m.string(slot("url"))) {
      // The address is an expression, so a fixed one has to be written as a CEL string with its
      // own quotes.
      expr(Path::key(path, "url"), *url, *scope);
    }
  }
}

}  // namespace velmo_core::loader::check
