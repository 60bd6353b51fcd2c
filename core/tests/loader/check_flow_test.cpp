// The flow checks of scripts, seen through `validate`: each case puts one
// script into a sound app and expects exactly the problems listed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/check.hpp"
#include "velmo_core/loader/loader.hpp"

namespace velmo_core::loader::check {
namespace {

// A sound app with no scripts, which the cases fill in. The expected messages quote it: `deals`
// and `people` are listed as the tables, and `owner` is a relation, so a path such as
// `d.owner.name` crosses from one table into the other. `member` is an ordinary role and `robot` a
// `scriptsOnly` one, which lets a case pick a `runAs` that is refused or accepted. It must
// validate as it stands, because the scope test at the end takes its tables from it; a fault added
// here would also show up in the other cases.
constexpr std::string_view base_app = R"({
  "format": 1,
  "app": {"name": "Deals", "defaultScreen": "home"},
  "data": {"tables": {
    "deals": {"label": "Deal", "fields": {
      "title": {"type": "text", "label": "Title"},
      "amount": {"type": "number", "label": "Amount"},
      "stage": {"type": "choice", "label": "Stage", "options": [{"value": "new"}]},
      "owner": {"type": "relation", "label": "Owner", "table": "people"}
    }},
    "people": {"label": "Person", "fields": {"name": {"type": "text", "label": "Name"}}}
  }},
  "roles": {
    "member": {"tables": {"deals": {"ops": ["read"]}}},
    "robot": {"scriptsOnly": true, "tables": {"deals": {"ops": ["read"]}}}
  },
  "scripts": {},
  "screens": {"home": {"title": "Home", "body": [{"type": "account", "id": "me"}]}}
})";

using Lines = std::vector<std::string>;

// The problems of the base app holding these scripts (a JSON object).
Lines problems(std::string_view scripts) {
  // Parsed afresh on each call, so that one case's scripts can't leak into the next.
  json::Value doc = *json::parse(base_app);
  auto s = json::parse(scripts);
  EXPECT_TRUE(s.ok()) << scripts;
  // Replaces the whole `scripts` object, which is why the expected paths begin at `/scripts/`
  // followed by the case's own script names.
  doc["scripts"] = *s;
  auto m = validate(std::move(doc));
  Lines out;
  // A sound app gives an empty list, so a case that expects `{}` states that nothing at all is
  // reported.
  if (m.ok()) return out;
  // Path and message are joined in the order `validate` reports them. That order is part of what
  // the cases pin down.
  for (const Problem& p : m.error()) out.push_back(p.path + " | " + p.message);
  return out;
}

// One script object and the full list of its problems, as `path | message` lines. The list is
// compared whole, so a missing, extra or reordered problem fails the case.
struct Case {
  const char* name;
  const char* scripts;
  Lines expected;
};

// `EXPECT_EQ` rather than `ASSERT_EQ` lets the remaining cases run after a failure, and the
// printed name tells which case of the test it was.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(problems(c.scripts), c.expected) << c.name;
}

// What a script must have before its steps matter. In the first case the order is steps, then
// `runAs`, then trigger. With both `steps` and `file`, the step on the missing table `ghosts`
// draws no finding of its own, since only the conflict is told. A step the reader refuses is
// likewise the only problem listed, with no added complaint that the script lacks a flow.
TEST(FlowCheck, ScriptShape) {
  run({
      {"an empty flow, with its runAs and trigger problems",
       R"({"s": {"trigger": {"type": "record", "table": "ghosts", "events": ["afterCreate"]}, "runAs": "member", "steps": []}})",
       {"/scripts/s/steps | a flow needs at least one step",
        "/scripts/s/runAs | `member` is not a role for scripts: give it `scriptsOnly: true`",
        "/scripts/s/trigger/table | no table `ghosts` in data.tables: the tables are deals, "
        "people"}},
      {"steps and a file: no step looked at",
       R"({"s": {"trigger": {"type": "button"}, "file": "scripts/s.py", "steps": [{"get": {"table": "ghosts", "id": "=x"}}]}})",
       {"/scripts/s | a script has `steps`, its flow, or a Python `file`: not both"}},
      {"a legacy Python script alone is no flow problem",
       R"({"s": {"trigger": {"type": "button"}, "file": "scripts/s.py", "runAs": "ghost"}})",
       {"/scripts/s/runAs | no role `ghost` in roles"}},
      {"neither",
       R"({"s": {"trigger": {"type": "button"}}})",
       {"/scripts/s | a script needs `steps`, its flow"}},
      {"steps the reader refuses stand for themselves",
       R"({"s": {"trigger": {"type": "button"}, "steps": [{"get": {"table": "deals", "id": "=input.id"}, "log": {"message": "x"}}]}})",
       {"/scripts/s/steps/0 | a step has one kind: `get` and `log` are two steps, one after the "
        "other"}},
  });
}

