/*
 * Compares two snapshots of an app's definition and turns the differences into `Change` entries:
 * kind, subject, path, English sentence and destructive flag. `diff` calls one area function after
 * another, and they append through a shared `Collect`, so the order of the calls is the order of
 * the list. An area pairs the two sides by key, id or path, reports what one side lacks, then
 * names the members that differ in the rest. Lookups go through helpers that give null for what is
 * missing. `snapshot_of` builds the input from a bundle, `mark_dropping_in` is a second pass over
 * a finished list, and `restored` turns a snapshot back into a bundle.
 */
#include "velmo_core/versions/diff.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "velmo_core/broken.hpp"
#include "velmo_core/migrations/migration.hpp"

namespace velmo_core::versions {

namespace {

// A static, so that the lookups below can return a reference even when they find nothing; a
// reference to a local null would dangle.
const json::Value& null_value() {
  static const json::Value null = nullptr;
  return null;
}

// The member, or null when `v` isn't an object or lacks it.
const json::Value& member(const json::Value& v, std::string_view key) {
  // The result refers into `v` or to the static null, so `v` must outlive it. Calls can be nested:
  // in member(member(m, "data"), "tables") a missing "data" gives null, and the outer call then
  // gives null too.
  if (!v.is_object()) return null_value();
  auto it = v.find(key);
  return it == v.end() ? null_value() : *it;
}

// Tells a missing key from a key that holds null, which `member` can't, as it gives null for both.
bool has(const json::Value& v, std::string_view key) {
  return v.is_object() && v.find(key) != v.end();
}

// The value when it is an object, else null (no keys).
const json::Value& object_or_null(const json::Value& v) {
  return v.is_object() ? v : null_value();
}

std::string text_or(const json::Value& v, std::string_view fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// "{}"-placeholders filled in order.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  // The views may refer to temporaries such as the result of `text_or`: these live until the end
  // of the full expression that holds the call, and the text is copied into `out` before that.
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Just `format` is searched for placeholders. A name that itself contains "{}" is copied as it
    // stands and uses up no value.
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      // Too few values break this rule; values left over at the end are ignored.
      expect(value != values.end(), "a summary gets a value for every placeholder");
      out += *value++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string ticked(std::string_view name) {
  return "`" + std::string(name) + "`";
}

// Elements that aren't strings are dropped, and a value that isn't an array gives an empty list,
// so callers can pass a missing member straight in.
std::vector<std::string> texts_of(const json::Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json::Value& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The documents' test of a template's image or font, by extension.
bool binary_file(std::string_view path) {
  auto dot = path.rfind('.');
  // No dot, or a dot as the last character, means no extension. "templates/Logo.PNG" gives "PNG",
  // which is lowered to "png" and found in the list.
  if (dot == std::string_view::npos || dot + 1 == path.size()) return false;
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "webp", "ttf", "otf", "ttc"}) {
    if (ext == known) return true;
  }
  return false;
}

// Refers to the caller's list, which must outlive it. `destructive` defaults to false, so a change
// is marked only where the call passes a value for it.
struct Collect {
  std::vector<Change>& out;
  void operator()(Kind kind, What what, std::string path, std::string summary,
                  bool destructive = false) {
    out.push_back(Change{kind, what, std::move(path), std::move(summary), destructive});
  }
};

void tables_area(const json::Value& old_model, const json::Value& new_model, Collect& add) {
  const json::Value& ot = object_or_null(member(member(old_model, "data"), "tables"));
  const json::Value& nt = object_or_null(member(member(new_model, "data"), "tables"));
  // `keys` lists the old side's names first, so new tables come after the kept and removed ones.
  for (const std::string& name : keys(ot, nt)) {
    const std::string path = "/data/tables/" + json::pointer_token(name);
    const bool in_old = has(ot, name), in_new = has(nt, name);
    // A new table is one change: the `continue` keeps its fields from being listed one by one. A
    // removed table below is handled the same way.
    if (!in_old) {
      const json::Value& table = member(nt, name);
      add(Kind::added, What::table, path,
          fill("A table, {} (`{}`)", {text_or(member(table, "label"), name), name}));
      continue;
    }
    if (!in_new) {
      add(Kind::removed, What::table, path,
          fill("The table `{}`, and what screens showed of it", {name}), true);
      continue;
    }
    const json::Value& old_table = member(ot, name);
    const json::Value& new_table = member(nt, name);
    const json::Value& of = object_or_null(member(old_table, "fields"));
    const json::Value& nf = object_or_null(member(new_table, "fields"));
    for (const std::string& field : keys(of, nf)) {
      const std::string field_path = path + "/fields/" + json::pointer_token(field);
      if (!has(of, field)) {
        const json::Value& f = member(nf, field);
        add(Kind::added, What::field, field_path,
            fill("A field {} of `{}`, {}",
                 {text_or(member(f, "label"), field), name, text_or(member(f, "type"), "?")}));
        continue;
      }
      if (!has(nf, field)) {
        add(Kind::removed, What::field, field_path, fill("The field `{}` of `{}`", {field, name}),
            true);
        continue;
      }
      const json::Value& a = member(of, field);
      const json::Value& b = member(nf, field);
      // Fields that are equal apart from their key order end here, so the sentences below have at
      // least one member to name.
      if (same(a, b)) continue;
      const json::Value& was = member(a, "sensitive");
      const json::Value& now = member(b, "sensitive");
      // True before and anything but true now: false, missing and a value that isn't a boolean all
      // count as no longer sensitive. This sentence then stands alone for the field, as the
      // `continue` skips the general one below.
      if (was.is_boolean() && was.get<bool>() && !(now.is_boolean() && now.get<bool>())) {
        add(Kind::changed, What::field, field_path,
            fill("The field `{}` of `{}` is no longer sensitive: AI models may read it",
                 {field, name}),
            true);
        continue;
      }
      // Destructive only when `type` differs. A new label alone gives "its label" unmarked, while
      // a type going from "text" to "number" gives "its type", marked.
      add(Kind::changed, What::field, field_path,
          fill("The field `{}` of `{}`: its {}", {field, name, joined(differing(a, b, {}))}),
          !same(member(a, "type"), member(b, "type")));
    }
    // The fields were compared one by one above, so here only the table's other members count.
    // With "fields" left in, a single changed field would be reported twice.
    auto table_keys = differing(old_table, new_table, {"fields"});
    if (!table_keys.empty()) {
      add(Kind::changed, What::table, path,
          fill("The table `{}`: its {}", {name, joined(table_keys)}));
    }
  }
}

void roles_area(const json::Value& old_model, const json::Value& new_model, Collect& add) {
  const json::Value& old_roles = object_or_null(member(old_model, "roles"));
  const json::Value& new_roles = object_or_null(member(new_model, "roles"));
  for (const std::string& name : keys(old_roles, new_roles)) {
    const std::string path = "/roles/" + json::pointer_token(name);
    if (!has(old_roles, name)) {
      add(Kind::added, What::role, path, fill("A role, `{}`", {name}));
      continue;
    }
    if (!has(new_roles, name)) {
      add(Kind::removed, What::role, path, fill("The role `{}`: its users lose its access", {name}),
          true);
      continue;
    }
    const json::Value& a = member(old_roles, name);
    const json::Value& b = member(new_roles, name);
    if (same(a, b)) continue;
    const json::Value& old_rules = object_or_null(member(a, "tables"));
    const json::Value& new_rules = object_or_null(member(b, "tables"));
    // A table with a rule on just one side yields a null rule on the other, whose operations are
    // an empty list. A dropped rule therefore shows up as all its operations lost, and a new one
    // as all of them gained.
    for (const std::string& table : keys(old_rules, new_rules)) {
      const std::string rule_path = path + "/tables/" + json::pointer_token(table);
      const json::Value& old_rule = member(old_rules, table);
      const json::Value& new_rule = member(new_rules, table);
      const auto old_ops = texts_of(member(old_rule, "ops"));
      const auto new_ops = texts_of(member(new_rule, "ops"));
      // Old operations read, write and new ones read, delete give lost = write and gained =
      // delete: two changes on the same path, of which only the loss is marked destructive.
      std::vector<std::string> lost, gained;
      for (const auto& op : old_ops) {
        if (std::find(new_ops.begin(), new_ops.end(), op) == new_ops.end()) lost.push_back(op);
      }
      for (const auto& op : new_ops) {
        if (std::find(old_ops.begin(), old_ops.end(), op) == old_ops.end()) gained.push_back(op);
      }
      if (!lost.empty()) {
        add(Kind::changed, What::role, rule_path,
            fill("`{}` can no longer {} `{}`", {name, joined(lost), table}), true);
      }
      if (!gained.empty()) {
        add(Kind::changed, What::role, rule_path,
            fill("`{}` can now {} `{}`", {name, joined(gained), table}));
      }
      // `ops` is covered by the two sentences above. A rule that is new and holds nothing but an
      // empty `ops` therefore produces no change at all.
      auto rule_keys = differing(old_rule, new_rule, {"ops"});
      if (!rule_keys.empty()) {
        add(Kind::changed, What::role, rule_path,
            fill("`{}` on `{}`: its {}", {name, table, joined(rule_keys)}));
      }
    }
    auto role_keys = differing(a, b, {"tables"});
    if (!role_keys.empty()) {
      // `admin` is marked whichever way it changes. A missing member reads as null, so going from
      // missing to false counts as a change too.
      add(Kind::changed, What::role, path, fill("The role `{}`: its {}", {name, joined(role_keys)}),
          !same(member(a, "admin"), member(b, "admin")));
    }
  }
}

void screens_area(const json::Value& old_model, const json::Value& new_model, Collect& add) {
  const json::Value& os = object_or_null(member(old_model, "screens"));
  const json::Value& ns = object_or_null(member(new_model, "screens"));
  for (const std::string& name : keys(os, ns)) {
    const std::string path = "/screens/" + json::pointer_token(name);
    if (!has(os, name)) {
      add(Kind::added, What::screen, path,
          fill("A screen, {} (`{}`)", {text_or(member(member(ns, name), "title"), name), name}));
    } else if (!has(ns, name)) {
      // An `else if` chain, so a screen gets at most one change here. `body` is left out because
      // `blocks_area` compares it block by block; a screen that differs only there is not listed
      // as a screen.
      add(Kind::removed, What::screen, path, fill("The screen `{}`", {name}));
    } else if (auto k = differing(member(os, name), member(ns, name), {"body"}); !k.empty()) {
      add(Kind::changed, What::screen, path, fill("The screen `{}`: its {}", {name, joined(k)}));
    }
  }
}

void blocks_area(const json::Value& old_model, const json::Value& new_model, Collect& add) {
  const auto old_blocks = blocks(old_model);
  const auto new_blocks = blocks(new_model);
  // The first old block of each id, and the ids the new side has: the same
  // answers as searching the other side's list, without its square cost.
  std::unordered_map<std::string_view, const BlockEntry*> first_old;
  first_old.reserve(old_blocks.size());
  // `emplace` leaves an existing key alone, so of several old blocks with one id the first in
  // walking order is the one compared.
  for (const BlockEntry& e : old_blocks) first_old.emplace(e.id, &e);
  std::unordered_set<std::string_view> new_ids;
  new_ids.reserve(new_blocks.size());
  for (const BlockEntry& e : new_blocks) {
    new_ids.insert(e.id);
    auto found = first_old.find(e.id);
    if (found == first_old.end()) {
      add(Kind::added, What::block, e.path,
          fill("A {} block, `{}`, on the screen `{}`",
               {text_or(member(e.content, "type"), "?"), e.id, e.screen}));
      continue;
    }
    const BlockEntry& old = *found->second;
    // Content and position are checked separately, so a block that was edited and moved gets two
    // changes.
    if (auto k = differing(old.content, e.content, {}); !k.empty()) {
      add(Kind::changed, What::block, e.path, fill("The block `{}`: its {}", {e.id, joined(k)}));
    }
    // The path contains the screen's name, so the screen is tested first; otherwise a move to
    // another screen would read as a move within one. On the same screen a shifted index is
    // enough: a block inserted in front turns /screens/home/body/0 into /screens/home/body/1, and
    // the old block counts as moved.
    if (old.screen != e.screen) {
      add(Kind::changed, What::block, e.path,
          fill("The block `{}` moved from the screen `{}` to `{}`", {e.id, old.screen, e.screen}));
    } else if (old.path != e.path) {
      add(Kind::changed, What::block, e.path,
          fill("The block `{}` moved, on the screen `{}`", {e.id, e.screen}));
    }
  }
  // Runs after the loop above because `new_ids` must be complete. The paths given here point into
  // the old model, while those above point into the new one.
  for (const BlockEntry& e : old_blocks) {
    if (new_ids.contains(e.id)) continue;
    add(Kind::removed, What::block, e.path,
        fill("The {} block `{}`, on the screen `{}`",
             {text_or(member(e.content, "type"), "?"), e.id, e.screen}));
  }
}

void scripts_area(const json::Value& old_model, const json::Value& new_model, Collect& add) {
  const json::Value& os = object_or_null(member(old_model, "scripts"));
  const json::Value& ns = object_or_null(member(new_model, "scripts"));
  for (const std::string& name : keys(os, ns)) {
    const std::string path = "/scripts/" + json::pointer_token(name);
    if (!has(os, name)) {
      const json::Value& script = member(ns, name);
      const json::Value& run_as = member(script, "runAs");
      // Compared with null, which has no services, this yields every service the new script names.
      const auto named = services(script, null_value());
      std::string as = run_as.is_string() ? fill(", as the role `{}`", {run_as.get<std::string>()})
                                          : std::string();
      // The last argument marks a new script that has a `runAs` member, of whatever type, or names
      // at least one service. The sentence mentions the role only when `runAs` is a string.
      add(Kind::added, What::script, path,
          fill("A script, `{}`, run by {}{}{}",
               {name, text_or(member(member(script, "trigger"), "type"), "?"), as,
                using_services(named)}),
          has(script, "runAs") || !named.empty());
      continue;
    }
    if (!has(ns, name)) {
      add(Kind::removed, What::script, path, fill("The script `{}`", {name}));
      continue;
    }
    const json::Value& a = member(os, name);
    const json::Value& b = member(ns, name);
    if (same(a, b)) continue;
    // The new side goes first, so the result is what the new script names and the old one doesn't.
    // A service that was dropped appears only as "services" among the differing members.
    const auto gained = services(b, a);
    std::string tail = using_services(gained);
    constexpr std::string_view lead = ", using";
    // Turns ", using `x`" into "; it now uses `x`", so the sentence reads "The script `s`: its
    // services; it now uses `x`". An empty tail stays empty.
    if (tail.starts_with(lead)) tail.replace(0, lead.size(), "; it now uses");
    // Dropping `runAs` is not counted; a new or different one is.
    const bool run_as_changed = !same(member(a, "runAs"), member(b, "runAs")) && has(b, "runAs");
    add(Kind::changed, What::script, path,
        fill("The script `{}`: its {}{}", {name, joined(differing(a, b, {})), tail}),
        run_as_changed || !gained.empty());
  }
}

void files_area(const Files& old_files, const Files& new_files, Collect& add) {
  auto what_of = [](const std::string& path) {
    // Paths outside templates/ are reported as scripts, which fits `snapshot_of`, as it collects
    // only files under scripts/ and templates/.
    return path.starts_with("templates/") ? What::template_ : What::script;
  };
  // This pass finds removed and changed files, and the second one only new ones, so a path is
  // reported once.
  for (const auto& [path, text] : old_files) {
    auto now = new_files.find(path);
    if (now == new_files.end()) {
      add(Kind::removed, what_of(path), path, fill("The file `{}`", {path}));
    } else if (now->second != text) {
      add(Kind::changed, what_of(path), path,
          binary_file(path) ? fill("The file `{}`", {path})
                            : fill("The file `{}` ({} lines, now {})",
                                   {path, std::to_string(line_count(text)),
                                    std::to_string(line_count(now->second))}));
    }
  }
  for (const auto& [path, text] : new_files) {
    if (!old_files.contains(path)) {
      add(Kind::added, what_of(path), path, fill("The file `{}`", {path}));
    }
  }
}

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// DROP followed by white space, or DELETE and FROM with white space between.
bool drops_or_deletes(std::string_view upper) {
  // A plain text search that expects upper-case input. "DROP TABLE T" matches through the space
  // after the word; "DROPPED" doesn't, as the next character is a P, nor does a DROP that ends the
  // text.
  for (std::size_t at = upper.find("DROP"); at != std::string_view::npos;
       at = upper.find("DROP", at + 1)) {
    if (at + 4 < upper.size() && is_white(upper[at + 4])) return true;
  }
  for (std::size_t at = upper.find("DELETE"); at != std::string_view::npos;
       at = upper.find("DELETE", at + 1)) {
    // Six is the length of DELETE. At least one white-space character must follow, and then FROM:
    // "DELETE\n  FROM T" matches, while "ON DELETE CASCADE" moves on to the next DELETE.
    std::size_t i = at + 6;
    if (i >= upper.size() || !is_white(upper[i])) continue;
    while (i < upper.size() && is_white(upper[i])) ++i;
    if (upper.substr(i).starts_with("FROM")) return true;
  }
  return false;
}

}  // namespace

bool same(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  auto integer = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (integer(a.type()) && integer(b.type())) {
    if (a.type() == b.type()) return a == b;
    // One side is signed and the other unsigned, which can happen for the same number depending on
    // how the value was made. Sort them first, so that one comparison serves both orders of the
    // arguments.
    const json::Value& s = a.type() == T::number_integer ? a : b;
    const json::Value& u = a.type() == T::number_integer ? b : a;
    const auto signed_value = s.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to 64 unsigned bits would become
    // 18446744073709551615 and equal that number.
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
  }
  // Integers have been dealt with, so an integer against a fraction ends here as different.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      // Keys are unique within an object, so with equal sizes it is enough to find every key of
      // `a` in `b`.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same(*it, *other)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::vector<std::string> keys(const json::Value& a, const json::Value& b) {
  std::vector<std::string> out;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) out.push_back(it.key());
  }
  if (b.is_object()) {
    for (auto it = b.begin(); it != b.end(); ++it) {
      // Skips what the first loop added: {x, y} and {y, z} give x, y, z.
      if (!has(a, it.key())) out.push_back(it.key());
    }
  }
  return out;
}

