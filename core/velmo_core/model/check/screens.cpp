// The checks of screens' blocks, their actions and the `{{ }}` templates of
// titles and texts. Blocks and actions are read as the JSON the schema let
// through: a key is acted on only when it holds the JSON type expected, and
// a block of a type not named here gets only the rules common to all blocks.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/model/check.hpp"
#include "velmo_core/model/custom.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::model::check {
namespace {

// Walks the JSON of a screen's blocks and reports what doesn't fit the model. `block` applies the
// common rules, then branches on `type`; sections and tabs come back to it through `children`,
// while forms, related lists and actions have methods of their own. A `Place` goes down with the
// walk and says which table the current record and the screen's record belong to. Where a list or
// a form brings another current record, a changed copy is passed on, so the blocks beside it keep
// theirs. Expressions are checked by `expr` in a scope made from that place.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Gives null when `v` is no object, the key is absent or its value isn't a text, so callers treat
// a wrong type like a missing key. The pointer leads into the JSON itself and lasts as long as
// that does.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

const json::Value* list_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// Builds the pointer of a list's item: `/a`, `children` and 2 give `/a/children/2`. The key goes
// in as it stands, which suits the fixed names that callers pass.
std::string indexed(std::string_view path, std::string_view key, std::size_t i) {
  return std::string(path) + std::string("/").append(key) + "/" + std::to_string(i);
}

// The scope of a place, made the first time an expression needs it: most
// blocks and actions hold none.
class Lazy {
 public:
  explicit Lazy(const Place& place) : place_(place) {}
  const Scope& operator*() {
    // Built at the first use and kept, so a change to the place after that would not show in the
    // scope.
    if (!scope_) scope_ = Checker::scope_of(place_);
    return *scope_;
  }

 private:
  // A reference, not a copy: the place must outlive this object. The methods here pass the `place`
  // they were given, which lasts for the whole call.
  const Place& place_;
  std::optional<Scope> scope_;
};

// The lists of types that `typed_field` is asked to accept. They stand at namespace level so that
// views of them stay valid for any call.
constexpr std::string_view file_type[] = {"file"};
constexpr std::string_view signature_type[] = {"signature"};
constexpr std::string_view number_type[] = {"number"};
constexpr std::string_view date_types[] = {"date", "datetime"};
constexpr std::string_view choice_type[] = {"choice"};

}  // namespace

// Blocks and tabs share `ids_`, so a tab can't take the id of a block. The first place stays in
// the map, and every later duplicate is reported against that one.
void Checker::unique_id(std::string_view path, std::string_view id) {
  if (auto it = ids_.find(id); it != ids_.end()) {
    problem(std::string(path),
            std::string("the id `").append(id) + "` is already the block's at " + it->second);
    return;
  }
  ids_.emplace(id, std::string(path));
}

// Checks each expression between `{{` and `}}` and passes over the text around them. In `Hi {{
// user.name }}!` the opening is at 3 and the closing at 16, so 11 characters from position 5 are
// taken and trimmed to `user.name`, and the search goes on at 18. A `}}` with no opening before it
// is plain text.
void Checker::template_(std::string_view path, std::string_view text, const Scope& scope) {
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) return;
    // Starts after the two opening braces, so the length computed below can't fall under zero:
    // `{{}}` gives 0 and is reported as empty.
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      problem(std::string(path), "a `{{` is not closed by `}}`");
      // Nothing after an unclosed `{{` can be told apart as text or expression, so the check ends
      // here. The expressions before it have been checked already.
      return;
    }
    const std::string_view inner = text::trim(text.substr(open + 2, close - open - 2));
    if (inner.empty()) {
      problem(std::string(path), "`{{ }}` holds no expression");
    } else {
      expr(path, inner, scope);
    }
    at = close + 2;
  }
}

// The nested blocks get the parent's place unchanged, so a block in a section sees the same
// current record as the section does.
void Checker::children(const std::string& path, const json::Value& block, const Place& place) {
  const json::Value* kids = list_member(block, "children");
  if (kids == nullptr) return;
  for (std::size_t i = 0; i < kids->size(); ++i) {
    // `this->` is needed because the parameter `block` hides the method of that name.
    this->block(indexed(path, "children", i), (*kids)[i], place);
  }
}

