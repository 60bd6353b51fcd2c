// The checks of scripts: a flow or a legacy Python file, the trigger and
// `runAs`, and each step of a flow against the model and against the names
// the steps before it made. Names live as a stack: a list of steps sees the
// names made before it and by its own earlier steps, and drops its own when
// it ends.

#include "velmo_core/model/check/flow.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "velmo_core/cron.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/model/check.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::model::check {
namespace flow {
namespace {

// Checks one script at a time and adds what it finds to the checker's list of problems. A flow is
// parsed, its whole tree is walked to gather the steps' ids into a context, and then `steps` and
// `step` call each other down the nested lists with a stack of names. The ids must come first,
// since a loop variable or a `set` name is compared with steps that stand later too. Values pass
// through `flow_value` to `flow_cel`, which turns the stack into the scope that `expr` checks
// against. The trigger and `runAs` are checked whether or not there were steps to read.
bool identifier(std::string_view part) {
  if (part.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(part[0])) return false;
  return std::all_of(part.begin() + 1, part.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

// Gathers the texts that don't start with `=`, each with its pointer. With `at` as `/v`, the value
// `{"a": ["x", "=y"]}` gives one pair, `/v/a/0` and `x`. The views in `out` point into the strings
// of `value`, so `value` must outlive them.
void literal_texts(std::string_view at, const json::Value& value,
                   std::vector<std::pair<std::string, std::string_view>>& out) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty() || s[0] != '=') out.emplace_back(std::string(at), s);
  } else if (value.is_array()) {
    std::size_t i = 0;
    for (const json::Value& item : value) {
      // The index grows for every item, also for those that add nothing, so the pointer keeps
      // matching the place in the JSON.
      literal_texts(std::string(at) + "/" + std::to_string(i++), item, out);
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) literal_texts(pointer(at, key), item, out);
  }
}

// Gives the first part when the whole text is identifiers joined by dots: `record.owner.name`
// gives `record`. `3.5` fails on its first part, `Done.` on the empty part after the dot, and a
// text with no dot is turned down at once. A match is no proof of CEL, as `report.pdf` matches
// too, so callers also ask whether the first part is a name in scope.
std::optional<std::string_view> looks_like_cel(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('.', start);
    // For the last part `end` is `npos`, which as a length makes `substr` take all that is left.
    // Two dots in a row give an empty part, which `identifier` refuses.
    if (!identifier(text.substr(start, end == std::string_view::npos ? end : end - start))) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return text.substr(0, dot);
}

}  // namespace flow

namespace {

using flow::Holds;
using flow::Name;
using flows::Kind;

bool is_before(RecordEvent e) {
  return e == RecordEvent::before_create || e == RecordEvent::before_update ||
         e == RecordEvent::before_delete;
}

// The kinds that give no result to keep under an id.
bool gives_nothing(const Kind& k) {
  return k.as<Kind::If>() || k.as<Kind::Set>() || k.as<Kind::Return>() || k.as<Kind::Refuse>() ||
         k.as<Kind::ForEach>();
}

// The kinds a `before*` flow may run, besides reading records.
bool reads_only(const Kind& k) {
  return k.as<Kind::If>() || k.as<Kind::ForEach>() || k.as<Kind::Set>() || k.as<Kind::Return>() ||
         k.as<Kind::Refuse>() || k.as<Kind::Get>() || k.as<Kind::List>() ||
         k.as<Kind::Aggregate>() || k.as<Kind::Log>();
}

bool in_scope(const std::vector<Name>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const Name& n) { return n.name == name; });
}

// Gives the spelling that `aggregate` compares, so the enum of a flow's measures and the JSON text
// of a screen's block go through the same check.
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
  // Reached only by a value outside the enumerators. The switch has no `default`, so compilers can
  // warn when an enumerator is added without its case.
  return "count";
}

}  // namespace