// Ids are unique across the whole flow, not per branch: the `d` inside `then` holds the name
// against both later steps, and each of them is told of that first place rather than of the
// nearest one. A handler's steps count after the steps inside the step it belongs to, so of the
// two `a` the one in `onError` is the repeat. An empty `then` or `do` is accepted, unlike an empty
// flow.
TEST(FlowCheck, Ids) {
  run({
      {"one id in an `if` branch, after it, and once more",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"if": {"condition": "=true", "then": [{"id": "d", "get": {"table": "deals", "id": "=input.id"}}]}},
            {"id": "d", "get": {"table": "deals", "id": "=input.id"}},
            {"id": "d", "get": {"table": "deals", "id": "=input.id"}}]}})",
       {"/scripts/s/steps/1/id | the id `d` is already the step's at /scripts/s/steps/0/if/then/0",
        "/scripts/s/steps/2/id | the id `d` is already the step's at "
        "/scripts/s/steps/0/if/then/0"}},
      {"an id that is a run's variable; an `if` with an id",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"id": "now", "get": {"table": "deals", "id": "=input.id"}},
            {"id": "x", "if": {"condition": "=true", "then": []}}]}})",
       {"/scripts/s/steps/0/id | `now` is one of the run's variables: choose another name",
        "/scripts/s/steps/1/id | `if` gives no result: it takes no `id`"}},
      {"an error handler's step ids come after the steps inside",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"forEach": {"in": "=[1]", "as": "i", "do": [{"id": "a", "log": {"message": "x"}}]},
             "onError": [{"id": "a", "log": {"message": "=error"}}]}]}})",
       {"/scripts/s/steps/0/onError/0/id | the id `a` is already the step's at "
        "/scripts/s/steps/0/forEach/do/0"}},
  });
}

// Enough ids that their table grows several times, with names alike: each
// id given again is told against the step that had it first, and a loop's
// name or a set name that is an id against that step.
TEST(FlowCheck, ManyIds) {
  // The inside of the `steps` array, built up as JSON text. A step's index is the number of `add`
  // calls before it, and the expected paths depend on that.
  std::string steps;
  // The comma goes in front of every step but the first, because JSON allows none after the last.
  auto add = [&](const std::string& step) {
    if (!steps.empty()) steps += ",";
    steps += step;
  };
  // The raw literals end at `)"`, so the first one is `{"id": "` and the second opens with the
  // quote that closes the id. The `log` step is there only to carry the id.
  auto logged = [](const std::string& id) {
    return R"({"id": ")" + id + R"(", "log": {"message": "x"}})";
  };
  // `s0` to `s39` land at indexes 0 to 39, so an id's number is also its step's index: `s17` is
  // found at `/scripts/s/steps/17`.
  for (int k = 0; k < 40; ++k) add(logged("s" + std::to_string(k)));
  // These take indexes 40 to 46. The first three repeat an id and must be reported. `s40`, `s`,
  // `s390` and `s1_` are new ids that share a beginning with earlier ones, so a lookup that
  // compared only part of a name would report them wrongly.
  for (const char* id : {"s0", "s39", "s17", "s40", "s", "s390", "s1_"}) add(logged(id));
  // Index 47. The loop's name is checked against step ids too, and `s25` belongs to the step at
  // index 25.
  add(R"({"forEach": {"in": "=[1]", "as": "s25", "do": [{"log": {"message": "x"}}]}})");
  // Index 48. `s3` is a step's id and is refused, while `s41` is free, since the ids made above
  // stop at `s40`; so only one of the two names gives a problem.
  add(R"({"set": {"s3": "=1", "s41": "=2"}})");
  const std::string scripts = R"({"s": {"trigger": {"type": "button"}, "steps": [)" + steps + "]}}";
  // Five problems for 49 steps: three repeated ids, the loop's name and the set name. Nothing is
  // listed for indexes 43 to 46, which shows that the look-alike ids were told apart.
  EXPECT_EQ(
      problems(scripts),
      (Lines{"/scripts/s/steps/40/id | the id `s0` is already the step's at /scripts/s/steps/0",
             "/scripts/s/steps/41/id | the id `s39` is already the step's at "
             "/scripts/s/steps/39",
             "/scripts/s/steps/42/id | the id `s17` is already the step's at "
             "/scripts/s/steps/17",
             "/scripts/s/steps/47/forEach/as | `s25` is the id of the step at "
             "/scripts/s/steps/25",
             "/scripts/s/steps/48/set/s3 | `s3` is the result of the step at "
             "/scripts/s/steps/3: a step's result can't be set"}));
}