std::vector<std::string> differing(const json::Value& a, const json::Value& b,
                                   const std::vector<std::string_view>& ignored) {
  std::vector<std::string> out;
  for (std::string& key : keys(a, b)) {
    if (std::find(ignored.begin(), ignored.end(), key) != ignored.end()) continue;
    // Both sides must have the key. A key holding null on one side and missing on the other is
    // thus a difference, though `member` gives null for both.
    if (has(a, key) && has(b, key) && same(member(a, key), member(b, key))) continue;
    out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> services(const json::Value& a, const json::Value& b) {
  const auto theirs = texts_of(member(b, "services"));
  std::vector<std::string> out;
  for (auto& name : texts_of(member(a, "services"))) {
    if (std::find(theirs.begin(), theirs.end(), name) == theirs.end()) out.push_back(name);
  }
  return out;
}

std::string using_services(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  // `scripts_area` looks for ", using" at the start of this text and replaces it, so the two must
  // be changed together.
  std::string out = ", using ";
  bool first = true;
  for (const std::string& name : names) {
    if (!first) out += " and ";
    first = false;
    out += ticked(name);
    std::string_view description;
    if (name == "web") description = "reads web pages, through Firecrawl (web.scrape)";
    if (name == "llm") {
      description = "asks Claude, on Velmo Cloud's credits or the app's own key (llm.ask)";
    }
    if (name == "mail") description = "sends e-mails (mail.send)";
    if (name == "whatsapp") description = "sends WhatsApp messages (whatsapp.send)";
    // A name without a description above is listed in backticks alone.
    if (!description.empty()) out += " (" + std::string(description) + ")";
  }
  return out;
}

std::size_t line_count(std::string_view text) {
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // Counts a last line that has no line feed. "a\nb" has one line feed and gives 2, "a\nb\n" has
  // two and also gives 2, and an empty text gives 0.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

namespace {

// A copy of the object without its member `children`.
json::Value without_children(const json::Value& object) {
  json::Value out = json::Value::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "children") out[it.key()] = *it;
  }
  return out;
}

// A block as it is compared: without its children, nor its tabs' children,
// which are compared as blocks of their own. Built member by member, so a
// container's subtree is never copied only to be cut off.
json::Value content_of(const json::Value& element) {
  if (!element.is_object()) return element;
  json::Value out = json::Value::object();
  for (auto it = element.begin(); it != element.end(); ++it) {
    if (it.key() == "children") continue;
    if (it.key() != "tabs" || !it->is_array()) {
      out[it.key()] = *it;
      continue;
    }
    // The tabs stay in the content, stripped of their children. A renamed tab is then a change of
    // the block that holds it, while a changed block inside the tab is reported under its own id.
    json::Value tabs = json::Value::array();
    for (const json::Value& tab : *it)
      tabs.push_back(tab.is_object() ? without_children(tab) : tab);
    out[it.key()] = std::move(tabs);
  }
  return out;
}

}  // namespace

void walk_blocks(const json::Value& node, const std::string& screen, const std::string& path,
                 std::vector<BlockEntry>& entries) {
  if (!node.is_array()) return;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const json::Value& element = node[i];
    const std::string element_path = path + "/" + std::to_string(i);
    const json::Value& id = member(element, "id");
    if (id.is_string()) {
      // A block is added before its children, so the list is in reading order from the outside in.
      entries.push_back(
          BlockEntry{id.get<std::string>(), screen, element_path, content_of(element)});
    }
    // Outside the `if`, so blocks inside an element without an id are still found. A missing
    // `children` is null, on which the call returns at once.
    walk_blocks(member(element, "children"), screen, element_path + "/children", entries);
    const json::Value& tabs = member(element, "tabs");
    if (tabs.is_array()) {
      for (std::size_t k = 0; k < tabs.size(); ++k) {
        // The path follows the nesting, for example /screens/home/body/0/tabs/1/children/2 for the
        // third block in the second tab of a screen's first element.
        walk_blocks(member(tabs[k], "children"), screen,
                    element_path + "/tabs/" + std::to_string(k) + "/children", entries);
      }
    }
  }
}