// The id, `visible`, the source and what is shown of its records come before the type is read, so
// a block of an unknown type gets these checks too. The branches on the type then add their own.
void Checker::block(const std::string& path, const json::Value& block, const Place& place) {
  Lazy scope(place);
  if (const std::string* id = string_member(block, "id")) unique_id(path, *id);
  if (const std::string* visible = string_member(block, "visible")) {
    expr(pointer(path, "visible"), *visible, *scope);
  }

  // The block's source: its table T, its filter and sort.
  std::optional<std::string_view> source_table;
  // `source_table` is set only if the model has the table. The filter, the sort, the fields shown
  // and several branches below depend on it, so after a wrong table name they are skipped.
  if (const json::Value* source = member(block, "source")) {
    const std::string sp = pointer(path, "source");
    if (const std::string* table = string_member(*source, "table")) {
      if (table_exists(pointer(sp, "table"), *table)) source_table = *table;
    }
    if (source_table) {
      if (const std::string* filter = string_member(*source, "filter")) {
        // The filter's `record` is a row of the source, not the screen's record. The scope is
        // copied because the one in `scope` is used again further down, for a tab's `visible` or
        // the content of a text.
        Scope s = *scope;
        s.record = true;
        s.record_table = source_table;
        expr(pointer(sp, "filter"), *filter, s);
      }
      if (const json::Value* sort = list_member(*source, "sort")) {
        for (std::size_t i = 0; i < sort->size(); ++i) {
          if (const std::string* f = string_member((*sort)[i], "field")) {
            field(sp + "/sort/" + std::to_string(i) + "/field", *source_table, *f);
          }
        }
      }
    }
  }

  // What the block shows of each record, and what selecting one does.
  Place records = place;
  // Rows of the source become the current record for `value` and `onSelect`, while the screen's
  // record stays as it was. Without a source this copy isn't used.
  records.record = source_table;
  if (source_table) {
    const std::string_view t = *source_table;
    // Any block with a source may hold these keys, whatever its type, and an absent key is passed
    // over. The first two hold one value each, the next three a list of values.
    for (const char* key : {"primary", "heading"}) {
      if (const json::Value* v = member(block, key)) value(pointer(path, key), *v, t, records);
    }
    for (const char* key : {"secondary", "columns", "fields"}) {
      if (const json::Value* list = list_member(block, key)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          value(indexed(path, key, i), (*list)[i], t, records);
        }
      }
    }
    for (const char* key : {"search", "filters"}) {
      if (const json::Value* list = list_member(block, key)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          // `search` and `filters` name fields directly, so their entries go to `field` and not to
          // `value`; an entry that isn't a text is left alone.
          if ((*list)[i].is_string()) {
            field(indexed(path, key, i), t, (*list)[i].get_ref<const std::string&>());
          }
        }
      }
    }
    if (const json::Value* on_select = member(block, "onSelect")) {
      action(pointer(path, "onSelect"), *on_select, records);
    }
  }

  const std::string* type = string_member(block, "type");
  if (type == nullptr) return;
  const std::string_view k = *type;
  // Kept as a function so that the screen's record is asked for only in the branches that need
  // one. A block that works without a record never gets there.
  auto shown_record = [&] { return screen_record(path, k, place.screen_record); };

  if (k == "section") {
    children(path, block, place);
  } else if (k == "tabs") {
    if (const json::Value* tabs = list_member(block, "tabs")) {
      for (std::size_t i = 0; i < tabs->size(); ++i) {
        const json::Value& tab = (*tabs)[i];
        const std::string tp = indexed(path, "tabs", i);
        // A tab isn't a block, so `block` isn't called on it. Its id and `visible` are handled
        // here, and its children are checked under the tab's own pointer.
        if (const std::string* id = string_member(tab, "id")) unique_id(tp, *id);
        if (const std::string* visible = string_member(tab, "visible")) {
          expr(pointer(tp, "visible"), *visible, *scope);
        }
        children(tp, tab, place);
      }
    }
  } else if (k == "navigation") {
    if (const json::Value* items = list_member(block, "items")) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        const json::Value& item = (*items)[i];
        const std::string ip = indexed(path, "items", i);
        if (const std::string* screen = string_member(item, "screen")) {
          screen_exists(pointer(ip, "screen"), *screen);
        }
        if (const std::string* visible = string_member(item, "visible")) {
          expr(pointer(ip, "visible"), *visible, *scope);
        }
      }
    }
  } else if (k == "record") {
    // Here the fields belong to the screen's record, not to a source, so they are checked against
    // that table and with the block's own place.
    if (const auto r = shown_record()) {
      if (const json::Value* list = list_member(block, "fields")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          value(indexed(path, "fields", i), (*list)[i], *r, place);
        }
      }
    }
  } else if (k == "cards") {
    if (source_table) {
      if (const std::string* image = string_member(block, "image")) {
        typed_field(pointer(path, "image"), *source_table, *image, file_type);
      }
    }
  } else if (k == "kanban") {
    if (source_table) {
      if (const std::string* group = string_member(block, "groupBy")) {
        const std::string gp = pointer(path, "groupBy");
        if (const auto f = field(gp, *source_table, *group)) {
          // `field` can give a value that is itself a null pointer. Testing it first avoids
          // reading through it, and such a field then counts as not being a choice.
          const auto* choice = *f == nullptr ? nullptr : (*f)->type.as<FieldType::Choice>();
          // Each option makes a column and a card stands in one of them, so a choice that takes
          // several options is refused as much as a field of another type.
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
      // Each key is checked only if it is present. A date with or without a time will do, and
      // `start` may be of one sort and `end` of the other.
      for (const char* key : {"start", "end"}) {
        if (const std::string* f = string_member(block, key)) {
          typed_field(pointer(path, key), *source_table, *f, date_types);
        }
      }
      if (const std::string* f = string_member(block, "color")) {
        typed_field(pointer(path, "color"), *source_table, *f, choice_type);
      }
    }
  } else if (k == "map") {
    if (source_table) {
      for (const char* key : {"latitude", "longitude"}) {
        if (const std::string* f = string_member(block, key)) {
          typed_field(pointer(path, key), *source_table, *f, number_type);
        }
      }
    }
  } else if (k == "chart") {
    if (source_table) {
      for (const char* key : {"x", "series"}) {
        if (const std::string* f = string_member(block, key)) {
          field(pointer(path, key), *source_table, *f);
        }
      }
      const json::Value* y = member(block, "y");
      const std::string* function = y ? string_member(*y, "aggregate") : nullptr;
      const std::string* f = y ? string_member(*y, "field") : nullptr;
      // Without `y`, or without its `aggregate`, the function is `count`, which takes no field. A
      // `y` with only a `field` is therefore reported. The text chosen here may be a temporary
      // one: it lasts for this call, but would not if kept in a view for later.
      aggregate(pointer(path, "y"), *source_table, function ? *function : "count",
                f ? std::optional<std::string_view>(*f) : std::nullopt);
    }
  } else if (k == "indicator") {
    if (source_table) {
      const std::string* function = string_member(block, "aggregate");
      const std::string* f = string_member(block, "field");
      // The same rule as a chart's `y`, but the keys stand on the block itself, so a missing field
      // is reported at the block's own pointer.
      aggregate(path, *source_table, function ? *function : "count",
                f ? std::optional<std::string_view>(*f) : std::nullopt);
    }
    // Its selection opens the whole figure, not one record: this pass sees
    // the block's own place.
    if (const json::Value* on_select = member(block, "onSelect")) {
      action(pointer(path, "onSelect"), *on_select, place);
    }
  } else if (k == "form") {
    form(path, block, place);
  } else if (k == "field" || k == "file" || k == "signature") {
    // All three need a record on the screen. `field` takes a field of any type, while `file` and
    // `signature` accept just the type of their own name.
    if (const auto r = shown_record()) {
      if (const std::string* f = string_member(block, "field")) {
        const std::string fp = pointer(path, "field");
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
    if (const json::Value* a = member(block, "action")) action(pointer(path, "action"), *a, place);
  } else if (k == "text") {
    if (const std::string* content = string_member(block, "content")) {
      template_(pointer(path, "content"), *content, *scope);
    }
  } else if (k == "image") {
    const std::string* src = string_member(block, "src");
    const std::string* f = string_member(block, "field");
    // Exactly one of the two must be there. A `src` alone gets no further check here; a `field`
    // must be a file field of the screen's record.
    if (src && f) {
      problem(path, "an image has `src` or `field`, not both");
    } else if (!src && !f) {
      problem(path, "an image needs `src` or `field`");
    } else if (f) {
      if (const auto r = shown_record()) typed_field(pointer(path, "field"), *r, *f, file_type);
    }
  } else if (k == "custom") {
    // A block without `html` is checked as an empty text. Entries of `allowedHosts` that aren't
    // texts are left out, and each message that comes back becomes a problem at `html`.
    const std::string* html = string_member(block, "html");
    std::vector<std::string> hosts;
    if (const json::Value* allowed = list_member(block, "allowedHosts")) {
      for (const json::Value& h : *allowed) {
        if (h.is_string()) hosts.push_back(h.get<std::string>());
      }
    }
    const std::string hp = pointer(path, "html");
    for (std::string& message : custom::check_scripts(html ? *html : std::string_view(), hosts)) {
      problem(hp, std::move(message));
    }
  }
}

// Finds the table the form writes to, then checks the fields, defaults and `submit` against it. A
// `mode` that is missing or anything other than `create` counts as editing. Creating needs a
// `table` that the model has; editing must not give one and uses the screen's record.
void Checker::form(const std::string& path, const json::Value& block, const Place& place) {
  const std::string* mode = string_member(block, "mode");
  const bool creates = mode != nullptr && *mode == "create";
  const std::string* table = string_member(block, "table");
  std::optional<std::string_view> f;
  if (table && creates) {
    if (!table_exists(pointer(path, "table"), *table)) return;
    f = *table;
  } else if (table) {
    problem(pointer(path, "table"),
            "`table` is for `mode: create`: an edit form changes the screen's record");
    return;
  } else if (creates) {
    problem(path, "a form that creates records needs `table`");
    return;
  } else {
    // The one branch where the table comes from the screen. Past this chain `f` is always set,
    // since the other ways out have returned, and the code below reads it without asking.
    f = screen_record(path, "form", place.screen_record);
    if (!f) return;
  }
  Lazy scope(place);
  if (const json::Value* fields = list_member(block, "fields")) {
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const json::Value& item = (*fields)[i];
      const std::string fp = indexed(path, "fields", i);
      if (const std::string* name = string_member(item, "field")) {
        field(pointer(fp, "field"), *f, *name);
      }
      if (const std::string* visible = string_member(item, "visible")) {
        expr(pointer(fp, "visible"), *visible, *scope);
      }
    }
  }
  if (const json::Value* defaults = member(block, "defaults"); defaults && defaults->is_object()) {
    // The names are looked up in the form's table, but the expressions are read in the place
    // around the form, as there is no written record yet.
    field_values(pointer(path, "defaults"), *defaults, *f, place);
  }
  if (const json::Value* submit = member(block, "submit")) {
    if (const json::Value* then = member(*submit, "then")) {
      // What follows the submit works on the record just written. On a `companies` screen, a form
      // that creates `deals` lets `then` update the new deal, because the current record's table
      // is now `deals`.
      Place written = place;
      written.record = f;
      action(path + "/submit/then", *then, written);
    }
  }
}

// Two tables play a part: that of the screen's record, in `r`, and that of the listed records, in
// `l`. `via` must be a relation field of `l` that links to `r`. For `deals` on a `companies`
// screen, a `via` that links to `people` is reported.
void Checker::related_list(const std::string& path, const json::Value& block, const Place& place) {
  const std::optional<std::string_view> r = screen_record(path, "relatedList", place.screen_record);
  const std::string* table = string_member(block, "table");
  if (table == nullptr) return;
  if (!table_exists(pointer(path, "table"), *table)) return;
  const std::string_view l = *table;
  if (const std::string* via = string_member(block, "via")) {
    const std::string vp = pointer(path, "via");
    if (const auto f = field(vp, l, *via)) {
      const auto* relation = *f == nullptr ? nullptr : (*f)->type.as<FieldType::Relation>();
      if (relation == nullptr) {
        // A null field pointer ends up here too, as it holds no relation. Without a screen record
        // the second test is left out, and being a relation is enough.
        problem(vp, "`" + *via + std::string("` must be a relation field of `").append(l) + "`");
      } else if (r && relation->table != *r) {
        problem(vp, "`" + *via + "` links to `" + relation->table +
                        std::string("`, not to the screen's record, a `").append(*r) + "`");
      }
    }
  }
  // For the columns and `onSelect` the current record is a listed one. The screen's record is kept
  // in the copy.
  Place records = place;
  records.record = l;
  if (const json::Value* columns = list_member(block, "columns")) {
    for (std::size_t i = 0; i < columns->size(); ++i) {
      value(indexed(path, "columns", i), (*columns)[i], l, records);
    }
  }
  if (const json::Value* sort = list_member(block, "sort")) {
    for (std::size_t i = 0; i < sort->size(); ++i) {
      if (const std::string* f = string_member((*sort)[i], "field")) {
        field(path + "/sort/" + std::to_string(i) + "/field", l, *f);
      }
    }
  }
  if (const json::Value* on_select = member(block, "onSelect")) {
    action(pointer(path, "onSelect"), *on_select, records);
  }
}

// Checks one action and then the one in its `then`, by calling itself with the place that holds
// after the first has run. An action with no type, or with one not named below, gets no check.
void Checker::action(const std::string& path, const json::Value& action, const Place& place) {
  const std::string* type = string_member(action, "type");
  if (type == nullptr) return;
  const std::string_view k = *type;
  Lazy scope(place);

  if (k == "navigate") {
    const std::string* screen = string_member(action, "screen");
    // The record and the parameters can only be compared with a known screen, so a wrong name ends
    // the check. Past this line `find` has a result, which makes reading through it on the next
    // line sound.
    if (screen == nullptr || !screen_exists(pointer(path, "screen"), *screen)) return;
    const Screen& target = *model_.screens.find(*screen);
    const std::string* record = string_member(action, "record");
    // `record` and the target screen must agree: it is refused when the screen shows none and
    // required when it shows one. When both are there, the expression is checked in the place the
    // action starts from.
    if (record && !target.record) {
      problem(pointer(path, "record"), "the screen `" + *screen + "` shows no record");
    } else if (record) {
      expr(pointer(path, "record"), *record, *scope);
    } else if (target.record) {
      problem(path, "the screen `" + *screen + "` shows a `" + target.record->table +
                        "`: give `record`, the id of the one to show");
    }
    if (const json::Value* params = member(action, "params"); params && params->is_object()) {
      for (const auto& [name, v] : params->items()) {
        const std::string pp = path + "/params/" + name;
        if (std::find(target.params.begin(), target.params.end(), name) == target.params.end()) {
          problem(pp, "the screen `" + *screen + "` has no parameter `" + name + "`");
        }
        // A parameter's text is CEL as it stands, without the leading `=` that flows ask for.
        // Numbers and other JSON values are constants and need no check. An unknown parameter is
        // reported above and still has its expression checked.
        if (v.is_string()) expr(pp, v.get_ref<const std::string&>(), *scope);
      }
    }
  } else if (k == "create") {
    const std::string* table = string_member(action, "table");
    if (table == nullptr || !table_exists(pointer(path, "table"), *table)) return;
    if (const json::Value* values = member(action, "values"); values && values->is_object()) {
      // The values are read before the record exists, so they see the old place. Only `then` gets
      // the new record as its current one.
      field_values(pointer(path, "values"), *values, *table, place);
    }
    if (const json::Value* then = member(action, "then")) {
      Place created = place;
      created.record = *table;
      this->action(pointer(path, "then"), *then, created);
    }
  } else if (k == "update" || k == "delete") {
    // These actions name no table and take it from the place. On a screen without a record,
    // outside any list, there is nothing to change, and the `then` that would follow isn't checked
    // either.
    if (!place.record) {
      problem(path,
              "there is no current record to change here: use it on a list's records, or on a "
              "screen with `record`");
      return;
    }
    if (const json::Value* values = member(action, "values"); values && values->is_object()) {
      field_values(pointer(path, "values"), *values, *place.record, place);
    }
    if (const json::Value* then = member(action, "then")) {
      // The current record stays the same for what follows, unlike after `create`. `this->` is
      // needed since the parameter `action` hides the method.
      this->action(pointer(path, "then"), *then, place);
    }
  } else if (k == "runScript") {
    if (const std::string* script = string_member(action, "script")) {
      const std::string sp = pointer(path, "script");
      const Script* s = model_.scripts.find(*script);
      if (s == nullptr) {
        // A script that is missing or has another trigger is reported, and the input and `then`
        // are still checked, as they depend on the place and not on the script.
        problem(sp, "no script `" + *script + "` in scripts");
      } else if (s->trigger.as<Trigger::Button>() == nullptr) {
        problem(sp, "the script `" + *script +
                        "` is not run by buttons: give it `\"trigger\": {\"type\": \"button\"}`");
      }
    }
    if (const json::Value* input = member(action, "input"); input && input->is_object()) {
      for (const auto& [name, v] : input->items()) {
        if (v.is_string()) expr(path + "/input/" + name, v.get_ref<const std::string&>(), *scope);
      }
    }
    if (const json::Value* then = member(action, "then")) {
      this->action(pointer(path, "then"), *then, place);
    }
  } else if (k == "openUrl") {
    if (const std::string* url = string_member(action, "url")) {
      // The address is an expression and not a plain text, so a fixed one has to be written as a
      // CEL string, in quotes of its own.
      expr(pointer(path, "url"), *url, *scope);
    }
  }
}

}  // namespace velmo_core::model::check
