// The checks of scripts: a flow or a legacy Python file, the trigger and
// `runAs`, and each step of a flow against the model and against the names
// the steps before it made. Names live as a stack: a list of steps sees the
// names made before it and by its own earlier steps, and drops its own when
// it ends.

#include "velmo_core/loader/check/flow.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/cron.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/loader/check.hpp"
#include "velmo_core/model/model.hpp"

namespace velmo_core::loader::check {
namespace flow {
namespace {

// Turns a script of the model into findings, added through `problem`. `Checker::flow` parses the
// steps, gathers their ids in one walk, then walks them again through `steps` and `step`, which
// call each other for nested lists. A single `names` vector goes by reference through that second
// walk, while the `Context` built beforehand is only read. Values pass through `flow_value` to
// `flow_cel`, which builds an `expr::Scope` from `names` and reports against it. The ids must be
// complete before the second walk, since a name is also compared with the ids of later steps.
bool identifier(std::string_view part) {
  if (part.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(part[0])) return false;
  return std::all_of(part.begin() + 1, part.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Visits every text of `value` at any depth (the value itself when it is
// one) with its path: a list item under its index, an object member under
// its escaped key, in order.
template <class F>
void each_text(const Path& at, const json::Value& value, F&& visit) {
  // Only values are visited, so an object's keys are never handed over as texts. Numbers, booleans
  // and null fall through all three branches.
  if (value.is_string()) {
    visit(at, value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    std::size_t i = 0;
    for (const json::Value& item : value) each_text(Path::item(at, i++), item, visit);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) each_text(Path::key(at, key), item, visit);
  }
}

}  // namespace

// Each byte is XORed in and then multiplied, so the order of letters counts. The cast keeps a byte
// above 127 from being widened as a negative number. The last fold brings the high half into the
// low bits, the only ones the table's mask looks at.
std::uint64_t Ids::hash(std::string_view id) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h ^ (h >> 32);
}

// Probes from the hash's place to the next free one. The loop ends because `add` keeps at least
// half of the places free; before the first `add` there are no places, hence the test for an empty
// table. The full hash is compared before the text to spare most string comparisons.
const Ids::At* Ids::find(std::string_view id) const {
  if (slots_.empty()) return nullptr;
  const std::uint64_t h = hash(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask; slots_[i].taken; i = (i + 1) & mask) {
    if (slots_[i].hash == h && slots_[i].id == id) return &slots_[i].at;
  }
  return nullptr;
}

// Does not look for the id first: the caller must have had nullptr from `find`, or the id would
// take a second place that `find` never reaches.
void Ids::add(std::string_view id, At at) {
  // Grows before inserting, so a free place is sure to exist. The first id makes 32 places; the
  // 17th gives 17 * 2 = 34 > 32 and doubles them to 64. Sizes stay powers of two, which the mask
  // needs.
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(std::max<std::size_t>(32, slots_.size() * 2));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    // A place depends on the mask, so entries are put in again rather than copied across. The kept
    // hash saves reading the ids once more, and no comparison is needed since the old entries are
    // distinct.
    for (const Slot& s : old) {
      if (!s.taken) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].taken) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  const std::uint64_t h = hash(id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  while (slots_[i].taken) i = (i + 1) & mask;
  slots_[i] = Slot{h, id, at, true};
  ++count_;
}

void literal_texts(std::string_view at, const json::Value& value,
                   std::vector<std::pair<std::string, std::string_view>>& out) {
  each_text(at, value, [&](const Path& p, const std::string& s) {
    if (s.empty() || s[0] != '=') out.emplace_back(p.text(), s);
  });
}

// The whole text must be identifiers joined by dots. `deal.title` gives `deal`, while `1.5` fails
// on its first part, `Done.` on the empty part after the dot, and `deal` alone has no dot. An
// ordinary text such as `example.com` does pass, so callers also ask whether the first part is a
// name in scope.
std::optional<std::string_view> looks_like_cel(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('.', start);
    // For the last part `end` is npos and goes to `substr` as the length, which takes the rest of
    // the text.
    if (!identifier(text.substr(start, end == std::string_view::npos ? end : end - start))) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return text.substr(0, dot);
}

namespace {

// As expr::Checker walks: a comprehension's variables are bound in its
// condition, step and result, not in its range or start; a message
// construction is not looked into.
void read_names(const cel::Node& n, std::vector<std::string_view>& bound,
                std::vector<std::string_view>& out) {
  using cel::NodeKind;
  switch (n.kind) {
    case NodeKind::ident:
      // Both lists are searched in full: `bound` so that a comprehension's own variables are left
      // out, `out` so that a name comes once. `scope_for` counts on the latter, as it enters each
      // name it is given without looking for repeats.
      if (std::find(bound.begin(), bound.end(), n.name) == bound.end() &&
          std::find(out.begin(), out.end(), n.name) == out.end()) {
        out.push_back(n.name);
      }
      break;
    case NodeKind::comprehension: {
      read_names(n.range(), bound, out);
      read_names(n.init(), bound, out);
      // The variables are pushed only after the range and the start were read, and cut off again
      // at the end. In `[1].map(x, x + y)` only `y` is gathered, and an `x` met after the
      // comprehension counts as read again.
      const std::size_t mark = bound.size();
      bound.push_back(n.iter_var);
      if (!n.iter_var2.empty()) bound.push_back(n.iter_var2);
      bound.push_back(n.accu_var);
      read_names(n.cond(), bound, out);
      read_names(n.step(), bound, out);
      read_names(n.result(), bound, out);
      bound.resize(mark);
      break;
    }
    case NodeKind::call:
    case NodeKind::list:
    case NodeKind::map:
    case NodeKind::select:
      for (const cel::Node& k : n.kids) read_names(k, bound, out);
      break;
    case NodeKind::structure:
    case NodeKind::literal:
    case NodeKind::unspecified:
      break;
  }
}

// Puts one name of the flow into the scope, as the checker reads it.
void enter(const Name& n, expr::Scope& scope) {
  const std::string_view name = n.name;
  const bool of_table = n.holds.kind == Holds::Kind::record;
  if (name == "now") {
    scope.now = true;
  } else if (name == "user") {
    scope.user = true;
  } else if (name == "record") {
    scope.record = true;
    if (of_table) scope.record_table = n.holds.table;
  } else if (of_table) {
    scope.record_variables.emplace_back(name, n.holds.table);
  } else {
    scope.plain_variables.push_back(name);
  }
}

// Empties the scope, keeping its lists' room.
void clear(expr::Scope& scope) {
  scope.record = scope.user = scope.now = false;
  scope.record_table.reset();
  scope.screen.reset();
  scope.screen_record.reset();
  scope.record_variables.clear();
  scope.plain_variables.clear();
}

}  // namespace

std::vector<std::string_view> reads(const expr::Expr& e) {
  std::vector<std::string_view> bound, out;
  read_names(e.root(), bound, out);
  return out;
}

// Goes from the innermost name outwards, so the first one met under a name wins and outer ones of
// that name are skipped. The scope is emptied first, which lets one `expr::Scope` be used again
// from call to call.
void scope_of(const std::vector<Name>& names, expr::Scope& out) {
  clear(out);
  // Tens of names, most of them distinct: one is looked for among those
  // already entered only when a cheap sign says it may be there.
  std::vector<std::string_view> seen;
  seen.reserve(names.size());
  // 256 bits that tell which names may have been entered: the hash's low 6 bits choose a bit, the
  // next 2 choose the word. A clear bit proves the name new. A set bit may come from another name
  // with the same 8 bits, so only then is `seen` searched.
  std::array<std::uint64_t, 4> signs{};
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    const std::string_view name = n->name;
    std::uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    std::uint64_t& word = signs[(h >> 6) % 4];
    const std::uint64_t sign = std::uint64_t{1} << (h % 64);
    if ((word & sign) != 0 && std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    word |= sign;
    seen.push_back(name);
    enter(*n, out);
  }
}

// On false `out` is left half filled and must not be used: the caller has to build it again with
// `scope_of`, which empties it first.
bool scope_for(const std::vector<Name>& names, std::span<const std::string_view> read,
               expr::Scope& out) {
  clear(out);
  for (const std::string_view name : read) {
    // Searched from the back, so an inner name hides an outer one just as in `scope_of`.
    auto n = std::find_if(names.rbegin(), names.rend(),
                          [&](const Name& candidate) { return candidate.name == name; });
    if (n == names.rend()) return false;
    enter(*n, out);
  }
  return true;
}

}  // namespace flow

namespace {

using flow::Holds;
using flow::Name;
namespace borrowed = flows::borrowed;
using Kind = borrowed::Kind;

// What a borrowed value left out stands for.
const json::Value& or_null(const json::Value* v) {
  static const json::Value null;
  return v != nullptr ? *v : null;
}

bool is_before(RecordEvent e) {
  return e == RecordEvent::before_create || e == RecordEvent::before_update ||
         e == RecordEvent::before_delete;
}

// The kinds that give no result to keep under an id.
bool gives_nothing(const Kind& k) {
  // `flow` reports an `id` on a step of one of these kinds. A new kind without a result belongs in
  // this list.
  return k.as<Kind::If>() || k.as<Kind::Set>() || k.as<Kind::Return>() || k.as<Kind::Refuse>() ||
         k.as<Kind::ForEach>();
}

// The kinds a `before*` flow may run, besides reading records.
bool reads_only(const Kind& k) {
  // A list of what is let through: a kind not named here, a new one included, is refused in a
  // `before*` flow until it is added.
  return k.as<Kind::If>() || k.as<Kind::ForEach>() || k.as<Kind::Set>() || k.as<Kind::Return>() ||
         k.as<Kind::Refuse>() || k.as<Kind::Get>() || k.as<Kind::List>() ||
         k.as<Kind::Aggregate>() || k.as<Kind::Log>();
}

bool in_scope(const std::vector<Name>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const Name& n) { return n.name == name; });
}

// These words must match the ones `Checker::aggregate` compares with, since that check takes its
// function as text: screens pass it straight from their JSON.
std::string_view function_name(store::records::Function f) {
  using F = store::records::Function;
  switch (f) {
    case F::count:
      return "count";
    case F::sum:
      return "sum";
    case F::avg:
      return "avg";
    case F::min:
      return "min";
    case F::max:
      return "max";
  }
  return "count";
}

// Visits every step depth first in document order, as flows::walk does: a
// step, its branches or body, its error steps, then the next step.
template <class F>
void each_step(const Path& at, const borrowed::Steps& steps, F&& visit) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const borrowed::Step& step = steps[i];
    const Path p = Path::item(at, i);
    visit(p, step);
    const Path kp = Path::key(p, step.kind.name());
    if (const auto* k = step.kind.as<Kind::If>()) {
      each_step(Path::key(kp, "then"), k->then, visit);
      each_step(Path::key(kp, "else"), k->otherwise, visit);
    } else if (const auto* k = step.kind.as<Kind::ForEach>()) {
      each_step(Path::key(kp, "do"), k->body, visit);
    }
    // The error steps hang on the step itself and not on its kind, so their path starts from `p`
    // and not from `kp`.
    if (step.on_error) each_step(Path::key(p, "onError"), *step.on_error, visit);
  }
}

}  // namespace