std::vector<BlockEntry> blocks(const json::Value& model) {
  std::vector<BlockEntry> out;
  const json::Value& screens = member(model, "screens");
  if (!screens.is_object()) return out;
  for (auto it = screens.begin(); it != screens.end(); ++it) {
    walk_blocks(member(*it, "body"), it.key(),
                "/screens/" + json::pointer_token(it.key()) + "/body", out);
  }
  return out;
}

// The first problem ends the work with its text, so a snapshot is complete or not given at all.
Result<Snapshot, std::string> snapshot_of(const model::Bundle& bundle) {
  constexpr std::string_view model_path = "app.json";
  auto model = bundle.files.find(std::string(model_path));
  if (model == bundle.files.end()) return err("no " + std::string(model_path));
  auto parsed = json::parse(model->second);
  if (!parsed.ok()) return err(std::string(model_path) + ": " + parsed.error().text());
  Snapshot out;
  out.model = std::move(parsed).value();
  for (const auto& [path, text] : bundle.files) {
    if (path.starts_with("scripts/") || path.starts_with("templates/")) out.scripts[path] = text;
  }
  auto list = migrations::of(bundle);
  if (!list.ok()) return err(list.error().text());
  out.migrations.reserve(list->size());
  // Only the names are kept, so a migration whose SQL changed under the same name makes no
  // difference in `diff`.
  for (migrations::Migration& m : *list) out.migrations.push_back(std::move(m.name));
  return out;
}

