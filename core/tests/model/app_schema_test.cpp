// What the app schema accepts and refuses, one change to a sound app at a
// time.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/model/app.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/model/validator.hpp"

namespace velmo_core::model {
namespace {

using loader::validate;

using testing::base;
using testing::j;

// A change: the value at `pointer` becomes `value`, or goes when `value` is
// empty.
struct Change {
  // A JSON pointer into the sound app, such as `/app/name`. It names at least one member, because
  // a removal needs a parent to erase from.
  std::string pointer;
  // JSON text, not the bare value: a string needs its own quotes inside the literal, so the locale
  // EN is written `"\"EN\""`. The text `null` is a value too and puts a JSON null in place, which
  // is a different case from `std::nullopt`, where the member is gone.
  std::optional<std::string> value;
};

// Builds the document for one case: a fresh copy of the sound app with the changes made in order,
// so a later change sees what an earlier one left. The changes are taken on trust as well-formed
// JSON text; `j` fails the test if one isn't.
json::Value changed(std::vector<Change> changes) {
  json::Value doc = base();
  for (const auto& c : changes) {
    // The pointer is split into its tokens here, so `/app/name` leads to member `name` of member
    // `app`. The removal below needs its parent and its last token apart.
    const json::Value::json_pointer p(c.pointer);
    if (c.value) {
      // Assigning through the pointer replaces the whole value or adds an absent member; nothing
      // is merged. Setting `/theme` to `{"font": "serif"}` therefore drops the colours and the
      // mode, while setting `/app/locale`, which the sound app lacks, adds it.
      doc[p] = j(*c.value);
    } else {
      // Removal goes through the parent: for `/app/navigation` the parent is `/app` and the erased
      // key is `navigation`; for `/screens` the parent is the document itself. The key is a
      // string, so this works for members of objects and not for elements of arrays.
      doc[p.parent_pointer()].erase(p.back());
    }
  }
  return doc;
}

// JSON text of an array with `n` copies of one item: `many(3, "1")` gives `[1,1,1]`, and 0 gives
// `[]`. The items are identical, so a case that passes with them also shows that the schema
// accepts repeats there.
std::string many(int n, std::string_view item) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    // The comma goes before each item but the first, since JSON allows none after the last.
    if (i) out += ",";
    out += std::string(item);
  }
  return out + "]";
}

// JSON text of an object with `n` members of the same value, named by the prefix and a counter
// from 0: `members(2, "t", "1")` gives `{"t0": 1,"t1": 1}`. The counter keeps the names distinct;
// equal names would collapse into one member on parsing and the count under test would be wrong.
// The prefix has to be such that the names pass the schema's own rule for names, or the case would
// be refused for that instead.
std::string members(int n, std::string_view prefix, std::string_view value) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "\"" + std::string(prefix) + std::to_string(i) + "\": " + std::string(value);
  }
  return out + "}";
}

// The text `s` written `n` times, with no separator and no quotes, for characters that take
// several bytes and so can't be given to the count-and-char constructor of `std::string`.
std::string repeated(int n, std::string_view s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// JSON text of a string of `n` letters, quotes included. The length counts the letters only:
// `quoted_text(63)` is 65 bytes of JSON and a value of 63 characters.
std::string quoted_text(std::size_t n) {
  return "\"" + std::string(n, 'a') + "\"";
}

// The ground for every table of cases below: as long as the unchanged app passes, a refusal comes
// from the change made to it. When this test fails, look here first, since the other tests then
// fail for the same reason. It asks both the loader's `validate` and the schema validator, while
// `run` asks only the validator.
TEST(AppSchema, TheSoundAppPasses) {
  auto m = validate(base());
  // The message operands of a gtest assertion are evaluated only when it fails, so the error is
  // read only when there is one. Stopping here avoids going on with an app the loader refused.
  ASSERT_TRUE(m.ok()) << m.error().front().text();
  EXPECT_TRUE(validator::VALIDATOR->valid(base()));
}

// Each case: the changes, and the pointer of the problem expected (none: the
// definition passes).
struct Case {
  // Printed with a failure. A failure inside `run` reports the line in `run`, so this text is what
  // tells which case it was.
  const char* what;
  std::vector<Change> changes;
  // An empty pointer and no pointer are different things: `""` expects a refusal at the root of
  // the document, as when `screens` is missing, while `std::nullopt` expects no error at all.
  std::optional<std::string> refused_at;
};

// Checks the cases one by one against the schema validator alone. References between parts of the
// app are not what is tested here: with `/data/tables` set to `{}` the roles and screens still
// name tables that are gone, and the case is expected to pass.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Each case starts again from the sound app, so cases don't build on one another and can be
    // reordered or removed freely.
    const json::Value doc = changed(c.changes);
    // The full list is kept, because one change can break several rules and the pointer a case
    // expects need not come first.
    auto errors = validator::VALIDATOR->validate(doc, 50);
    // This asks whether a pointer was given, not whether it is empty, so a case expecting `""`
    // goes on to the refusal checks below.
    if (!c.refused_at) {
      // `front()` on an empty list would be undefined, but gtest evaluates the streamed operands
      // only on failure, which here means that the list has an entry.
      EXPECT_TRUE(errors.empty()) << c.what << ": " << errors.front().instance << ": "
                                  << errors.front().message;
      continue;
    }
    // A fatal check, because the lines below read the first error. It returns from `run`, so the
    // cases after this one in the table are not tried until it is mended; the `EXPECT_` checks let
    // the loop go on.
    ASSERT_FALSE(errors.empty()) << c.what << " passed";
    bool found = false;
    // One error at exactly the expected pointer is enough, and others beside it are tolerated. A
    // parent or child of that pointer doesn't count: `/app` is no match for `/app/name`.
    for (const auto& e : errors) found = found || e.instance == *c.refused_at;
    EXPECT_TRUE(found) << c.what << ": refused at " << errors.front().instance << " ("
                       << errors.front().message << "), not " << *c.refused_at;
  }
}