// The tests on `steps` and `file` form one chain, so a script gets at most one problem about its
// shape, and only the last branch looks into the steps. A script with just a `file` passes
// straight on to the checks of `runAs` and the trigger.
void Checker::flow(std::string_view name, const Script& script) {
  const std::string sp = pointer("/scripts", name);

  if (script.steps && script.file) {
    problem(sp, "a script has `steps`, its flow, or a Python `file`: not both");
  } else if (!script.steps && !script.file) {
    problem(sp, "a script needs `steps`, its flow");
  } else if (script.steps && script.steps->empty()) {
    problem(sp + "/steps", "a flow needs at least one step");
  } else if (script.steps) {
    const std::string at = sp + "/steps";
    flows::Parsed parsed = flows::parse(at, *script.steps);
    problems_.insert(problems_.end(), std::make_move_iterator(parsed.problems.begin()),
                     std::make_move_iterator(parsed.problems.end()));

    // One context serves every step of the flow, nested ones included. `script` and `ids` are read
    // by `step` later on, so the context has to be complete before `steps` is called.
    flow::Context context;
    context.script = &script;
    const Trigger::Record* record = script.trigger.as<Trigger::Record>();
    if (record != nullptr) {
      // A table the model lacks stays out of the context, and `record` and `old` then count as
      // records of an unknown table. The trigger check at the end deals with the missing table
      // itself.
      if (model_.data.tables.contains(record->table)) context.table = record->table;
      // The two flags differ when events are mixed. With `before_create` and one event that isn't
      // a `before*` one, `before` is true and `all_before` false: the flow is held to reading, yet
      // may not use `refuse`.
      context.before = std::any_of(record->events.begin(), record->events.end(), is_before);
      // `all_of` is true for an empty list, so without the first test a trigger with no events
      // would count as a `before*` one.
      context.all_before = !record->events.empty() &&
                           std::all_of(record->events.begin(), record->events.end(), is_before);
    }

    // Covers the steps at every depth, so an id must be unique in the whole flow, even between two
    // branches that can't see each other's names. The first step to use an id keeps it, and each
    // later one is reported with the first one's place.
    flows::walk(at, parsed.steps, [&](const std::string& p, const flows::Step& s) {
      if (!s.id) return;
      const std::string ip = p + "/id";
      // After this problem the id is still recorded, and `step` still puts it in scope when it
      // gets there.
      if (gives_nothing(s.kind)) {
        problem(
            ip,
            std::string("`").append(s.kind.name()).append("` gives no result: it takes no `id`"));
      }
      not_reserved(ip, *s.id);
      if (auto it = context.ids.find(*s.id); it != context.ids.end()) {
        problem(ip, "the id `" + *s.id + "` is already the step's at " + it->second);
      } else {
        context.ids.emplace(*s.id, p);
      }
    });

    // These names lie below the mark that the outermost `steps` takes, so they stay visible
    // through the whole flow. `user` and `now` are there whatever the trigger; a trigger with no
    // branch below adds nothing to them.
    std::vector<Name> names{{Holds::any(), "user"}, {Holds::any(), "now"}};
    if (script.trigger.as<Trigger::Button>()) {
      names.push_back({Holds::any(), "input"});
      names.push_back({Holds::some_record(), "record"});
    } else if (record != nullptr) {
      // `record` and `old` are rows of the same table, so they share one `Holds`. When the table
      // is known, `flow_cel` passes it on for both.
      const Holds holds = context.table ? Holds::record(*context.table) : Holds::some_record();
      names.push_back({holds, "record"});
      names.push_back({holds, "old"});
      names.push_back({Holds::any(), "event"});
    } else if (script.trigger.as<Trigger::Webhook>()) {
      names.push_back({Holds::any(), "request"});
    }
    steps(at, parsed.steps, names, context);
  }

  // Stands outside the chain on `steps`, so it holds for a script with a `file` as well. The role
  // must exist and also be marked for scripts: an ordinary role of the model is refused.
  if (script.run_as) {
    const std::string rp = sp + "/runAs";
    const Role* role = model_.roles.find(*script.run_as);
    if (role == nullptr) {
      problem(rp, "no role `" + *script.run_as + "` in roles");
    } else if (!role->scripts_only) {
      problem(rp,
              "`" + *script.run_as + "` is not a role for scripts: give it `scriptsOnly: true`");
    }
  }

  if (const auto* record = script.trigger.as<Trigger::Record>()) {
    table_exists(sp + "/trigger/table", record->table);
  } else if (const auto* schedule = script.trigger.as<Trigger::Schedule>()) {
    if (auto parsed = cron::Schedule::parse(schedule->cron); !parsed.ok()) {
      problem(sp + "/trigger/cron",
              "`" + schedule->cron + "` is not a cron expression: " + parsed.error());
    }
    if (schedule->timezone && cron::zone(*schedule->timezone) == nullptr) {
      problem(sp + "/trigger/timezone", "`" + *schedule->timezone +
                                            "` is not a time zone: an IANA name, such as "
                                            "`Europe/Paris`");
    }
  } else if (const auto* hook = script.trigger.as<Trigger::Webhook>()) {
    // A hook without a name goes by its script's name, so it can clash with another script that
    // gives that same name outright.
    const std::string hook_name = hook->name ? *hook->name : std::string(name);
    if (auto it = webhooks_.find(hook_name); it != webhooks_.end()) {
      problem(sp, "the webhook `" + hook_name + "` is also the script `" + it->second + "`'s");
      // The map outlives this call and keeps the latest script. If `a`, `b` and `c` share a hook
      // name and are checked in that order, the problem on `b` names `a` and the one on `c` names
      // `b`.
      it->second = std::string(name);
    } else {
      webhooks_.emplace(hook_name, std::string(name));
    }
  }
}