std::vector<Change> diff(const Snapshot& old_side, const Snapshot& new_side) {
  std::vector<Change> out;
  Collect add{out};
  const json::Value& om = old_side.model;
  const json::Value& nm = new_side.model;
  // A null old model has no app, access or theme to compare with, so those three areas stay
  // silent. The other areas still run and report what the new side has as added.
  if (!om.is_null()) {
    auto k = differing(member(om, "app"), member(nm, "app"), {});
    if (!k.empty())
      add(Kind::changed, What::app, "/app", fill("The app's {} changed", {joined(k)}));
  }
  tables_area(om, nm, add);
  roles_area(om, nm, add);
  if (!om.is_null() && !same(member(om, "access"), member(nm, "access"))) {
    add(Kind::changed, What::access, "/access",
        "Who gets which role without being given one (`access`)");
  }
  screens_area(om, nm, add);
  blocks_area(om, nm, add);
  scripts_area(om, nm, add);
  files_area(old_side.scripts, new_side.scripts, add);
  if (!om.is_null() && !same(member(om, "theme"), member(nm, "theme"))) {
    // A theme that differs only as a whole (missing against {}, or two
    // non-objects) has no key to name, and like the app area makes no change.
    auto k = differing(member(om, "theme"), member(nm, "theme"), {});
    if (!k.empty())
      add(Kind::changed, What::theme, "/theme", fill("The theme: its {}", {joined(k)}));
  }
  // Looks in one direction only: a migration that just the old side has is not reported.
  for (const std::string& name : new_side.migrations) {
    if (std::find(old_side.migrations.begin(), old_side.migrations.end(), name) !=
        old_side.migrations.end()) {
      continue;
    }
    // The path is also the file's key in the bundle, and `mark_dropping_in` looks the SQL up by
    // it.
    add(Kind::added, What::migration, "migrations/" + name,
        fill("The migration `{}`, applied to the data", {name}));
  }
  return out;
}