// The shape of the script is settled first: both sources, neither, an empty flow, or a flow to
// read. Only the last goes into steps; `runAs` and the trigger are checked in each case, so one
// run gives findings on them too.
void Checker::flow(std::string_view name, const Script& script) {
  const Path scripts("/scripts");
  const Path sp = Path::key(scripts, name);
  const Path at = Path::raw(sp, "steps");

  if (script.steps && script.file) {
    problem(sp, "a script has `steps`, its flow, or a Python `file`: not both");
  } else if (!script.steps && !script.file) {
    problem(sp, "a script needs `steps`, its flow");
  } else if (script.steps && script.steps->empty()) {
    problem(at, "a flow needs at least one step");
  } else if (script.steps) {
    // The findings of the parse are taken over and the steps it did return are still checked, so a
    // flow with one malformed step gets findings for its others as well.
    borrowed::Parsed parsed = borrowed::parse(at.text(), *script.steps);
    problems_.insert(problems_.end(), std::make_move_iterator(parsed.problems.begin()),
                     std::make_move_iterator(parsed.problems.end()));

    flow::Context context;
    context.script = &script;
    const Trigger::Record* record = script.trigger.as<Trigger::Record>();
    if (record != nullptr) {
      // The table is kept only when the model has it. With an unknown one `record` and `old`
      // become records without a table, and the table's own absence is left to `table_exists`
      // below.
      if (model_.data.tables.contains(record->table)) context.table = record->table;
      // With one `before*` event among others `before` is true and `all_before` false: the limits
      // on steps apply, yet `refuse` is reported. `all_of` is true of an empty list, hence the
      // separate test for no events.
      context.before = std::any_of(record->events.begin(), record->events.end(), is_before);
      context.all_before = !record->events.empty() &&
                           std::all_of(record->events.begin(), record->events.end(), is_before);
    }

    // Ids are gathered from the whole flow before any step is checked. A `set` of `total` in the
    // first step is thus reported even when the step with the id `total` comes last.
    each_step(at, parsed.steps, [&](const Path& p, const borrowed::Step& s) {
      if (!s.id) return;
      const Path ip = Path::raw(p, "id");
      // The walk goes on after this finding: the id is still compared and recorded, so a second
      // step using it is reported too.
      if (gives_nothing(s.kind)) {
        problem(
            ip,
            std::string("`").append(s.kind.name()).append("` gives no result: it takes no `id`"));
      }
      not_reserved(ip, *s.id);
      if (const auto* known = context.ids.find(*s.id)) {
        problem(ip, std::string("the id `")
                        .append(*s.id)
                        .append("` is already the step's at ")
                        .append(context.id_path(*known)));
      } else {
        // An entry keeps an offset and a size, not a view, because `id_paths` may move its text
        // when it grows. The offset has to be read before the path is appended.
        const std::size_t start = context.id_paths.size();
        p.append_to(context.id_paths);
        context.ids.add(*s.id, std::pair(start, context.id_paths.size() - start));
      }
    });

    // The bottom of the stack, there for the whole flow. A trigger that matches none of the
    // branches below, a schedule among them, gives only these two names.
    std::vector<Name> names{{Holds::any(), "user"}, {Holds::any(), "now"}};
    // A button may be pressed on a record of any table, so `record` has no table here and its
    // fields can't be compared with the model.
    if (script.trigger.as<Trigger::Button>()) {
      names.push_back({Holds::any(), "input"});
      names.push_back({Holds::some_record(), "record"});
    } else if (record != nullptr) {
      // `record` and `old` hold the same kind of thing, so a field of `old` is read against the
      // same table as one of `record`.
      const Holds holds = context.table ? Holds::record(*context.table) : Holds::some_record();
      names.push_back({holds, "record"});
      names.push_back({holds, "old"});
      names.push_back({Holds::any(), "event"});
    } else if (script.trigger.as<Trigger::Webhook>()) {
      names.push_back({Holds::any(), "request"});
    }
    steps(at, parsed.steps, names, context);
  }

  // The role must exist and be marked as one for scripts; a role without that mark is refused even
  // though the model has it.
  if (script.run_as) {
    const Path rp = Path::raw(sp, "runAs");
    const Role* role = model_.roles.find(*script.run_as);
    if (role == nullptr) {
      problem(rp, "no role `" + *script.run_as + "` in roles");
    } else if (!role->scripts_only) {
      problem(rp,
              "`" + *script.run_as + "` is not a role for scripts: give it `scriptsOnly: true`");
    }
  }

  const Path tp = Path::raw(sp, "trigger");
  // The table is checked here and not where the steps are, so that a script without readable steps
  // still has its trigger checked.
  if (const auto* record = script.trigger.as<Trigger::Record>()) {
    table_exists(Path::raw(tp, "table"), record->table);
  } else if (const auto* schedule = script.trigger.as<Trigger::Schedule>()) {
    if (auto parsed = cron::Schedule::parse(schedule->cron); !parsed.ok()) {
      problem(Path::raw(tp, "cron"),
              "`" + schedule->cron + "` is not a cron expression: " + parsed.error());
    }
    if (schedule->timezone && cron::zone(*schedule->timezone) == nullptr) {
      problem(Path::raw(tp, "timezone"), "`" + *schedule->timezone +
                                             "` is not a time zone: an IANA name, such as "
                                             "`Europe/Paris`");
    }
  } else if (const auto* hook = script.trigger.as<Trigger::Webhook>()) {
    // A webhook without a name goes by its script's, so a script `orders` with an unnamed hook
    // clashes with another script's hook named `orders`.
    const std::string hook_name = hook->name ? *hook->name : std::string(name);
    if (auto it = webhooks_.find(hook_name); it != webhooks_.end()) {
      problem(sp, "the webhook `" + hook_name + "` is also the script `" + it->second + "`'s");
      // The entry moves on to the latest script. If `a`, `b` and `c` share a hook, the finding on
      // `b` names `a` and the one on `c` names `b`. `webhooks_` therefore has to last from one
      // script to the next.
      it->second = std::string(name);
    } else {
      webhooks_.emplace(hook_name, std::string(name));
    }
  }
}