// The third script gives its webhook no name and still clashes, because its own key `in` then
// serves as the name. Each clash names the closest earlier script with that webhook, so `in` is
// told of `b` and not of `a`; repeated step ids, by contrast, point to the first holder.
TEST(FlowCheck, Webhooks) {
  run({
      {"three scripts whose webhooks share a name",
       R"({"a": {"trigger": {"type": "webhook", "name": "in", "auth": {"type": "header", "header": "X-K", "secret": "K"}}, "runAs": "robot", "steps": [{"return": "=request"}]},
           "b": {"trigger": {"type": "webhook", "name": "in", "auth": {"type": "header", "header": "X-K", "secret": "K"}}, "runAs": "robot", "steps": [{"return": null}]},
           "in": {"trigger": {"type": "webhook", "auth": {"type": "header", "header": "X-K", "secret": "K"}}, "runAs": "robot", "steps": [{"return": null}]}})",
       {"/scripts/b | the webhook `in` is also the script `a`'s",
        "/scripts/in | the webhook `in` is also the script `b`'s"}},
  });
}

// The cron and the zone are checked independently, so one bad trigger gives both problems: minute
// 61 lies outside 0 to 59, and the zone is unknown. The zone may be left out, and day names with a
// range, such as `mon-fri`, are accepted.
TEST(FlowCheck, Schedules) {
  run({
      {"a cron that is none, and a zone that is none",
       R"({"s": {"trigger": {"type": "schedule", "cron": "61 * * * *", "timezone": "Mars/Olympus"}, "runAs": "robot", "steps": [{"return": null}]}})",
       {"/scripts/s/trigger/cron | `61 * * * *` is not a cron expression: the minute `61` is out "
        "of its range, 0 to 59",
        "/scripts/s/trigger/timezone | `Mars/Olympus` is not a time zone: an IANA name, such as "
        "`Europe/Paris`"}},
      {"a sound schedule with and without a zone",
       R"({"s": {"trigger": {"type": "schedule", "cron": "0 8 * * mon-fri", "timezone": "Europe/Paris"}, "runAs": "robot", "steps": [{"return": null}]},
           "t": {"trigger": {"type": "schedule", "cron": "*/5 * * * *"}, "runAs": "robot", "steps": [{"return": "=now"}]}})",
       {}},
  });
}