// Checks a list in order, so that each step sees what the earlier ones pushed. Cutting the stack
// back to `mark` drops the ids and `set` names of this list: a name first set inside `then` is
// unknown in `else` and after the `if`.
void Checker::steps(const std::string& at, const flows::Steps& list, std::vector<Name>& names,
                    const flow::Context& context) {
  const std::size_t mark = names.size();
  // One string for the pointers of the whole list, each step's in turn.
  std::string p;
  // The 8 spare characters hold the slash and an index of up to seven digits, so the string needs
  // no new memory as it is refilled.
  p.reserve(at.size() + 8);
  for (std::size_t i = 0; i < list.size(); ++i) {
    p.assign(at);
    p += '/';
    p += std::to_string(i);
    step(p, list[i], names, context);
  }
  names.resize(mark);
}

// The order matters: first the parts of the kind, nested lists included, then the rules on
// `before*` flows and services, then `onError`, and last the step's own id. So neither a step's
// values nor its `onError` can use the step's own result.
void Checker::step(const std::string& at, const flows::Step& s, std::vector<Name>& names,
                   const flow::Context& context) {
  const Kind& kind = s.kind;
  const std::string kp = pointer(at, kind.name());
  // The table a record step names, when the model has it.
  std::optional<std::string> table;
  // `table` stays empty when the model lacks the table. The checks of field names are then
  // skipped, while the CEL in the step is still checked.
  auto named = [&](const std::string& t) {
    if (table_exists(pointer(kp, "table"), t)) table = t;
  };

  if (const auto* k = kind.as<Kind::If>()) {
    flow_cel(pointer(kp, "condition"), k->condition, names);
    // Both branches start from the same names, because `steps` removes what `then` added before
    // `else` is read.
    steps(pointer(kp, "then"), k->then, names, context);
    steps(pointer(kp, "else"), k->otherwise, names, context);
  } else if (const auto* k = kind.as<Kind::ForEach>()) {
    // Checked before the loop variable is pushed, so `in` can't refer to the item it is about to
    // give.
    flow_value(pointer(kp, "in"), k->in, names);
    const std::string ap = pointer(kp, "as");
    if (not_reserved(ap, k->as)) {
      // The ids come from the whole flow, so a clash with a later step is caught as well. The
      // second test catches names in scope that aren't ids, such as an outer loop's variable.
      if (auto it = context.ids.find(k->as); it != context.ids.end()) {
        problem(ap, "`" + k->as + "` is the id of the step at " + it->second);
      } else if (in_scope(names, k->as)) {
        problem(ap, "`" + k->as + "` is already a name here: choose another");
      }
    }
    // `=deals.records` after a `list` step `deals` gives records of its table.
    Holds item = Holds::any();
    if (k->in.is_string()) {
      const std::string& in = k->in.get_ref<const std::string&>();
      constexpr std::string_view suffix = ".records";
      if (!in.empty() && in[0] == '=') {
        const std::string_view cel = text::trim(std::string_view(in).substr(1));
        // The 8 is the length of `.records`, and the test keeps the subtraction from wrapping
        // round on a shorter text. For `=deals.records` the trimmed CEL has 13 characters, so the
        // first 5, `deals`, become `source`.
        if (cel.size() >= 8 && cel.substr(cel.size() - suffix.size()) == suffix) {
          const std::string_view source = text::trim(cel.substr(0, cel.size() - suffix.size()));
          // Searched from the innermost name outwards, stopping at the first match even if it
          // holds no page. A name that hides a `list` result must not borrow its table.
          for (auto n = names.rbegin(); n != names.rend(); ++n) {
            if (n->name != source) continue;
            if (n->holds.kind == Holds::Kind::page) item = Holds::record(n->holds.table);
            break;
          }
        }
      }
    }
    // Pushed even when the name was reported above, so that the body is checked with its variable
    // in scope. `steps` leaves the stack at the size it found, which is why one `pop_back` removes
    // exactly this name.
    names.push_back({std::move(item), k->as});
    steps(pointer(kp, "do"), k->body, names, context);
    names.pop_back();
  } else if (const auto* k = kind.as<Kind::Set>()) {
    // All the values are checked before any name is pushed, so a value can't use a name that the
    // same `set` makes.
    for (const auto& [name, v] : k->values) flow_value(pointer(kp, name), v, names);
    for (const auto& [name, v] : k->values) {
      const std::string np = pointer(kp, name);
      if (not_reserved(np, name)) {
        if (auto it = context.ids.find(name); it != context.ids.end()) {
          problem(np, "`" + name + "` is the result of the step at " + it->second +
                          ": a step's result can't be set");
        }
      }
      // A name already visible isn't pushed again. A new one stays until the list that holds this
      // step ends.
      if (!in_scope(names, name)) names.push_back({Holds::any(), name});
    }
  } else if (const auto* k = kind.as<Kind::Return>()) {
    flow_value(kp, k->value, names);
    // Asks for `before`, not `all_before`: one `before*` event among others is enough to fix the
    // shape of what is returned.
    if (context.before) returned(kp, k->value, context);
  } else if (const auto* k = kind.as<Kind::Refuse>()) {
    flow_value(kp, k->value, names);
    if (!context.all_before) {
      problem(kp, "`refuse` answers a write: it is for flows whose events are all `before*` ones");
    }
  } else if (const auto* k = kind.as<Kind::Get>()) {
    named(k->args.table);
    flow_value(pointer(kp, "id"), k->args.id, names);
  } else if (const auto* k = kind.as<Kind::Delete>()) {
    named(k->args.table);
    flow_value(pointer(kp, "id"), k->args.id, names);
  } else if (kind.as<Kind::Create>() || kind.as<Kind::Update>()) {
    // The branch is entered only when one of the two kinds matches, so the pointer taken here is
    // never null.
    const flows::Write& w =
        kind.as<Kind::Create>() ? kind.as<Kind::Create>()->args : kind.as<Kind::Update>()->args;
    named(w.table);
    const std::string vp = pointer(kp, "values");
    if (table) flow_fields(vp, *table, w.values);
    if (w.id) flow_value(pointer(kp, "id"), *w.id, names);
    // Runs even if the table is unknown: `flow_fields` above looks at the keys alone, this at the
    // CEL in the values.
    flow_value(vp, w.values, names);
  } else if (const auto* k = kind.as<Kind::List>()) {
    const flows::List& l = k->args;
    named(l.table);
    conditions(kp, table, l.where, names);
    if (l.search) {
      flow_value(kp + "/search/text", l.search->text, names);
      if (table) {
        for (std::size_t i = 0; i < l.search->fields.size(); ++i) {
          field(kp + "/search/fields/" + std::to_string(i), *table, l.search->fields[i]);
        }
      }
    }
    if (table) {
      for (std::size_t i = 0; i < l.sort.size(); ++i) {
        field(kp + "/sort/" + std::to_string(i) + "/field", *table, l.sort[i].field);
      }
    }
    if (l.limit) flow_value(pointer(kp, "limit"), *l.limit, names);
    if (l.offset) flow_value(pointer(kp, "offset"), *l.offset, names);
  } else if (const auto* k = kind.as<Kind::Aggregate>()) {
    const flows::Aggregate& a = k->args;
    named(a.table);
    conditions(kp, table, a.where, names);
    if (table) {
      for (std::size_t i = 0; i < a.group_by.size(); ++i) {
        field(kp + "/groupBy/" + std::to_string(i), *table, a.group_by[i]);
      }
      for (const auto& [name, measure] : a.measures) {
        const std::string mp = pointer(pointer(kp, "measures"), name);
        // A measure and a field of `groupBy` can't share a name. With `groupBy` holding `stage`, a
        // measure called `stage` is reported, and its function and field are still checked.
        if (std::find(a.group_by.begin(), a.group_by.end(), name) != a.group_by.end()) {
          problem(mp, "`" + name + "` is a field of `groupBy`: name the measure otherwise");
        }
        aggregate(mp, *table, function_name(measure.function),
                  measure.field ? std::optional<std::string_view>(*measure.field) : std::nullopt);
      }
    }
  } else if (const auto* k = kind.as<Kind::Http>()) {
    const flows::Http& h = k->args;
    flow_value(pointer(kp, "url"), h.url, names);
    const std::string hp = pointer(kp, "headers");
    for (const auto& [header, v] : h.headers) flow_value(pointer(hp, header), v, names);
    if (h.body) flow_value(pointer(kp, "body"), *h.body, names);
  } else if (const auto* k = kind.as<Kind::Log>()) {
    flow_value(pointer(kp, "message"), k->args.message, names);
    if (k->args.fields) flow_value(pointer(kp, "fields"), *k->args.fields, names);
  } else if (const auto* k = kind.as<Kind::Other>()) {
    for (const auto& [key, v] : k->args) {
      // A JSON Schema written out in the step holds no CEL.
      if (key == "schema" && !(v.is_string() && !v.get_ref<const std::string&>().empty() &&
                               v.get_ref<const std::string&>()[0] == '=')) {
        // A text inside a schema may look like CEL without being meant as such. A `schema` that is
        // itself a text starting with `=` doesn't come here and is checked like any other
        // argument.
        continue;
      }
      flow_value(pointer(kp, key), v, names);
    }
  }

  // Nested steps get the same context, so a write inside `then` is reported at its own place.
  // `reads_only` lists what is allowed: a new kind is refused in `before*` flows until it is added
  // there.
  if (context.before) {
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

  if (s.on_error) {
    // `error` exists just for the steps of `onError` and is taken off again before the step's id
    // goes on.
    names.push_back({Holds::any(), "error"});
    steps(pointer(at, "onError"), *s.on_error, names, context);
    names.pop_back();
  }

  // Remembers what the result holds, for the steps that follow: one record after `get`, `create`
  // or `update`, a page after `list`. The page is what lets a later `forEach` over `.records` know
  // its table. With an unknown table, or another kind, it is `any`.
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

// Accepts null, a text starting with `=`, whose result can't be known here, and an object with no
// key but `values`. Each other key gets its own problem; a list, a number or a plain text gets the
// one at the end.
void Checker::returned(std::string_view kp, const json::Value& value,
                       const flow::Context& context) {
  if (value.is_null()) return;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '=') return;
  }
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      if (key == "values") continue;
      problem(pointer(kp, key),
              "a `before*` flow returns `{\"values\": {...}}`, the record's values it changes: "
              "refuse with `refuse`");
    }
    if (auto it = value.find("values"); it != value.end() && context.table) {
      flow_fields(pointer(kp, "values"), *context.table, *it);
    }
    return;
  }
  problem(std::string(kp),
          "a `before*` flow returns `{\"values\": {...}}`, the record's values it changes");
}

