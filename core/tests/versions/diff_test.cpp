/*
 * Pins down, by exact strings, how two snapshots of an app definition become a list of changes and
 * how a bundle of files becomes a snapshot. Most tests write both sides as short JSON texts, pass
 * them through small helpers into `versions::diff` and compare the sentences, so wording and order
 * both matter. Others cover the JSON form of a change, line counts, and the helpers that list keys
 * and services. Marking migrations that drop data is a separate step after the diff: it needs the
 * bundle, because a snapshot holds only migration names, not their SQL.
 */
#include "velmo_core/versions/diff.hpp"

#include <gtest/gtest.h>

#include "velmo_core/fleet/bundle.hpp"

using namespace velmo_core;
using versions::Change;
using versions::Kind;
using versions::Snapshot;
using versions::What;

namespace {

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
json::Value j(std::string_view text) {
  return *json::parse(text);
}

// Scripts and migrations stay empty, so whatever `diff` reports for two of these comes from the
// model alone.
Snapshot model(std::string_view text) {
  return Snapshot{j(text), {}, {}};
}

// Folds the destructive flag into the sentence as a trailing " !", so one vector comparison checks
// text, order and flag together.
std::vector<std::string> summaries(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(c.summary + (c.destructive ? " !" : ""));
  return out;
}

// Within an area the expected order is: entries of the old side in their old order, changed or
// gone, then the new entries. For tables, a table's own members such as its label come after its
// fields. Reordering the output of `diff` breaks these cases even if the sentences stay the same.
TEST(Diff, EachAreaSaysItsSentence) {
  struct Case {
    const char* old_model;
    const char* new_model;
    std::vector<std::string> expected;  // " !" marks a destructive change
  };
  // Some outcomes are easy to miss. Field `s` loses `sensitive` and also changes type, yet only
  // the sensitivity sentence is expected. A missing type or trigger prints as `?`. Script `g` is
  // destructive because it gains services, while `s`, which loses one, is not; `runAs` set to null
  // is marked, an absent `runAs` is not. With duplicate ids, the second new `a` (type z) is
  // compared with the first old `a` (type x), so it counts as both changed and moved, and the old
  // `a` of type y is not reported.
  const Case cases[] = {
      {R"({"app":{"name":"a"},"format":1})",
       R"({"format":2,"app":{"name":"b","icon":"x"}})",
       {"The app's name, icon changed"}},
      {R"({"data":{"tables":{"gone":{}}}})",
       R"({"data":{"tables":{"t":{"label":"Things","fields":{"f":{}}},"u":{}}}})",
       {"The table `gone`, and what screens showed of it !", "A table, Things (`t`)",
        "A table, u (`u`)"}},
      {R"({"data":{"tables":{"t":{"fields":{"a":{"type":"text"},"b":{},"c":{"type":"text"},"s":{"sensitive":true,"type":"text"}}}}}})",
       R"({"data":{"tables":{"t":{"label":"T","fields":{"a":{"type":"number"},"c":{"type":"text","description":"d"},"s":{"type":"number"},"n":{"label":"New","type":"date"},"m":{}}}}}})",
       {"The field `a` of `t`: its type !", "The field `b` of `t` !",
        "The field `c` of `t`: its description",
        "The field `s` of `t` is no longer sensitive: AI models may read it !",
        "A field New of `t`, date", "A field m of `t`, ?", "The table `t`: its label"}},
      {R"({"roles":{"r":{"tables":{"t":{"ops":["read","update"],"where":"a"}}},"old":{},"adm":{}}})",
       R"({"roles":{"r":{"label":"R","tables":{"t":{"ops":["read","create"]}}},"adm":{"admin":false},"n":{}}})",
       {"`r` can no longer update `t` !", "`r` can now create `t`", "`r` on `t`: its where",
        "The role `r`: its label", "The role `old`: its users lose its access !",
        "The role `adm`: its admin !", "A role, `n`"}},
      {R"({"access":{"a":1}})",
       R"({"access":{"a":2}})",
       {"Who gets which role without being given one (`access`)"}},
      {R"({"screens":{"s":{"title":"S","body":[]},"x":{}}})",
       R"({"screens":{"s":{"title":"S2","body":[{"id":"b","type":"table"}]},"n":{"title":"New"},"m":{}}})",
       {"The screen `s`: its title", "The screen `x`", "A screen, New (`n`)", "A screen, m (`m`)",
        "A table block, `b`, on the screen `s`"}},
      {R"({"screens":{"s":{"body":[{"id":"a","type":"text","text":"1"},{"type":"row","children":[{"id":"c","type":"x"}]},{"id":"d","type":"chart"}]},"g":{"body":[{"id":"e","type":"form"}]}}})",
       R"({"screens":{"s":{"body":[{"id":"z","type":"text"},{"id":"a","type":"text","text":"2"},{"type":"row","tabs":[{"children":[{"id":"c","type":"x"}]}]},{"id":"e","type":"form"}]}}})",
       {"The screen `g`", "A text block, `z`, on the screen `s`", "The block `a`: its text",
        "The block `a` moved, on the screen `s`", "The block `c` moved, on the screen `s`",
        "The block `e` moved from the screen `g` to `s`",
        "The chart block `d`, on the screen `s`"}},
      // Blocks match by id: each new one against the first old one of its id.
      {R"({"screens":{"s":{"body":[{"id":"a","type":"x"},{"id":"a","type":"y"},{"id":"b"}]}}})",
       R"({"screens":{"s":{"body":[{"id":"a","type":"x"},{"id":"a","type":"z"}]}}})",
       {"The block `a`: its type", "The block `a` moved, on the screen `s`",
        "The ? block `b`, on the screen `s`"}},
      {R"({"scripts":{"s":{"services":["web","mail"],"trigger":{"type":"manual"}},"g":{"services":["web"]},"r":{}}})",
       R"({"scripts":{"s":{"services":["web"],"trigger":{"type":"manual"}},"g":{"services":["web","mail","x"]},"n":{"trigger":{"type":"record"},"runAs":"clerk","services":["llm"]},"p":{"runAs":null},"q":{}}})",
       {"The script `s`: its services",
        "The script `g`: its services; it now uses `mail` (sends e-mails (mail.send)) and `x` !",
        "The script `r`",
        "A script, `n`, run by record, as the role `clerk`, using `llm` (asks Claude, on Velmo "
        "Cloud's credits or the app's own key (llm.ask)) !",
        "A script, `p`, run by ? !", "A script, `q`, run by ?"}},
      {R"({"theme":{"color":"red"}})",
       R"({"theme":{"color":"blue","font":"x"}})",
       {"The theme: its color, font"}},
  };
  for (const Case& c : cases) {
    // The two models are printed on failure, since the cases have no names.
    EXPECT_EQ(summaries(versions::diff(model(c.old_model), model(c.new_model))), c.expected)
        << c.old_model << " -> " << c.new_model;
  }
}

// Paths are JSON Pointers, where `~` is written `~0` and `/` is written `~1`, so the table `a/b~`
// becomes `a~1b~0`. The sentence keeps the name unescaped.
TEST(Diff, PathsKindsAndTheJsonForm) {
  auto changes = versions::diff(model(R"({"data":{"tables":{"a/b~":{"fields":{"x":{}}}}}})"),
                                model(R"({"data":{"tables":{"a/b~":{"fields":{}}}}})"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(json::dump(versions::to_json(changes)),
            R"([{"kind":"removed","what":"field","path":"/data/tables/a~1b~0/fields/x",)"
            R"("summary":"The field `x` of `a/b~`","destructive":true}])");
}

// The second text swaps members at three depths: the top level, inside `app` and inside the field
// `f`. Equality therefore must not depend on member order, although the order of reported changes
// does follow it.
TEST(Diff, SameDefinitionsAndMemberOrderGiveNothing) {
  const char* text =
      R"({"app":{"name":"a","n":1},"data":{"tables":{"t":{"fields":{"f":{"type":"text","max":1}}}}},"roles":{"r":{"admin":true}},"theme":{"a":1}})";
  const char* reordered =
      R"({"theme":{"a":1},"roles":{"r":{"admin":true}},"data":{"tables":{"t":{"fields":{"f":{"max":1,"type":"text"}}}}},"app":{"n":1,"name":"a"}})";
  EXPECT_TRUE(versions::diff(model(text), model(text)).empty());
  EXPECT_TRUE(versions::diff(model(text), model(reordered)).empty());
  // 1 and 1.0 are different numbers.
  EXPECT_EQ(versions::diff(model(R"({"app":{"n":1}})"), model(R"({"app":{"n":1.0}})")).size(), 1u);
}

// An added parent speaks for its parts: the field `f` and the role's right to read `t` get no
// change of their own. The block without an id is not listed, and neither are `app`, `access` and
// `theme` when the old side has none.
TEST(Diff, FromTheEmptySnapshotEverythingIsAdded) {
  Snapshot now = model(
      R"({"app":{"name":"a"},"access":{"x":1},"theme":{"c":1},"data":{"tables":{"t":{"fields":{"f":{}}}}},"roles":{"r":{"tables":{"t":{"ops":["read"]}}}},"screens":{"s":{"body":[{"id":"b","type":"text"},{"type":"x"}]}},"scripts":{"k":{}}})");
  // The script `k` in the model and the file `scripts/k.json` are separate changes, which is why
  // "script" is expected twice below.
  now.scripts = {{"scripts/k.json", "{}"}, {"templates/i.typ", "x"}};
  now.migrations = {"0001_init.sql"};
  auto changes = versions::diff(Snapshot{}, now);
  std::vector<std::string> whats;
  for (const Change& c : changes) {
    EXPECT_EQ(c.kind, Kind::added);
    whats.emplace_back(versions::what_name(c.what));
  }
  EXPECT_EQ(whats, (std::vector<std::string>{"table", "role", "screen", "block", "script", "script",
                                             "template", "migration"}));
  EXPECT_EQ(changes.back().path, "migrations/0001_init.sql");
  EXPECT_EQ(changes.back().summary, "The migration `0001_init.sql`, applied to the data");
}

TEST(Diff, FilesCountTheirLines) {
  // With a null model on both sides, only the files are compared. Changed and removed files come
  // first in path order, then added ones, so `scripts/new` is last although it sorts before
  // `scripts/old`.
  Snapshot a{
      nullptr, {{"scripts/a.js", "1\n2\n"}, {"templates/logo.PNG", "x"}, {"scripts/old", ""}}, {}};
  Snapshot b{nullptr,
             {{"scripts/a.js", "1\r\n2\n3"}, {"templates/logo.PNG", "y"}, {"scripts/new", ""}},
             {}};
  EXPECT_EQ(summaries(versions::diff(a, b)),
            (std::vector<std::string>{"The file `scripts/a.js` (2 lines, now 3)",
                                      "The file `scripts/old`", "The file `templates/logo.PNG`",
                                      "The file `scripts/new`"}));
  // A last line without a newline still counts, and a final newline does not open another line:
  // "a\nb" and "a\nb\n" both give 2.
  EXPECT_EQ(versions::line_count(""), 0u);
  EXPECT_EQ(versions::line_count("a\nb"), 2u);
  EXPECT_EQ(versions::line_count("a\nb\n"), 2u);
}

// The search works on the raw text, so "drop" in an SQL comment marks the migration too. The word
// has to end there: `dropped` and `deleted_from` do not match.
TEST(MarkDropping, FindsDropAndDeleteFollowedByAnyWhiteSpace) {
  struct Case {
    const char* sql;
    bool destructive;
  };
  const Case cases[] = {
      {"drop table t;", true},
      {"DROP\nTABLE t;", true},
      {"ALTER TABLE t DROP\tCOLUMN c;", true},
      {"delete from t;", true},
      {"DELETE\n  FROM t;", true},
      {"-- we never drop anything\nCREATE TABLE t (id TEXT);", true},
      {"CREATE TABLE dropped (id TEXT);", false},
      {"CREATE TABLE t (deleted_from TEXT);", false},
      {"CREATE TABLE t (id TEXT);", false},
  };
  for (const Case& c : cases) {
    // The bundle has no file for `0003_y.sql`, so the second change below must come through
    // unmarked.
    fleet::Bundle bundle{{{"app.json", "{}"}, {"migrations/0002_x.sql", c.sql}}};
    std::vector<Change> changes = {
        {Kind::added, What::migration, "migrations/0002_x.sql",
         "The migration `0002_x.sql`, applied to the data", false},
        {Kind::added, What::migration, "migrations/0003_y.sql", "kept", false}};
    // Changes the list in place: a match sets the flag and also extends the summary.
    versions::mark_dropping_in(changes, bundle);
    EXPECT_EQ(changes[0].destructive, c.destructive) << c.sql;
    EXPECT_EQ(changes[0].summary, c.destructive ? "The migration `0002_x.sql`, applied to the "
                                                  "data: it drops or deletes data"
                                                : "The migration `0002_x.sql`, applied to the data")
        << c.sql;
    EXPECT_FALSE(changes[1].destructive);
  }
}

TEST(SnapshotOf, TakesTheModelTheFilesAndTheMigrationsInNumberOrder) {
  // 00002 comes before 0001 by bytes, after it by number.
  fleet::Bundle bundle{{{"app.json", R"({"b": 1, "a": {"y": 1, "x": 2}})"},
                        {"migrations/0001_init.sql", "CREATE TABLE t (id TEXT);"},
                        {"migrations/00002_more.sql", "DROP TABLE t;"},
                        {"scripts/a.json", "{}"},
                        {"templates/bill.typ", "= Bill"},
                        {"scripts", "not under the folder"}}};
  // The bare `scripts` entry lacks the slash after the folder name, so it must not turn up among
  // the scripts.
  auto snap = versions::snapshot_of(bundle);
  ASSERT_TRUE(snap.ok()) << snap.error();
  // Parsing keeps `b` before `a`, the order written in `app.json`.
  EXPECT_EQ(json::dump(snap->model), R"({"b":1,"a":{"y":1,"x":2}})");
  EXPECT_EQ(snap->scripts,
            (versions::Files{{"scripts/a.json", "{}"}, {"templates/bill.typ", "= Bill"}}));
  EXPECT_EQ(snap->migrations, (std::vector<std::string>{"0001_init.sql", "00002_more.sql"}));
  EXPECT_TRUE(versions::diff(*snap, *snap).empty());

  // Against the empty snapshot, each migration is added; the one that drops
  // is marked once its text is looked at.
  auto changes = versions::diff(Snapshot{}, *snap);
  versions::mark_dropping_in(changes, bundle);
  // Guards the `size() - 2` index below, which would wrap round on a shorter list.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes.back().path, "migrations/00002_more.sql");
  EXPECT_TRUE(changes.back().destructive);
  EXPECT_FALSE(changes[changes.size() - 2].destructive);
}

// Besides an absent, empty or malformed `app.json`, the migrations can refuse a bundle: a name
// without a number, a list that starts at 2, or two files both numbered 1.
TEST(SnapshotOf, RefusesABundleWithoutAReadableDefinition) {
  struct Case {
    fleet::Bundle bundle;
    std::string starts;
  } cases[] = {
      {{{{"scripts/a.json", "{}"}}}, "no app.json"},
      {{{{"app.json", ""}}}, "app.json: "},
      {{{{"app.json", "{\"a\": }"}}}, "app.json: "},
      {{{{"app.json", "{}"}, {"migrations/init.sql", ""}}}, "migrations/init.sql"},
      {{{{"app.json", "{}"}, {"migrations/0002_b.sql", ""}}}, "migrations"},
      {{{{"app.json", "{}"}, {"migrations/0001_a.sql", ""}, {"migrations/0001_b.sql", ""}}},
       "migrations"},
  };
  for (const Case& c : cases) {
    auto snap = versions::snapshot_of(c.bundle);
    ASSERT_FALSE(snap.ok()) << c.starts;
    // `rfind(x, 0) == 0` asks whether the text starts with x; what follows the prefix is left
    // open.
    EXPECT_EQ(snap.error().rfind(c.starts, 0), 0u) << snap.error();
  }
  EXPECT_EQ(versions::snapshot_of(cases[0].bundle).error(), "no app.json");
}

TEST(Compare, KeysDifferingAndServices) {
  // Keys of the first value come first in their own order, then those found only in the second.
  // Values that are not objects have no keys.
  EXPECT_EQ(versions::keys(j(R"({"b":1,"a":2})"), j(R"({"c":1,"a":2})")),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(versions::keys(j("[1]"), j("3")).empty());
  // `c` is gone from the second value but is on the list to skip, so only `b` remains.
  EXPECT_EQ(versions::differing(j(R"({"a":1,"b":2,"c":3})"), j(R"({"a":1,"b":3})"), {"c"}),
            std::vector<std::string>{"b"});
  EXPECT_TRUE(versions::differing(j("1"), j("2"), {}).empty());
  // Gives the services of the first value that the second lacks. The number 1 is skipped, and a
  // repeated name is kept twice.
  EXPECT_EQ(versions::services(j(R"({"services":["a",1,"b","a"]})"), j(R"({"services":["b"]})")),
            (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(versions::using_services({}), "");
}

}  // namespace