// Shows where the three usual refusals are reported. An unknown member is refused at its own
// pointer (`/colour`), a bad value at the value (`/app/name`), and a missing required member at
// the object that lacks it: without `defaultScreen` the error stands at `/app`, and without
// `screens` at the root, written `""`.
TEST(AppSchema, TopLevelAndApp) {
  // The two sides of the name's limit, 100 accepted and 101 refused. The case with accents shows
  // what is counted: 50 letters of one byte and 50 of two bytes in UTF-8 make 150 bytes but 100
  // characters, so it passes.
  std::string name100(100, 'n');
  std::string name101(101, 'n');
  // Limits are tried on both sides where it matters, so that a bound moved by one is noticed: 20
  // navigation items pass and 21 don't, an app id of 63 characters passes and one of 64 doesn't.
  run({
      {"an unknown top-level member", {{"/colour", "1"}}, "/colour"},
      {"format 2 fails the schema's const", {{"/format", "2"}}, "/format"},
      {"no screens", {{"/screens", std::nullopt}}, ""},
      {"no navigation", {{"/app/navigation", std::nullopt}}, std::nullopt},
      {"21 navigation items",
       {{"/app/navigation", many(21, R"({"screen": "home"})")}},
       "/app/navigation"},
      {"20 navigation items",
       {{"/app/navigation", many(20, R"({"screen": "home"})")}},
       std::nullopt},
      {"a name of 100 characters", {{"/app/name", "\"" + name100 + "\""}}, std::nullopt},
      {"a name of 100 characters, not bytes",
       {{"/app/name", "\"" + std::string(50, 'x') + repeated(50, "\u00e9") + "\""}},
       std::nullopt},
      {"a name of 101 characters", {{"/app/name", "\"" + name101 + "\""}}, "/app/name"},
      {"an empty name", {{"/app/name", "\"\""}}, "/app/name"},
      {"a locale en-GB", {{"/app/locale", "\"en-GB\""}}, std::nullopt},
      {"a locale EN", {{"/app/locale", "\"EN\""}}, "/app/locale"},
      {"a locale with a long first word", {{"/app/locale", "\"engl-GB\""}}, "/app/locale"},
      {"an app id", {{"/app/id", "\"gifts-2026-a\""}}, std::nullopt},
      {"an app id starting with -", {{"/app/id", "\"-gifts\""}}, "/app/id"},
      {"an app id with upper case", {{"/app/id", "\"Gifts\""}}, "/app/id"},
      {"an app id of 64 characters", {{"/app/id", quoted_text(64)}}, "/app/id"},
      {"an app id of 63 characters", {{"/app/id", quoted_text(63)}}, std::nullopt},
      {"a description of 1001 characters",
       {{"/app/description", quoted_text(1001)}},
       "/app/description"},
      {"an icon in upper case", {{"/app/icon", "\"Gift\""}}, "/app/icon"},
      {"no default screen", {{"/app/defaultScreen", std::nullopt}}, "/app"},
  });
}