// A text starting with `=` goes to `flow_cel` without that sign. Another text is reported only if
// it looks like CEL and starts with a name in scope: with `user` visible, `user.name` brings the
// hint `"=user.name"`, while `report.pdf` passes unless something is called `report`. A list or
// object gets the same two checks on the texts inside it, in two passes.
void Checker::flow_value(std::string_view path, const json::Value& value,
                         const std::vector<Name>& names) {
  // Most values are one text or a plain number: no lists to gather.
  if (!value.is_structured()) {
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && text[0] == '=') {
      flow_cel(path, std::string_view(text).substr(1), names);
    } else if (const auto first = flow::looks_like_cel(text); first && in_scope(names, *first)) {
      problem(std::string(path),
              "`" + text + "` is a text: CEL starts with `=`, `\"=" + text + "\"`");
    }
    return;
  }
  std::vector<std::pair<std::string, std::string_view>> cel;
  flows::cel_in(path, value, cel);
  for (const auto& [p, text] : cel) flow_cel(p, text, names);

  std::vector<std::pair<std::string, std::string_view>> texts;
  flow::literal_texts(path, value, texts);
  for (const auto& [p, text] : texts) {
    const std::optional<std::string_view> first = flow::looks_like_cel(text);
    if (first && in_scope(names, *first)) {
      const std::string t(text);
      problem(p, "`" + t + "` is a text: CEL starts with `=`, `\"=" + t + "\"`");
    }
  }
}