// The names pushed by these steps are cut off at the end, which is what keeps a result made in
// `then` from being read in `else` or after the `if`. Callers may rely on the stack having its old
// size on return.
void Checker::steps(const Path& at, const borrowed::Steps& list, std::vector<Name>& names,
                    const flow::Context& context) {
  const std::size_t mark = names.size();
  for (std::size_t i = 0; i < list.size(); ++i) step(Path::item(at, i), list[i], names, context);
  names.resize(mark);
}

// Runs in a fixed order: the arguments of the kind, the rules for `before*` flows, the service,
// the error steps, and last the step's own id. Names pushed along the way decide what the later
// parts can read, so moving a part changes which texts are accepted.
void Checker::step(const Path& at, const borrowed::Step& s, std::vector<Name>& names,
                   const flow::Context& context) {
  const Kind& kind = s.kind;
  const Path kp = Path::key(at, kind.name());
  // The table a record step names, when the model has it.
  std::optional<std::string_view> table;
  // `table` stays empty when the model lacks the table, and the checks of fields below are then
  // skipped. The step's values are still checked for their CEL.
  auto named = [&](std::string_view t) {
    if (table_exists(Path::key(kp, "table"), t)) table = t;
  };

  if (const auto* k = kind.as<Kind::If>()) {
    flow_cel(Path::key(kp, "condition"), k->condition, names);
    steps(Path::key(kp, "then"), k->then, names, context);
    steps(Path::key(kp, "else"), k->otherwise, names, context);
  } else if (const auto* k = kind.as<Kind::ForEach>()) {
    const json::Value& in_value = or_null(k->in);
    // Checked before `as` is pushed: the list is worked out outside the loop and can't read the
    // loop's own item.
    flow_value(Path::key(kp, "in"), in_value, names);
    const Path ap = Path::key(kp, "as");
    if (not_reserved(ap, k->as)) {
      // An `as` may match neither an id anywhere in the flow, even of a later step, nor a name
      // readable at this point. Two loops side by side may both use `d`, as the first has dropped
      // it by then; a loop inside the other may not.
      if (const auto* known = context.ids.find(k->as)) {
        problem(ap, std::string("`")
                        .append(k->as)
                        .append("` is the id of the step at ")
                        .append(context.id_path(*known)));
      } else if (in_scope(names, k->as)) {
        problem(ap,
                std::string("`").append(k->as).append("` is already a name here: choose another"));
      }
    }
    // `=deals.records` after a `list` step `deals` gives records of its table.
    Holds item = Holds::any();
    if (in_value.is_string()) {
      const std::string& in = in_value.get_ref<const std::string&>();
      constexpr std::string_view suffix = ".records";
      if (!in.empty() && in[0] == '=') {
        const std::string_view cel = check::trim(std::string_view(in).substr(1));
        // Works on the text alone. `=deals.records` is trimmed to `deals.records`, loses the 8
        // characters of the suffix and leaves `deals` to look up. The test of the length keeps the
        // subtraction from going below zero. A longer expression, such as one that filters the
        // records, does not end this way and its items stay of any kind.
        if (cel.size() >= 8 && cel.substr(cel.size() - suffix.size()) == suffix) {
          const std::string_view source = check::trim(cel.substr(0, cel.size() - suffix.size()));
          for (auto n = names.rbegin(); n != names.rend(); ++n) {
            if (n->name != source) continue;
            if (n->holds.kind == Holds::Kind::page) item = Holds::record(n->holds.table);
            // Stops at the innermost name that matches, page or not, since that is the one the
            // expression reads.
            break;
          }
        }
      }
    }
    // Pushed even after a finding on `as`, so the body is not flooded with findings about an
    // unknown name. `steps` restores the size it found, so `pop_back` takes off exactly this item.
    names.push_back({std::move(item), k->as});
    steps(Path::key(kp, "do"), k->body, names, context);
    names.pop_back();
  } else if (const auto* k = kind.as<Kind::Set>()) {
    // All values are checked before any name is added, so the values of one `set` can't read each
    // other: with `a` and `b` both new, `b` as `=a + 1` is checked without `a`.
    for (const auto& [name, v] : k->values) flow_value(Path::key(kp, name), *v, names);
    for (const auto& [name, v] : k->values) {
      const Path np = Path::key(kp, name);
      if (not_reserved(np, name)) {
        if (const auto* known = context.ids.find(name)) {
          problem(np, std::string("`")
                          .append(name)
                          .append("` is the result of the step at ")
                          .append(context.id_path(*known))
                          .append(": a step's result can't be set"));
        }
      }
      // Only a name not yet readable is pushed. It lasts until the list holding this `set` ends,
      // so one first set inside a `then` is gone after the `if`. Setting a name from an outer list
      // adds no entry and leaves what it is known to hold.
      if (!in_scope(names, name)) names.push_back({Holds::any(), name});
    }
  } else if (const auto* k = kind.as<Kind::Return>()) {
    flow_value(kp, *k->value, names);
    // The shape of the answer is prescribed as soon as one event is a `before*` one; otherwise a
    // flow may return any value.
    if (context.before) returned(kp, *k->value, context);
  } else if (const auto* k = kind.as<Kind::Refuse>()) {
    flow_value(kp, *k->value, names);
    // Asks for `all_before`, not `before`: with mixed events some runs would have no write left to
    // refuse.
    if (!context.all_before) {
      problem(kp, "`refuse` answers a write: it is for flows whose events are all `before*` ones");
    }
  } else if (const auto* k = kind.as<Kind::Get>()) {
    named(k->args.table);
    flow_value(Path::key(kp, "id"), *k->args.id, names);
  } else if (const auto* k = kind.as<Kind::Delete>()) {
    named(k->args.table);
    flow_value(Path::key(kp, "id"), *k->args.id, names);
  } else if (kind.as<Kind::Create>() || kind.as<Kind::Update>()) {
    // Both kinds carry the same `Write`, with the `id` optional, so one branch serves them.
    const borrowed::Write& w =
        kind.as<Kind::Create>() ? kind.as<Kind::Create>()->args : kind.as<Kind::Update>()->args;
    named(w.table);
    const Path vp = Path::key(kp, "values");
    // The two calls look at different halves of the same object: the keys as fields of the table
    // here, the texts under them as CEL or plain text below.
    if (table) flow_fields(vp, *table, *w.values);
    if (w.id) flow_value(Path::key(kp, "id"), **w.id, names);
    flow_value(vp, *w.values, names);
  } else if (const auto* k = kind.as<Kind::List>()) {
    const borrowed::List& l = k->args;
    named(l.table);
    conditions(kp, table, l.where, names);
    if (l.search) {
      const Path search = Path::raw(kp, "search");
      flow_value(Path::raw(search, "text"), *l.search->text, names);
      // A search text is checked with or without a known table; the fields to search in need the
      // table to be compared with.
      if (table) {
        const Path fields = Path::raw(search, "fields");
        for (std::size_t i = 0; i < l.search->fields.size(); ++i) {
          field(Path::item(fields, i), *table, l.search->fields[i]);
        }
      }
    }
    if (table) {
      const Path sort = Path::raw(kp, "sort");
      for (std::size_t i = 0; i < l.sort.size(); ++i) {
        const Path item = Path::item(sort, i);
        field(Path::raw(item, "field"), *table, l.sort[i].field);
      }
    }
    if (l.limit) flow_value(Path::key(kp, "limit"), **l.limit, names);
    if (l.offset) flow_value(Path::key(kp, "offset"), **l.offset, names);
  } else if (const auto* k = kind.as<Kind::Aggregate>()) {
    const borrowed::Aggregate& a = k->args;
    named(a.table);
    conditions(kp, table, a.where, names);
    if (table) {
      const Path group_by = Path::raw(kp, "groupBy");
      for (std::size_t i = 0; i < a.group_by.size(); ++i) {
        field(Path::item(group_by, i), *table, a.group_by[i]);
      }
      const Path measures = Path::key(kp, "measures");
      for (const auto& [name, measure] : a.measures) {
        const Path mp = Path::key(measures, name);
        // A measure can't bear the name of a grouped field: grouping by `stage` and naming a
        // measure `stage` is reported. Its function and field are checked all the same.
        if (std::find(a.group_by.begin(), a.group_by.end(), name) != a.group_by.end()) {
          problem(mp, std::string("`").append(name).append(
                          "` is a field of `groupBy`: name the measure otherwise"));
        }
        aggregate(mp, *table, function_name(measure.function), measure.field);
      }
    }
  } else if (const auto* k = kind.as<Kind::Http>()) {
    const borrowed::Http& h = k->args;
    flow_value(Path::key(kp, "url"), *h.url, names);
    const Path hp = Path::key(kp, "headers");
    for (const auto& [header, v] : h.headers) flow_value(Path::key(hp, header), *v, names);
    if (h.body) flow_value(Path::key(kp, "body"), **h.body, names);
  } else if (const auto* k = kind.as<Kind::Log>()) {
    flow_value(Path::key(kp, "message"), *k->args.message, names);
    if (k->args.fields) flow_value(Path::key(kp, "fields"), **k->args.fields, names);
  } else if (const auto* k = kind.as<Kind::Other>()) {
    // These kinds have no typed arguments here, so each argument is treated as a value that may
    // hold CEL at any depth.
    for (const auto& [key, arg] : k->args) {
      const json::Value& v = *arg;
      // A JSON Schema written out in the step holds no CEL.
      if (key == "schema" && !(v.is_string() && !v.get_ref<const std::string&>().empty() &&
                               v.get_ref<const std::string&>()[0] == '=')) {
        continue;
      }
      flow_value(Path::key(kp, key), v, names);
    }
  }

  if (context.before) {
    // `writes` is asked first because its finding says more. The second one catches kinds that
    // write nothing but still don't belong inside a write; a step gets one of the two at most.
    if (kind.writes()) {
      problem(kp, std::string("a `before*` flow only reads: `").append(kind.name()) +
                      "` writes or sends, in an `after*` flow");
    } else if (!reads_only(kind)) {
      problem(
          kp,
          std::string(
              "a `before*` flow runs inside the write, which waits for it: it reads records, and `")
                  .append(kind.name()) +
              "` goes in an `after*` flow");
    }
  }
  if (const auto service = kind.service()) {
    const auto& declared = context.script->services;
    if (std::find(declared.begin(), declared.end(), *service) == declared.end()) {
      problem(kp, std::string("`").append(kind.name()) +
                      std::string("` uses the service `").append(builtins::name(*service)) +
                      "`: add it to the script's `services`");
    }
  }

  // Done before the step's id is pushed: when these steps run the step has failed, so its result
  // is not there to read, while `error` is.
  if (s.on_error) {
    names.push_back({Holds::any(), "error"});
    steps(Path::key(at, "onError"), *s.on_error, names, context);
    names.pop_back();
  }

  // Last of all, so neither the step's arguments nor its error steps can read its own result. A
  // `get` on `deals` with the id `deal` makes `deal` a record of `deals`, and a `list` makes a
  // page that `forEach` recognizes. A step on an unknown table, or of another kind such as
  // `delete`, holds any value.
  if (s.id) {
    Holds holds = Holds::any();
    if (table && (kind.as<Kind::Get>() || kind.as<Kind::Create>() || kind.as<Kind::Update>())) {
      holds = Holds::record(*table);
    } else if (table && kind.as<Kind::List>()) {
      holds = Holds::page(*table);
    }
    names.push_back({std::move(holds), *s.id});
  }
}