// Meant for a list that `diff` has finished, because a change carries no SQL and the bundle has to
// supply it. The sentence is extended in place, so a second run over the same list would append
// the ending twice.
void mark_dropping_in(std::vector<Change>& changes, const model::Bundle& bundle) {
  for (Change& change : changes) {
    if (change.what != What::migration) continue;
    auto file = bundle.files.find(change.path);
    if (file == bundle.files.end()) continue;
    // A copy, so the bundle's SQL keeps its case.
    std::string upper = file->second;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!drops_or_deletes(upper)) continue;
    change.destructive = true;
    change.summary += ": it drops or deletes data";
  }
}

model::Bundle restored(const model::Bundle& current, const Snapshot& snapshot) {
  model::Bundle out;
  // The migrations come from the current bundle, and the list of names in the snapshot is not
  // consulted.
  for (const auto& [path, text] : current.files) {
    if (path.starts_with("migrations/")) out.files.emplace(path, text);
  }
  std::string model;
  // `dump` throws on text that isn't valid UTF-8; that is treated as a broken rule of the program,
  // not as an error for the caller.
  try {
    model = snapshot.model.dump(2);
  } catch (const nlohmann::json::exception&) {
    broken("JSON serializes");
  }
  out.files["app.json"] = model + "\n";
  for (const auto& [path, text] : snapshot.scripts) out.files[path] = text;
  return out;
}

}  // namespace velmo_core::versions