// Covers tables and their fields, kind by kind. A member that belongs to another kind is refused,
// as `options` on a text field is, and so is an explicit null for `description` or `required`:
// leaving a member out and setting it to null are not the same to the schema.
TEST(AppSchema, Data) {
  // The smallest field and table used to fill the counted cases. They have to be sound themselves,
  // or the cases of 200 that are expected to pass would be refused for their contents.
  const std::string field = R"({"type": "text", "label": "F"})";
  const std::string table = R"({"label": "T", "fields": {"a": {"type": "text", "label": "A"}}})";
  // Some passing cases mark where the schema stops. With 200 options of value `v`, the field's
  // default is still `idea`, which is no longer an option, and the values repeat; the schema
  // accepts both. `maxLength` 5.0 passes as well, because JSON Schema takes a number without a
  // fractional part as an integer. A field can't be called `id`, yet `display` may name `id`.
  run({
      {"no tables at all", {{"/data/tables", "{}"}}, std::nullopt},
      {"200 tables", {{"/data/tables", members(200, "t", table)}}, std::nullopt},
      {"201 tables", {{"/data/tables", members(201, "t", table)}}, "/data/tables"},
      {"a table without fields",
       {{"/data/tables/gifts/fields", "{}"}},
       "/data/tables/gifts/fields"},
      {"200 fields", {{"/data/tables/gifts/fields", members(200, "f", field)}}, std::nullopt},
      {"201 fields",
       {{"/data/tables/gifts/fields", members(201, "f", field)}},
       "/data/tables/gifts/fields"},
      {"a field named id",
       {{"/data/tables/gifts/fields/id", field}},
       "/data/tables/gifts/fields/id"},
      {"a field named with upper case",
       {{"/data/tables/gifts/fields/Title", field}},
       "/data/tables/gifts/fields/Title"},
      {"a table named _velmo_x", {{"/data/tables/_velmo_x", table}}, "/data/tables/_velmo_x"},
      {"display names id", {{"/data/tables/gifts/display", "\"id\""}}, std::nullopt},
      {"a null description",
       {{"/data/tables/people/description", "null"}},
       "/data/tables/people/description"},
      {"a description of 501 characters",
       {{"/data/tables/people/description", quoted_text(501)}},
       "/data/tables/people/description"},
      {"a field without type",
       {{"/data/tables/gifts/fields/title/type", std::nullopt}},
       "/data/tables/gifts/fields/title"},
      {"a field of an unknown kind",
       {{"/data/tables/gifts/fields/title/type", "\"money\""}},
       "/data/tables/gifts/fields/title/type"},
      {"a field without label",
       {{"/data/tables/gifts/fields/title/label", std::nullopt}},
       "/data/tables/gifts/fields/title"},
      {"a member of another kind",
       {{"/data/tables/gifts/fields/title/options", "[]"}},
       "/data/tables/gifts/fields/title/options"},
      {"a signature with a default",
       {{"/data/tables/gifts/fields/signed/default", "\"x\""}},
       "/data/tables/gifts/fields/signed/default"},
      {"text maxLength 0",
       {{"/data/tables/gifts/fields/title/maxLength", "0"}},
       "/data/tables/gifts/fields/title/maxLength"},
      {"text maxLength 5.0 passes the schema",
       {{"/data/tables/gifts/fields/title/maxLength", "5.0"}},
       std::nullopt},
      {"text maxLength 1,000,001",
       {{"/data/tables/gifts/fields/title/maxLength", "1000001"}},
       "/data/tables/gifts/fields/title/maxLength"},
      {"an unknown text format",
       {{"/data/tables/gifts/fields/title/format", "\"rich\""}},
       "/data/tables/gifts/fields/title/format"},
      {"a choice without options",
       {{"/data/tables/gifts/fields/status/options", "[]"}},
       "/data/tables/gifts/fields/status/options"},
      {"a choice with 200 options",
       {{"/data/tables/gifts/fields/status/options", many(200, R"({"value": "v"})")}},
       std::nullopt},
      {"a choice with 201 options",
       {{"/data/tables/gifts/fields/status/options", many(201, R"({"value": "v"})")}},
       "/data/tables/gifts/fields/status/options"},
      {"a choice default list",
       {{"/data/tables/gifts/fields/status/default", R"(["idea", "bought"])"}},
       std::nullopt},
      {"a choice default number",
       {{"/data/tables/gifts/fields/status/default", "1"}},
       "/data/tables/gifts/fields/status/default"},
      {"an option colour outside the palette",
       {{"/data/tables/gifts/fields/status/options/0/color", "\"cyan\""}},
       "/data/tables/gifts/fields/status/options/0/color"},
      {"an empty option value",
       {{"/data/tables/gifts/fields/status/options/0/value", "\"\""}},
       "/data/tables/gifts/fields/status/options/0/value"},
      {"a relation without table",
       {{"/data/tables/gifts/fields/person/table", std::nullopt}},
       "/data/tables/gifts/fields/person"},
      {"an unknown onDelete",
       {{"/data/tables/gifts/fields/person/onDelete", "\"nothing\""}},
       "/data/tables/gifts/fields/person/onDelete"},
      {"a date default today",
       {{"/data/tables/people/fields/birthday/default", "\"today\""}},
       std::nullopt},
      {"a date default of a date",
       {{"/data/tables/people/fields/birthday/default", "\"2026-01-31\""}},
       std::nullopt},
      {"a date default tomorrow",
       {{"/data/tables/people/fields/birthday/default", "\"tomorrow\""}},
       "/data/tables/people/fields/birthday/default"},
      {"a date default with a one-digit month",
       {{"/data/tables/people/fields/birthday/default", "\"2026-1-31\""}},
       "/data/tables/people/fields/birthday/default"},
      {"a datetime default other than now",
       {{"/data/tables/gifts/fields/when/default", "\"today\""}},
       "/data/tables/gifts/fields/when/default"},
      {"a file maxSize 101",
       {{"/data/tables/people/fields/photo/maxSize", "101"}},
       "/data/tables/people/fields/photo/maxSize"},
      {"a currency in lower case",
       {{"/data/tables/people/fields/budget/format/currency", "\"eur\""}},
       "/data/tables/people/fields/budget/format/currency"},
      {"11 decimals",
       {{"/data/tables/people/fields/budget/format/decimals", "11"}},
       "/data/tables/people/fields/budget/format/decimals"},
      {"required given as null",
       {{"/data/tables/gifts/fields/title/required", "null"}},
       "/data/tables/gifts/fields/title/required"},
  });
}