// Which names an expression may use, and what is known of them. Character positions start at 1
// after the `=`: in `d.title + d.nope` the first ten characters come before the second `d`, hence
// 11. A loop over `deals.records`, even with spaces around it, makes the item a record of `deals`;
// over `deals.records.x` nothing is known, so `f.zz` passes. Names set in a branch end with it,
// and `error` exists only inside the handler. In a `set`, the value of `x` is reported before the
// refused names `event` and `d`, though it is written last.
TEST(FlowCheck, NamesAndScopes) {
  run({
      {"a list's records as a loop's items, fields checked against its table",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"id": "deals", "list": {"table": "deals"}},
            {"forEach": {"in": "=deals.records", "as": "d", "do": [{"log": {"message": "=d.title + d.nope"}}]}},
            {"forEach": {"in": "=  deals.records ", "as": "e", "do": [{"log": {"message": "=e.owner.name + e.zz"}}]}},
            {"forEach": {"in": "=deals.records.x", "as": "f", "do": [{"log": {"message": "=f.zz"}}]}}]}})",
       {"/scripts/s/steps/1/forEach/do/0/log/message | in `d.title + d.nope`, at character 11: "
        "`d` is a record of `deals`, which has no field `nope`",
        "/scripts/s/steps/2/forEach/do/0/log/message | in `e.owner.name + e.zz`, at character "
        "16: `e` is a record of `deals`, which has no field `zz`"}},
      {"loop items that take a variable, a step's id, a name in scope",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"id": "d", "get": {"table": "deals", "id": "=input.id"}},
            {"forEach": {"in": "=[1]", "as": "input", "do": []}},
            {"forEach": {"in": "=[1]", "as": "d", "do": []}},
            {"set": {"v": 1}},
            {"forEach": {"in": "=[1]", "as": "v", "do": []}},
            {"forEach": {"in": "=[1]", "as": "w", "do": [{"forEach": {"in": "=[w]", "as": "w", "do": []}}]}}]}})",
       {"/scripts/s/steps/1/forEach/as | `input` is one of the run's variables: choose another "
        "name",
        "/scripts/s/steps/2/forEach/as | `d` is the id of the step at /scripts/s/steps/0",
        "/scripts/s/steps/4/forEach/as | `v` is already a name here: choose another",
        "/scripts/s/steps/5/forEach/do/0/forEach/as | `w` is already a name here: choose "
        "another"}},
      {"a name set in a branch is gone after it",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"if": {"condition": "=true", "then": [{"set": {"deal": 1}}, {"log": {"message": "deal.title"}}]}},
            {"log": {"message": "deal.title"}},
            {"log": {"message": "=deal"}}]}})",
       {"/scripts/s/steps/0/if/then/1/log/message | `deal.title` is a text: CEL starts with `=`, "
        "`\"=deal.title\"`",
        "/scripts/s/steps/2/log/message | in `deal`, at character 1: unknown variable `deal`: "
        "here, there is `record`, `user`, `now`, `input`"}},
      {"set: variables and step results",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"id": "d", "get": {"table": "deals", "id": "=input.id"}},
            {"set": {"event": 1, "d": 2, "x": "=d.title + y"}}]}})",
       {"/scripts/s/steps/1/set/x | in `d.title + y`, at character 11: unknown variable `y`: "
        "here, there is `record`, `user`, `now`, `d`, `input`",
        "/scripts/s/steps/1/set/event | `event` is one of the run's variables: choose another name",
        "/scripts/s/steps/1/set/d | `d` is the result of the step at /scripts/s/steps/0: a "
        "step's result can't be set"}},
      {"texts that look like CEL, only for names in scope",
       R"({"s": {"trigger": {"type": "record", "table": "deals", "events": ["afterUpdate"]}, "steps": [
            {"log": {"message": "record.stage", "fields": {"a": ["deal.title", "old.owner.name", "x.y z", "old.2nd"]}}}]}})",
       {"/scripts/s/steps/0/log/message | `record.stage` is a text: CEL starts with `=`, "
        "`\"=record.stage\"`",
        "/scripts/s/steps/0/log/fields/a/1 | `old.owner.name` is a text: CEL starts with `=`, "
        "`\"=old.owner.name\"`"}},
      {"record and old of the trigger's table; an error handler's `error`",
       R"({"s": {"trigger": {"type": "record", "table": "deals", "events": ["afterUpdate"]}, "steps": [
            {"log": {"message": "=record.title + old.nope + event"}, "onError": [{"log": {"message": "=error.message"}}]},
            {"log": {"message": "=error"}}]}})",
       {"/scripts/s/steps/0/log/message | in `record.title + old.nope + event`, at character 16: "
        "`old` is a record of `deals`, which has no field `nope`",
        "/scripts/s/steps/1/log/message | in `error`, at character 1: unknown variable `error`: "
        "here, there is `record`, `user`, `now`, `old`, `event`"}},
  });
}