void Checker::flow_cel(std::string_view path, std::string_view cel,
                       const std::vector<Name>& names) {
  // The scope is rebuilt for every text of a flow, from tens of names:
  // its lists keep their room between calls, and a name is looked for
  // among the inner ones only when a cheap sign says it may be there.
  Scope& scope = flow_scope_;
  // The scope is a member used again and again, so everything set below has to be cleared here.
  // Anything left over would let a name from an earlier text pass in this one.
  scope.record = scope.user = scope.now = false;
  scope.record_table.reset();
  scope.record_variables.clear();
  scope.plain_variables.clear();
  std::vector<std::string_view>& seen = seen_;
  seen.clear();
  std::array<std::uint64_t, 4> signs{};
  // Goes from the innermost name outwards, so when a name occurs twice the inner one is kept and
  // the outer one is skipped.
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    const std::string_view name = n->name;
    std::uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    // Eight bits of the hash choose one of 256 marks: two pick the word, six the bit in it. A hash
    // of 200 falls in word 3, as 200 / 64 is 3, at bit 8, the remainder.
    std::uint64_t& word = signs[(h >> 6) % 4];
    const std::uint64_t sign = std::uint64_t{1} << (h % 64);
    // A clear bit proves the name is new and spares the search. A set bit may come from another
    // name with the same mark, so `seen` has to confirm it.
    if ((word & sign) != 0 && std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    word |= sign;
    seen.push_back(name);
    const bool of_table = n->holds.kind == Holds::Kind::record;
    if (name == "now") {
      scope.now = true;
    } else if (name == "user") {
      scope.user = true;
    } else if (name == "record") {
      scope.record = true;
      if (of_table) scope.record_table = n->holds.table;
    } else if (of_table) {
      scope.record_variables.emplace_back(name, n->holds.table);
    } else {
      scope.plain_variables.push_back(name);
    }
  }
  expr(path, cel, scope);
}