// Covers who may do what and which scripts run when. Several cases turn on absent against empty: a
// role needs `tables` but it may be `{}`, a rule needs `ops` but it may be `[]`, while `access`
// may be absent, empty or hold nulls.
TEST(AppSchema, RolesAccessScripts) {
  // A repeated entry is reported at the array, since no single element is at fault, and an unknown
  // one at its index: `["read", "read"]` is refused at `ops`, `["write"]` at `ops/0`. What a
  // script needs depends on its trigger: the schedule and the webhook are refused without `runAs`,
  // at the script and not at the trigger, while a button passes with or without it. A bad name
  // used as a key is reported at the member it names, such as `/scripts/mark-it`.
  run({
      {"a role closed to every table", {{"/roles/member/tables", "{}"}}, std::nullopt},
      {"a role without tables", {{"/roles/member/tables", std::nullopt}}, "/roles/member"},
      {"admin null", {{"/roles/member/admin", "null"}}, "/roles/member/admin"},
      {"a role description of 500 characters",
       {{"/roles/member/description", quoted_text(500)}},
       std::nullopt},
      {"a role description of 501 characters",
       {{"/roles/member/description", quoted_text(501)}},
       "/roles/member/description"},
      {"51 roles", {{"/roles", members(51, "r", R"({"tables": {}})")}}, "/roles"},
      {"a rule under a bad table name",
       {{"/roles/member/tables/Gifts", R"({"ops": []})"}},
       "/roles/member/tables/Gifts"},
      {"a rule without ops",
       {{"/roles/member/tables/gifts/ops", std::nullopt}},
       "/roles/member/tables/gifts"},
      {"ops allowing nothing", {{"/roles/member/tables/gifts/ops", "[]"}}, std::nullopt},
      {"an op twice",
       {{"/roles/member/tables/gifts/ops", R"(["read", "read"])"}},
       "/roles/member/tables/gifts/ops"},
      {"an unknown op",
       {{"/roles/member/tables/gifts/ops", R"(["write"])"}},
       "/roles/member/tables/gifts/ops/0"},
      {"a hidden field twice",
       {{"/roles/member/tables/gifts/fields/hidden", R"(["done", "done"])"}},
       "/roles/member/tables/gifts/fields/hidden"},
      {"access absent", {{"/access", std::nullopt}}, std::nullopt},
      {"access empty", {{"/access", "{}"}}, std::nullopt},
      {"access both null", {{"/access", R"({"signedIn": null, "public": null})"}}, std::nullopt},
      {"access with a bad role name", {{"/access/public", "\"Guest\""}}, "/access/public"},
      {"a script with only a trigger",
       {{"/scripts/mark", R"({"trigger": {"type": "button"}})"}},
       std::nullopt},
      {"a schedule without runAs", {{"/scripts/remind/runAs", std::nullopt}}, "/scripts/remind"},
      {"a webhook without runAs", {{"/scripts/hook/runAs", std::nullopt}}, "/scripts/hook"},
      {"a button with runAs", {{"/scripts/mark/runAs", "\"robot\""}}, std::nullopt},
      {"timeout 0", {{"/scripts/mark/timeout", "0"}}, "/scripts/mark/timeout"},
      {"timeout 31", {{"/scripts/mark/timeout", "31"}}, "/scripts/mark/timeout"},
      {"timeout 1", {{"/scripts/mark/timeout", "1"}}, std::nullopt},
      {"timeout 30", {{"/scripts/mark/timeout", "30"}}, std::nullopt},
      {"a cron of four fields",
       {{"/scripts/remind/trigger/cron", "\"0 8 * *\""}},
       "/scripts/remind/trigger/cron"},
      {"a cron of six fields",
       {{"/scripts/remind/trigger/cron", "\"0 0 8 * * 1\""}},
       "/scripts/remind/trigger/cron"},
      {"a cron with two spaces",
       {{"/scripts/remind/trigger/cron", "\"0  8 * * 1\""}},
       "/scripts/remind/trigger/cron"},
      {"no timezone", {{"/scripts/remind/trigger/timezone", std::nullopt}}, std::nullopt},
      {"a webhook name", {{"/scripts/hook/trigger/name", "\"stripe-paid\""}}, std::nullopt},
      {"a webhook name starting with _",
       {{"/scripts/hook/trigger/name", "\"_paid\""}},
       "/scripts/hook/trigger/name"},
      {"a webhook name starting with -",
       {{"/scripts/hook/trigger/name", "\"-paid\""}},
       "/scripts/hook/trigger/name"},
      {"auth without header",
       {{"/scripts/hook/trigger/auth/header", std::nullopt}},
       "/scripts/hook/trigger/auth"},
      {"auth without secret",
       {{"/scripts/hook/trigger/auth/secret", std::nullopt}},
       "/scripts/hook/trigger/auth"},
      {"auth of another type",
       {{"/scripts/hook/trigger/auth/type", "\"basic\""}},
       "/scripts/hook/trigger/auth/type"},
      {"a secret in lower case",
       {{"/scripts/hook/trigger/auth/secret", "\"hook_key\""}},
       "/scripts/hook/trigger/auth/secret"},
      {"no events", {{"/scripts/check/trigger/events", "[]"}}, "/scripts/check/trigger/events"},
      {"an event twice",
       {{"/scripts/check/trigger/events", R"(["afterUpdate", "afterUpdate"])"}},
       "/scripts/check/trigger/events"},
      {"a member beside a button",
       {{"/scripts/mark/trigger/table", "\"x\""}},
       "/scripts/mark/trigger/table"},
      {"an unknown trigger",
       {{"/scripts/mark/trigger/type", "\"timer\""}},
       "/scripts/mark/trigger/type"},
      {"a service twice",
       {{"/scripts/remind/services", R"(["mail", "mail"])"}},
       "/scripts/remind/services"},
      {"an unknown service",
       {{"/scripts/remind/services", R"(["sms"])"}},
       "/scripts/remind/services/0"},
      {"a Python file", {{"/scripts/mark/file", "\"scripts/mark.py\""}}, std::nullopt},
      {"a file outside scripts/", {{"/scripts/mark/file", "\"mark.py\""}}, "/scripts/mark/file"},
      {"201 scripts",
       {{"/scripts", members(201, "s", R"({"trigger": {"type": "button"}})")}},
       "/scripts"},
      {"a script named with a dash",
       {{"/scripts/mark-it", R"({"trigger": {"type": "button"}})"}},
       "/scripts/mark-it"},
  });
}