// A missing table is reported once per step and doesn't hide mistakes in that step's expressions;
// the field `x` in its `where` is left alone, as there is no table to check it against. One
// measure can draw two findings: `stage` takes the name of a `groupBy` field, and its `max` is
// over a text field. `mean` is sound and stays silent. A `get` result keeps its table through
// relations, so `d.owner` is checked as a record of `people`.
TEST(FlowCheck, RecordSteps) {
  run({
      {"steps on a missing table keep their values looked at",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"create": {"table": "ghosts", "values": {"a": "=nope"}}},
            {"list": {"table": "ghosts", "where": [{"field": "x", "op": "eq", "value": "=nope2"}], "limit": "=nope3"}}]}})",
       {"/scripts/s/steps/0/create/table | no table `ghosts` in data.tables: the tables are "
        "deals, people",
        "/scripts/s/steps/0/create/values/a | in `nope`, at character 1: unknown variable `nope`: "
        "here, there is `record`, `user`, `now`, `input`",
        "/scripts/s/steps/1/list/table | no table `ghosts` in data.tables: the tables are deals, "
        "people",
        "/scripts/s/steps/1/list/where/0/value | in `nope2`, at character 1: unknown variable "
        "`nope2`: here, there is `record`, `user`, `now`, `input`",
        "/scripts/s/steps/1/list/limit | in `nope3`, at character 1: unknown variable `nope3`: "
        "here, there is `record`, `user`, `now`, `input`"}},
      {"fields of writes, conditions, search and sort",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"update": {"table": "deals", "id": "=input.id", "values": {"title": "x", "zz": 1}}},
            {"list": {"table": "deals", "where": [{"field": "yy", "op": "isNull"}],
                      "search": {"text": "=input.q", "fields": ["title", "ww"]}, "sort": [{"field": "vv", "direction": "asc"}]}}]}})",
       {"/scripts/s/steps/0/update/values/zz | the table `deals` has no field `zz`",
        "/scripts/s/steps/1/list/where/0/field | the table `deals` has no field `yy`",
        "/scripts/s/steps/1/list/search/fields/1 | the table `deals` has no field `ww`",
        "/scripts/s/steps/1/list/sort/0/field | the table `deals` has no field `vv`"}},
      {"aggregate measures",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"aggregate": {"table": "deals", "groupBy": ["stage", "zz"], "measures": {
              "n": {"function": "count", "field": "amount"},
              "total": {"function": "sum"},
              "stage": {"function": "max", "field": "title"},
              "mean": {"function": "avg", "field": "amount"}}}}]}})",
       {"/scripts/s/steps/0/aggregate/groupBy/1 | the table `deals` has no field `zz`",
        "/scripts/s/steps/0/aggregate/measures/n/field | `count` counts records: it takes no field",
        "/scripts/s/steps/0/aggregate/measures/total | `sum` needs a number field: give `field`",
        "/scripts/s/steps/0/aggregate/measures/stage | `stage` is a field of `groupBy`: name the "
        "measure otherwise",
        "/scripts/s/steps/0/aggregate/measures/stage/field | `title` is a text field: here, it "
        "must be number"}},
      {"a get's result is a record of its table",
       R"({"s": {"trigger": {"type": "button"}, "steps": [
            {"id": "d", "get": {"table": "deals", "id": "=input.id"}},
            {"return": "=d.owner.name + d.owner.zz"}]}})",
       {"/scripts/s/steps/1/return | in `d.owner.name + d.owner.zz`, at character 16: `d.owner` "
        "is a record of `people`, which has no field `zz`"}},
  });
}

// One `before*` event among the trigger's events is enough to forbid writes and outside calls, but
// `refuse` needs all of them to be `before*`; the mixed script therefore fails on both counts,
// while its `get` passes. `web` is listed in `services` so that `scrape` draws no second finding.
// For returns, a literal object is checked key by key and a literal text is refused, whereas
// `null` and an expression such as `=record` are accepted. With only `after*` events, even a plain
// number may be returned.
TEST(FlowCheck, BeforeFlows) {
  run({
      {"events before and after: writes, outside calls and refusals",
       R"({"s": {"trigger": {"type": "record", "table": "deals", "events": ["beforeCreate", "afterUpdate"]}, "services": ["web"], "steps": [
            {"create": {"table": "people", "values": {"name": "x"}}},
            {"http": {"url": "https://example.com"}},
            {"scrape": {"url": "https://example.com"}},
            {"get": {"table": "people", "id": "=record.owner"}},
            {"refuse": "no"}]}})",
       {"/scripts/s/steps/0/create | a `before*` flow only reads: `create` writes or sends, in an "
        "`after*` flow",
        "/scripts/s/steps/1/http | a `before*` flow runs inside the write, which waits for it: it "
        "reads records, and `http` goes in an `after*` flow",
        "/scripts/s/steps/2/scrape | a `before*` flow runs inside the write, which waits for it: "
        "it reads records, and `scrape` goes in an `after*` flow",
        "/scripts/s/steps/4/refuse | `refuse` answers a write: it is for flows whose events are "
        "all `before*` ones"}},
      {"what a before flow returns",
       R"({"s": {"trigger": {"type": "record", "table": "deals", "events": ["beforeCreate", "beforeUpdate"]}, "steps": [
            {"if": {"condition": "=record.amount > 10", "then": [{"return": {"values": {"title": "=record.title", "zz": 1}, "why": "x"}}]}},
            {"if": {"condition": "=true", "then": [{"return": "done"}]}},
            {"if": {"condition": "=true", "then": [{"return": "=record"}, {"refuse": "=record.title + ' is taken'"}]}},
            {"return": null}]}})",
       {"/scripts/s/steps/0/if/then/0/return/why | a `before*` flow returns `{\"values\": "
        "{...}}`, the record's values it changes: refuse with `refuse`",
        "/scripts/s/steps/0/if/then/0/return/values/zz | the table `deals` has no field `zz`",
        "/scripts/s/steps/1/if/then/0/return | a `before*` flow returns `{\"values\": {...}}`, "
        "the record's values it changes"}},
      {"after flows return anything",
       R"({"s": {"trigger": {"type": "record", "table": "deals", "events": ["afterCreate"]}, "steps": [{"return": 5}]}})",
       {}},
  });
}