// Null and a text starting with `=` pass: the first changes nothing and the second is known only
// when the flow runs. An object may have `values` alone, each other key getting its own finding.
// Anything else, a list or a plain text included, is refused whole.
void Checker::returned(const Path& kp, const json::Value& value, const flow::Context& context) {
  if (value.is_null()) return;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '=') return;
  }
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      if (key == "values") continue;
      problem(Path::key(kp, key),
              "a `before*` flow returns `{\"values\": {...}}`, the record's values it changes: "
              "refuse with `refuse`");
    }
    // The keys are compared with the trigger's table, so they go unchecked when the model lacks
    // it.
    if (auto it = value.find("values"); it != value.end() && context.table) {
      flow_fields(Path::key(kp, "values"), *context.table, *it);
    }
    return;
  }
  problem(kp, "a `before*` flow returns `{\"values\": {...}}`, the record's values it changes");
}

// A text starting with `=` is checked as CEL. Another text is reported only when it reads as a
// dotted path whose first part is a name here: `deal.title` is reported while `deal` is in scope
// and is plain text otherwise.
void Checker::flow_value(const Path& path, const json::Value& value,
                         const std::vector<Name>& names) {
  // Most values are one text or a plain number: no lists to gather.
  if (!value.is_structured()) {
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && text[0] == '=') {
      flow_cel(path, std::string_view(text).substr(1), names);
    } else if (const auto first = flow::looks_like_cel(text); first && in_scope(names, *first)) {
      problem(path, "`" + text + "` is a text: CEL starts with `=`, `\"=" + text + "\"`");
    }
    return;
  }
  // Every CEL text first, then the texts that look like CEL.
  flow::each_text(path, value, [&](const Path& p, const std::string& text) {
    if (!text.empty() && text[0] == '=') flow_cel(p, std::string_view(text).substr(1), names);
  });
  flow::each_text(path, value, [&](const Path& p, const std::string& text) {
    if (!text.empty() && text[0] == '=') return;
    const std::optional<std::string_view> first = flow::looks_like_cel(text);
    if (first && in_scope(names, *first)) {
      problem(p, "`" + text + "` is a text: CEL starts with `=`, `\"=" + text + "\"`");
    }
  });
}