// Covers the kinds of step and their arguments. Most cases replace the single step of `mark`,
// whose button trigger asks for nothing more, so only the step is under test; the others alter the
// longer scripts where they already have the step needed.
TEST(AppSchema, Steps) {
  // A leading `=` marks an expression, and it decides two pairs here: the condition `true` is
  // refused because it lacks the sign, and `values` may be an object or `=input.values` but not
  // the plain text `x`. `files` with both `read` and `write` is refused at the `files` object,
  // since neither member is wrong by itself. `onError` is added beside the `update` already in the
  // step, so it doesn't count as a second kind.
  run({
      {"a step of an unknown kind",
       {{"/scripts/mark/steps/0", R"({"sleep": 1})"}},
       "/scripts/mark/steps/0/sleep"},
      {"a bad step id", {{"/scripts/remind/steps/0/id", "\"Open\""}}, "/scripts/remind/steps/0/id"},
      {"201 steps",
       {{"/scripts/mark/steps", many(201, R"({"return": 1})")}},
       "/scripts/mark/steps"},
      {"if without then",
       {{"/scripts/check/steps/0/if/then", std::nullopt}},
       "/scripts/check/steps/0/if"},
      {"a condition that is not CEL",
       {{"/scripts/check/steps/0/if/condition", "\"true\""}},
       "/scripts/check/steps/0/if/condition"},
      {"set of no variable",
       {{"/scripts/mark/steps/0", R"({"set": {}})"}},
       "/scripts/mark/steps/0/set"},
      {"set of 21 variables",
       {{"/scripts/mark/steps/0", "{\"set\": " + members(21, "v", "1") + "}"}},
       "/scripts/mark/steps/0/set"},
      {"a get without id",
       {{"/scripts/mark/steps/0", R"({"get": {"table": "gifts"}})"}},
       "/scripts/mark/steps/0/get"},
      {"create values from CEL",
       {{"/scripts/mark/steps/0", R"({"create": {"table": "gifts", "values": "=input.values"}})"}},
       std::nullopt},
      {"create values as plain text",
       {{"/scripts/mark/steps/0", R"({"create": {"table": "gifts", "values": "x"}})"}},
       "/scripts/mark/steps/0/create/values"},
      {"an unknown condition op",
       {{"/scripts/remind/steps/0/list/where/0/op", "\"like\""}},
       "/scripts/remind/steps/0/list/where/0/op"},
      {"three groupBy fields",
       {{"/scripts/mark/steps/0",
         R"({"aggregate": {"table": "gifts", "groupBy": ["a", "b", "c"], "measures": {"n": {"function": "count"}}}})"}},
       "/scripts/mark/steps/0/aggregate/groupBy"},
      {"an unknown http method",
       {{"/scripts/mark/steps/0", R"({"http": {"url": "https://x", "method": "FETCH"}})"}},
       "/scripts/mark/steps/0/http/method"},
      {"a pdf template outside templates/",
       {{"/scripts/mark/steps/0", R"({"pdf": {"template": "quote.typ", "to": "/files/q.pdf"}})"}},
       "/scripts/mark/steps/0/pdf/template"},
      {"files with read and write",
       {{"/scripts/mark/steps/0", R"({"files": {"read": "/files/a", "write": "/files/b"}})"}},
       "/scripts/mark/steps/0/files"},
      {"files write",
       {{"/scripts/mark/steps/0", R"({"files": {"write": "/files/b", "text": "hi"}})"}},
       std::nullopt},
      {"ask with any schema",
       {{"/scripts/mark/steps/0", R"({"ask": {"prompt": "hi", "schema": {"type": "object"}}})"}},
       std::nullopt},
      {"onError steps",
       {{"/scripts/mark/steps/0/onError", R"([{"log": {"message": "failed", "level": "error"}}])"}},
       std::nullopt},
  });
}

// Covers screens, their blocks, actions and the theme. In `home` the blocks 0 to 3 are a section,
// a list, a button and the users block; in `person` blocks 2 and 3 are the form and the custom
// block. Block 3 of `home` is the one replaced when a case needs a kind of block that the sound
// app lacks.
TEST(AppSchema, ScreensAndTheme) {
  // A minimal sound text block. Its copies share the id `t`, so the passing case of 100 blocks
  // also shows that the schema doesn't compare ids.
  const std::string text_block = R"({"type": "text", "id": "t", "content": "x"})";
  // Where a raw literal stops after `"columns": ` or `"tabs": `, the array from `many` and a
  // closing brace complete the JSON, so the pieces must be kept together. `span` takes a number or
  // an object such as `{"md": 6}`, but not an empty one. The nested action shows that `then` can
  // go on for several levels, from create through delete and runScript to back, and `back` ends
  // the chain: a `then` under it is refused.
  run({
      {"no screen", {{"/screens", "{}"}}, "/screens"},
      {"201 screens",
       {{"/screens",
         members(201, "s", R"({"title": "S", "body": [{"type": "users", "id": "u"}]})")}},
       "/screens"},
      {"a screen without body", {{"/screens/home/body", std::nullopt}}, "/screens/home"},
      {"an empty body", {{"/screens/home/body", "[]"}}, "/screens/home/body"},
      {"101 blocks", {{"/screens/home/body", many(101, text_block)}}, "/screens/home/body"},
      {"100 blocks", {{"/screens/home/body", many(100, text_block)}}, std::nullopt},
      {"a parameter of an unknown type",
       {{"/screens/person/params/tab/type", "\"list\""}},
       "/screens/person/params/tab/type"},
      {"a block of an unknown type",
       {{"/screens/home/body/3/type", "\"video\""}},
       "/screens/home/body/3/type"},
      {"a block without id", {{"/screens/home/body/3/id", std::nullopt}}, "/screens/home/body/3"},
      {"a text block with a source",
       {{"/screens/home/body/0/children/0/source", R"({"table": "gifts"})"}},
       "/screens/home/body/0/children/0/source"},
      {"a list without source",
       {{"/screens/home/body/1/source", std::nullopt}},
       "/screens/home/body/1"},
      {"a table without columns",
       {{"/screens/home/body/3", R"({"type": "table", "id": "t", "source": {"table": "gifts"}})"}},
       "/screens/home/body/3"},
      {"a table with 31 columns",
       {{"/screens/home/body/3",
         R"({"type": "table", "id": "t", "source": {"table": "gifts"}, "columns": )" +
             many(31, R"({"field": "title"})") + "}"}},
       "/screens/home/body/3/columns"},
      {"a chart without kind",
       {{"/screens/home/body/3",
         R"({"type": "chart", "id": "c", "source": {"table": "gifts"}, "x": "status"})"}},
       "/screens/home/body/3"},
      {"a chart without x",
       {{"/screens/home/body/3",
         R"({"type": "chart", "id": "c", "source": {"table": "gifts"}, "kind": "bar"})"}},
       "/screens/home/body/3"},
      {"a form without mode",
       {{"/screens/person/body/2/mode", std::nullopt}},
       "/screens/person/body/2"},
      {"a form without fields",
       {{"/screens/person/body/2/fields", std::nullopt}},
       "/screens/person/body/2"},
      {"a button without label",
       {{"/screens/home/body/2/label", std::nullopt}},
       "/screens/home/body/2"},
      {"a button without action",
       {{"/screens/home/body/2/action", std::nullopt}},
       "/screens/home/body/2"},
      {"an image without alt",
       {{"/screens/home/body/3", R"({"type": "image", "id": "i", "src": "https://x/a.png"})"}},
       "/screens/home/body/3"},
      {"an image over http",
       {{"/screens/home/body/3",
         R"({"type": "image", "id": "i", "alt": "A", "src": "http://x/a.png"})"}},
       "/screens/home/body/3/src"},
      {"tabs without tabs",
       {{"/screens/home/body/3", R"({"type": "tabs", "id": "t", "tabs": []})"}},
       "/screens/home/body/3/tabs"},
      {"13 tabs",
       {{"/screens/home/body/3", R"({"type": "tabs", "id": "t", "tabs": )" +
                                     many(13, R"({"id": "a", "label": "A", "children": []})") +
                                     "}"}},
       "/screens/home/body/3/tabs"},
      {"a tab without children",
       {{"/screens/home/body/3",
         R"({"type": "tabs", "id": "t", "tabs": [{"id": "a", "label": "A"}]})"}},
       "/screens/home/body/3/tabs/0"},
      {"span 0", {{"/screens/home/body/0/layout/span", "0"}}, "/screens/home/body/0/layout/span"},
      {"span 13", {{"/screens/home/body/0/layout/span", "13"}}, "/screens/home/body/0/layout/span"},
      {"span {}", {{"/screens/home/body/0/layout/span", "{}"}}, "/screens/home/body/0/layout/span"},
      {"span 6", {{"/screens/home/body/0/layout/span", "6"}}, std::nullopt},
      {"order -101",
       {{"/screens/home/body/0/layout/order", "-101"}},
       "/screens/home/body/0/layout/order"},
      {"order 101",
       {{"/screens/home/body/0/layout/order", "101"}},
       "/screens/home/body/0/layout/order"},
      {"order -100", {{"/screens/home/body/0/layout/order", "-100"}}, std::nullopt},
      {"limit 0",
       {{"/screens/home/body/1/source/limit", "0"}},
       "/screens/home/body/1/source/limit"},
      {"limit 1001",
       {{"/screens/home/body/1/source/limit", "1001"}},
       "/screens/home/body/1/source/limit"},
      {"no limit", {{"/screens/home/body/1/source/limit", std::nullopt}}, std::nullopt},
      {"a value with field and value",
       {{"/screens/home/body/1/primary",
         R"({"field": "name", "value": "record.name", "label": "N"})"}},
       "/screens/home/body/1/primary"},
      {"an expression without label",
       {{"/screens/home/body/1/primary", R"({"value": "record.name"})"}},
       "/screens/home/body/1/primary"},
      {"a field value alone",
       {{"/screens/home/body/1/primary", R"({"field": "name"})"}},
       std::nullopt},
      {"11 allowed hosts",
       {{"/screens/person/body/3/allowedHosts", many(11, "\"a.com\"")}},
       "/screens/person/body/3/allowedHosts"},
      {"a host twice",
       {{"/screens/person/body/3/allowedHosts", R"(["a.com", "a.com"])"}},
       "/screens/person/body/3/allowedHosts"},
      {"a host in upper case",
       {{"/screens/person/body/3/allowedHosts", R"(["A.com"])"}},
       "/screens/person/body/3/allowedHosts/0"},
      {"height 39", {{"/screens/person/body/3/height", "39"}}, "/screens/person/body/3/height"},
      {"height 4001", {{"/screens/person/body/3/height", "4001"}}, "/screens/person/body/3/height"},
      {"height 40", {{"/screens/person/body/3/height", "40"}}, std::nullopt},
      {"an update without values",
       {{"/screens/home/body/2/action", R"({"type": "update"})"}},
       "/screens/home/body/2/action"},
      {"back with then",
       {{"/screens/home/body/2/action/then/then", R"({"type": "back"})"}},
       "/screens/home/body/2/action/then/then"},
      {"openUrl without url",
       {{"/screens/home/body/2/action", R"({"type": "openUrl"})"}},
       "/screens/home/body/2/action"},
      {"actions nest",
       {{"/screens/home/body/2/action/then",
         R"({"type": "delete", "then": {"type": "runScript", "script": "mark", "then": {"type": "back"}}})"}},
       std::nullopt},
      {"a colour #fff", {{"/theme/colors/primary", "\"#fff\""}}, "/theme/colors/primary"},
      {"a colour red", {{"/theme/colors/primary", "\"red\""}}, "/theme/colors/primary"},
      {"an unknown colour", {{"/theme/colors/accent", "\"#ffffff\""}}, "/theme/colors/accent"},
      {"an unknown mode", {{"/theme/mode", "\"sepia\""}}, "/theme/mode"},
      {"a theme with only a font", {{"/theme", R"({"font": "serif"})"}}, std::nullopt},
  });
}

// The limit that new apps' names keep to is the schema's.
TEST(AppSchema, AppNameLimitIsTheConstant) {
  // The schema is read here as an ordinary document. The value is const, so the lookups below
  // can't add a member that is missing; the path has to exist in the schema, and moving the name's
  // definition means changing it here.
  const json::Value doc = j(schema_text());
  // Ties the constant in the code to the number in the schema, which are written separately. A new
  // limit has to be set in both, and the cases of 100 and 101 characters above have to follow.
  EXPECT_EQ(doc["$defs"]["app"]["properties"]["name"]["maxLength"], app_name_max);
  EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(doc["title"], "A velmo app");
}

// The schema itself is a sound 2020-12 schema, as its meta-schema says.
TEST(AppSchema, PassesTheMetaSchema) {
  // A schema that consists of one `$ref` to the meta-schema, so compiling it yields a validator
  // for schemas. The app schema is then the instance being checked, not the schema doing the
  // checking.
  auto meta =
      schema::Validator::compile(j(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})"));
  // Compilation can fail, for instance when the reference can't be resolved, and the validator is
  // dereferenced on the next line, so the test has to stop here.
  ASSERT_TRUE(meta.ok());
  // This finds keywords used with the wrong form, such as a `maxLength` that is not a number. It
  // can't tell whether a limit is the intended one; the tables of cases above do that.
  auto errors = meta->validate(j(schema_text()));
  // An error's `instance` points into the app schema here, not into an app, so it leads straight
  // to the keyword to look at.
  EXPECT_TRUE(errors.empty()) << errors.front().instance << ": " << errors.front().message;
}

}  // namespace
}  // namespace velmo_core::model