// `ask` is covered by the listed `llm`, so only `scrape` and `mail` are told. The missing service
// comes after the findings on the step's own values, as the order of the two `mail` lines shows.
// The `=nope` inside the schema of `scrape` draws no unknown variable problem, although the same
// text in a `create` value does.
TEST(FlowCheck, Services) {
  run({
      {"built-in calls need their services",
       R"({"s": {"trigger": {"type": "button"}, "services": ["llm"], "steps": [
            {"scrape": {"url": "https://example.com", "schema": {"type": "object", "x": "=nope"}}},
            {"ask": {"prompt": "=input.q", "schema": "=input.schema"}},
            {"mail": {"to": "=user.email", "subject": "user.name"}}]}})",
       {"/scripts/s/steps/0/scrape | `scrape` uses the service `web`: add it to the script's "
        "`services`",
        "/scripts/s/steps/2/mail/subject | `user.name` is a text: CEL starts with `=`, "
        "`\"=user.name\"`",
        "/scripts/s/steps/2/mail | `mail` uses the service `mail`: add it to the script's "
        "`services`"}},
  });
}

TEST(FlowCheck, LiteralTextsAndLooksLikeCel) {
  // Holds the cases that matter to the walk: texts in a list and in a nested object, an expression
  // and a number to skip, and a key with both characters that a JSON pointer must escape. `~`
  // becomes `~0` and `/` becomes `~1`, so `b~/` appears in the path as `b~0~1`.
  json::Value v = *json::parse(R"({"a": ["x", "=y", {"b~/": "z"}], "c": 1, "d": "=w"})");
  std::vector<std::pair<std::string, std::string_view>> out;
  flow::literal_texts("/p", v, out);
  // Stops the test here if the count is wrong, since the lines below index `out` directly.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "/p/a/0");
  EXPECT_EQ(out[0].second, "x");
  EXPECT_EQ(out[1].first, "/p/a/2/b~0~1");
  EXPECT_EQ(out[1].second, "z");

  // Hides the outer `Case` within this test, whose cases need a text and a name rather than
  // scripts.
  struct Case {
    const char* text;
    const char* first;  // nullptr: none
  };
  // A text looks like CEL when it is made of at least two plain ASCII names joined by dots, and
  // the answer is the first name. A trailing or leading dot, a space, a part that starts with a
  // digit, a hyphen or an accented letter rules it out. Whether that first name is in scope is not
  // asked here: `deal` is returned with no scope given.
  const Case cases[] = {
      {"deal.title", "deal"}, {"input.values.amount", "input"},
      {"_a.b", "_a"},         {"deal.", nullptr},
      {".title", nullptr},    {"deal .title", nullptr},
      {"deal.2nd", nullptr},  {"deal", nullptr},
      {"a.b-c", nullptr},     {"é.x", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = flow::looks_like_cel(c.text);
    // "None" needs its own branch because a `std::string_view` can't be built from a null pointer.
    if (c.first == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.text;
    } else {
      EXPECT_EQ(got, std::optional<std::string_view>(c.first)) << c.text;
    }
  }
}

// The scope cut down to the names an expression reads must find exactly what
// the whole scope finds; where a name is missing it must refuse, so that the
// finding can list every name.
TEST(FlowCheck, CutScopeFindsWhatTheWholeScopeFinds) {
  // The app without scripts is enough, as only its tables are needed to check the expressions.
  auto m = validate(*json::parse(base_app));
  ASSERT_TRUE(m.ok());
  // A reference into `m`, which must therefore outlive the loop below.
  const expr::Tables& tables = m->data;
  using flow::Holds;
  // Listed from outer to inner, so a later entry hides an earlier one of the same name. `d` is
  // first a record of `deals` and then any value, so `d.nope` has to pass in both scopes; a cut
  // that kept the first `d` would report a missing field and differ from the whole scope.
  const std::vector<flow::Name> flow_names{
      {Holds::any(), "user"},         {Holds::any(), "now"},
      {Holds::any(), "input"},        {Holds::record("deals"), "record"},
      {Holds::page("deals"), "page"}, {Holds::record("deals"), "d"},
      {Holds::record("people"), "p"}, {Holds::any(), "d"},  // the inner `d` holds any value
      {Holds::any(), "screen"},       {Holds::record("people"), "item"},
  };
  // A second, smaller list: a record whose table isn't known, so `record.anything` can't be
  // faulted, and no `now`, so expressions that read it must be refused.
  const std::vector<flow::Name> bare{{Holds::any(), "user"}, {Holds::some_record(), "record"}};
  // `names` points to one of the two lists above, so they have to stay alive while the cases run.
  struct Case {
    const std::vector<flow::Name>* names;
    const char* cel;
    bool cut;  // whether the cut scope serves
  };
  // `cut` is false when an expression reads a name that is in neither the list nor a macro of its
  // own. In `page.records.map(r, r.title) + [r]` the first `r` belongs to `map`, but the last one
  // is outside it and unknown, so the cut is refused. In `[1].exists(p, p > 0) && p.nope` the
  // outer `p` is the listed record of `people`, so it is served. A missing field, as in `p.nope`,
  // is no reason to refuse: it is a finding that both scopes must give alike.
  const Case cases[] = {
      {&flow_names, "d.title", true},
      {&flow_names, "d.nope", true},
      {&flow_names, "p.name", true},
      {&flow_names, "p.nope", true},
      {&flow_names, "item.name.first", true},
      {&flow_names, "record.owner.name", true},
      {&flow_names, "record.owner.name.x", true},
      {&flow_names, "record.title.x", true},
      {&flow_names, "record.ghost == input.a", true},
      {&flow_names, "page.records.map(r, r.title)", true},
      {&flow_names, "page.records.map(r, r.title) + [r]", false},
      {&flow_names, "[1].exists(p, p > 0) && p.nope", true},
      {&flow_names, "[1].exists_one(k, k > 0) && [2].map(x, x * 2).size() > 0", true},
      {&flow_names, "screen.record.title", true},
      {&flow_names, "now.hours", true},
      {&flow_names, "user.foo + user.name", true},
      {&flow_names, "{'a': p.name, p.nope: 1}", true},
      {&flow_names, "has(p.nope) ? item.ghost : record", true},
      {&flow_names, "Foo{a: ghost}", true},
      {&flow_names, "ghost + 1", false},
      {&flow_names, "old.title", false},
      {&flow_names, "p.name + event", false},
      {&bare, "record.anything", true},
      {&bare, "now", false},
      {&bare, "user.roles.exists(r, r == 'x') && now > 1", false},
  };
  // Counts the comparisons really made, so that the test can't pass by refusing every cut.
  int cut = 0;
  for (const Case& c : cases) {
    auto e = expr::Expr::parse(c.cel);
    ASSERT_TRUE(e.ok()) << c.cel;
    expr::Scope whole;
    flow::scope_of(*c.names, whole);
    // The names the expression takes from its surroundings, which are all that the cut scope has
    // to hold. They are views, so `e` is kept alive for the rest of the turn.
    const std::vector<std::string_view> read = flow::reads(*e);
    expr::Scope part;
    // The answer is checked before `part` is used, and an unexpected one ends the test, as the
    // comparison below would then mean nothing.
    ASSERT_EQ(flow::scope_for(*c.names, read, part), c.cut) << c.cel;
    // After a refusal `part` isn't a scope to check with, so there is nothing to compare.
    if (!c.cut) continue;
    ++cut;
    // Only sameness is asked, not what the findings are: `d.title` should give none in both scopes
    // and `p.nope` the same one in both.
    EXPECT_EQ(e->check(part, tables), e->check(whole, tables)) << c.cel;
  }
  EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace velmo_core::loader::check