void Checker::flow_cel(const Path& path, std::string_view cel, const std::vector<Name>& names) {
  // A flow's scope holds tens of names and an expression reads one or two:
  // the scope is cut down to those, and made whole only when one is missing
  // (its finding lists them all).
  const Compiled& compiled = compile(cel);
  // A text that did not parse gets the whole scope as well. `flow_scope_` is a member used again
  // for each text, so it holds good only until the next call.
  if (!compiled.parsed.ok() || !flow::scope_for(names, compiled.reads, flow_scope_)) {
    flow::scope_of(names, flow_scope_);
  }
  report(path, cel, compiled, flow_scope_);
}

// A value that is not an object, such as a text starting with `=`, has keys known only at run time
// and is passed over. The values under the keys are the caller's to check.
void Checker::flow_fields(const Path& path, std::string_view table, const json::Value& value) {
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) field(Path::key(path, key), table, key);
}

void Checker::conditions(const Path& kp, std::optional<std::string_view> table,
                         const std::vector<borrowed::Condition>& where,
                         const std::vector<Name>& names) {
  const Path wp = Path::raw(kp, "where");
  for (std::size_t i = 0; i < where.size(); ++i) {
    const Path cp = Path::item(wp, i);
    if (table) field(Path::key(cp, "field"), *table, where[i].field);
    // A condition may come without a value; it is then checked as null, which gives no finding
    // here.
    flow_value(Path::key(cp, "value"), or_null(where[i].value), names);
  }
}

// Serves both the `aggregate` step and the charts and indicators of screens. `count` must have no
// field and the four others need one that holds numbers.
void Checker::aggregate(const Path& mp, std::string_view table, std::string_view function,
                        std::optional<std::string_view> field) {
  static constexpr std::string_view number[] = {"number"};
  if (function == "count") {
    if (field) problem(Path::key(mp, "field"), "`count` counts records: it takes no field");
    return;
  }
  // A function not known here is passed over without a finding.
  if (function != "sum" && function != "avg" && function != "min" && function != "max") return;
  if (field) {
    typed_field(Path::key(mp, "field"), table, *field, number);
  } else {
    problem(mp, std::string("`").append(function).append("` needs a number field: give `field`"));
  }
}

}  // namespace velmo_core::loader::check