// Looks at the keys only. A value that isn't an object, such as a text with CEL, has no keys to
// compare and passes.
void Checker::flow_fields(std::string_view path, std::string_view table, const json::Value& value) {
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) field(pointer(path, key), table, key);
}

void Checker::conditions(std::string_view kp, std::optional<std::string_view> table,
                         const std::vector<flows::Condition>& where,
                         const std::vector<Name>& names) {
  for (std::size_t i = 0; i < where.size(); ++i) {
    const std::string cp = std::string(kp) + "/where/" + std::to_string(i);
    if (table) field(pointer(cp, "field"), *table, where[i].field);
    flow_value(pointer(cp, "value"), where[i].value, names);
  }
}

// Serves the measures of flows and the `chart` and `indicator` blocks. `count` must have no field;
// the other four need one of type number, `min` and `max` included.
void Checker::aggregate(std::string_view mp, std::string_view table, std::string_view function,
                        std::optional<std::string_view> field) {
  static constexpr std::string_view number[] = {"number"};
  if (function == "count") {
    if (field) problem(pointer(mp, "field"), "`count` counts records: it takes no field");
    return;
  }
  // `function` can be any text when it comes from a block's JSON. One that isn't known here is
  // passed over without a problem.
  if (function != "sum" && function != "avg" && function != "min" && function != "max") return;
  if (field) {
    typed_field(pointer(mp, "field"), table, *field, number);
  } else {
    problem(std::string(mp),
            std::string("`").append(function).append("` needs a number field: give `field`"));
  }
}

}  // namespace velmo_core::model::check
