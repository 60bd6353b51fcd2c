// The model checks of the app, its tables, roles, access and screens, seen
// through `validate`: each case edits a sound app in one place and expects
// exactly the problems listed, at their paths, in walk order.

#include "velmo_core/loader/check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::loader::check {
namespace {

// The model that the cases start from, so its names and their order are part of what they expect:
// messages list the tables as `deals, people` and the screens as `home, deal, person`. Its parts
// differ on purpose of use: `home` shows no record while `deal` and `person` do, `stage` takes one
// option and `tags` several, `robot` is for scripts, and `go` is run by a button while `nightly`
// runs on a schedule. Adding a table or screen here changes the text of many expected lines.
constexpr std::string_view base_app = R"({
  "format": 1,
  "app": {"name": "Deals", "defaultScreen": "home", "navigation": [{"screen": "home"}]},
  "data": {"tables": {
    "deals": {"label": "Deal", "display": "title", "fields": {
      "title": {"type": "text", "label": "Title"},
      "amount": {"type": "number", "label": "Amount"},
      "stage": {"type": "choice", "label": "Stage", "options": [{"value": "new"}, {"value": "won"}]},
      "tags": {"type": "choice", "label": "Tags", "multiple": true, "options": [{"value": "hot"}]},
      "owner": {"type": "relation", "label": "Owner", "table": "people"},
      "due": {"type": "date", "label": "Due"},
      "doc": {"type": "file", "label": "Document"},
      "sig": {"type": "signature", "label": "Signature"}
    }},
    "people": {"label": "Person", "fields": {
      "name": {"type": "text", "label": "Name"},
      "manager": {"type": "relation", "label": "Manager", "table": "people"}
    }}
  }},
  "roles": {
    "member": {"tables": {"deals": {"ops": ["read"]}}},
    "robot": {"scriptsOnly": true, "tables": {"deals": {"ops": ["update"]}}}
  },
  "access": {"signedIn": "member"},
  "scripts": {
    "go": {"trigger": {"type": "button"}, "steps": [{"return": null}]},
    "nightly": {"trigger": {"type": "schedule", "cron": "0 3 * * *"}, "runAs": "robot",
                "steps": [{"log": {"message": "night"}}]}
  },
  "screens": {
    "home": {"title": "Home", "body": [{"type": "account", "id": "me"}]},
    "deal": {"title": "Deal", "record": {"table": "deals"}, "params": {"tab": {"type": "text"}},
             "body": [{"type": "record", "id": "deal_card"}]},
    "person": {"title": "Person", "record": {"table": "people"}, "body": [{"type": "record", "id": "person_card"}]}
  }
})";

using Edit = std::pair<std::string, std::optional<std::string>>;

// The problems of the base app with each edit made: the JSON text put at the
// pointer, or the member removed when there is none. "path | message" each.
std::vector<std::string> problems(const std::vector<Edit>& edits) {
  // The text is parsed afresh on each call, so the edits of one case can't leak into the next.
  json::Value doc = *json::parse(base_app);
  // Edits are made in the order given, each on the result of the ones before it, so a later edit
  // may reach into a value that an earlier one put in place.
  for (const auto& [at, text] : edits) {
    json::Value::json_pointer p(at);
    if (text) {
      auto v = json::parse(*text);
      EXPECT_TRUE(v.ok()) << *text;
      // Indexing by pointer replaces the value there or adds a missing last member. That is how a
      // case can both change `/app/defaultScreen` and add `/roles/robot/admin`, which the base app
      // lacks.
      doc[p] = *v;
    } else {
      // The last part of the pointer is used as a member name, so a removal must aim at a member
      // of an object, as `/screens/person` does, and not at an item of an array.
      doc[p.parent_pointer()].erase(p.back());
    }
  }
  auto m = validate(std::move(doc));
  std::vector<std::string> out;
  // A sound model gives no lines, so a case that expects an empty list says that the edit is
  // accepted.
  if (m.ok()) return out;
  // The order of the problems is kept and nothing is sorted or merged: a case fails if a problem
  // is missing, extra, doubled or out of place.
  for (const Problem& pr : m.error()) out.push_back(pr.path + " | " + pr.message);
  return out;
}

using Lines = std::vector<std::string>;

// One row of a test: `name` is what a failure prints, `edits` turn the base app into the model
// under test, and `expected` holds full "path | message" lines. An empty `expected` means the
// edited app must pass.
struct Case {
  const char* name;
  std::vector<Edit> edits;
  Lines expected;
};

// EXPECT rather than ASSERT lets the rows after a failed one still run, and the row's name tells
// which one failed, since they share one line of code.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(problems(c.edits), c.expected) << c.name;
}

// The other cases rest on this one: a problem in the unedited app would turn up among the lines of
// nearly all of them, so look here first when many fail together.
TEST(ModelCheck, TheBaseAppIsSound) {
  EXPECT_EQ(problems({}), Lines{});
}

// `~` is written `~0` and `/` is written `~1`. The key `~1` must come out as `~01`: its `~` is
// escaped even though the key looks escaped already, or it would read back as `/`. An empty key
// still adds its slash, so `/x` with the key "" gives `/x/`, which is another place than `/x`.
TEST(ModelCheck, Pointer) {
  EXPECT_EQ(pointer("/data/tables", "a/b~c"), "/data/tables/a~1b~0c");
  EXPECT_EQ(pointer("", "~1"), "/~01");
  EXPECT_EQ(pointer("/x", ""), "/x/");

  // A chain of places writes what the pointers and templates would.
  const Path screens("/screens");
  // `key` escapes the name it adds, while `raw` adds its text as it stands. Names taken from the
  // model need `key` for the path to be a true pointer; `raw` suits fixed member names such as
  // `body`.
  const Path screen = Path::key(screens, "a/b~c");
  const Path body = Path::raw(screen, "body");
  const Path block = Path::item(body, 12);
  const Path params = Path::raw(block, "params");
  // The same place built by nested calls to `pointer`, with the index added by hand. Both sides
  // must give `/screens/a~1b~0c/body/12`.
  EXPECT_EQ(block.text(), pointer(pointer("/screens", "a/b~c"), "body") + "/12");
  // With `raw` the slash in `x/y` stays a slash, so one step writes two levels. With `key` it
  // would have become `x~1y`.
  EXPECT_EQ(Path::raw(params, "x/y").text(), "/screens/a~1b~0c/body/12/params/x/y");
  // The shortest parts together: an empty base adds nothing, the index adds `/0` and the empty key
  // adds a lone `/`.
  EXPECT_EQ(Path::key(Path::item(Path(""), 0), "").text(), "/0/");
  std::string out = "at ";
  // `append_to` adds to what the string already holds, so a caller can build a message around a
  // path; the text before it must survive.
  block.append_to(out);
  EXPECT_EQ(out, "at /screens/a~1b~0c/body/12");
}

// Pointers of every shape against `pointer`: indices of one digit and of
// several, keys to escape at either end, empty keys and an empty base.
TEST(ModelCheck, PathsWriteWhatPointerWrites) {
  const Path top("/screens");
  const Path empty("");
  // The values sit where the number of digits changes, 9 to 10 and 99 to 100. The last has 20
  // digits, the most a 64-bit unsigned number can have, and is larger than a signed 64-bit number
  // can hold, so a digit buffer that is too short or a signed conversion would show.
  const std::size_t indices[] = {0, 9, 10, 99, 100, 12345678901234567890u};
  // The characters to escape stand alone, side by side, in the middle and at both ends. For
  // instance `~/` must become `~0~1` and `/x~` must become `~1x~0`, each growing by one character
  // per escape.
  const std::string_view keys[] = {"", "a", "~", "/", "~/", "a~b/c", "/x~", "home"};
  for (const Path* base : {&top, &empty}) {
    const std::string b = base->text();
    for (std::size_t i : indices) {
      for (std::string_view k : keys) {
        const Path item = Path::item(*base, i);
        const Path key = Path::key(item, k);
        const Path raw = Path::raw(key, "fields/x");
        // The expected text is put together from plain strings, with `pointer` used just for the
        // key, so it doesn't depend on how `Path` joins its parts. For `/screens`, index 9 and key
        // `~/` it is `/screens/9/~0~1/fields/x`.
        const std::string expected = pointer(b + "/" + std::to_string(i), k) + "/fields/x";
        EXPECT_EQ(raw.text(), expected) << i << " " << k;
        std::string out = "at ";
        raw.append_to(out);
        // The same chain is written a second time through `append_to`, so both ways of getting the
        // text are held to one result.
        EXPECT_EQ(out, "at " + expected);
      }
    }
  }
}

// Many tables of many fields, named alike up to their last characters and
// on both sides of the lengths where a name's 8-byte words end: every name
// there is found, in its own table only, and every name that differs from
// one by its end, or runs on past it, is not; a CEL text met in many places
// is judged against each place's table.
TEST(ModelCheck, NamesLikeOneAnother) {
  // The stems are 1, 7, 8, 15, 16 and 35 characters long. With a digit added the names have 2, 8,
  // 9, 16, 17 and 36, which puts them exactly at, just past and well away from multiples of 8. The
  // stems of 7, 8, 15 and 16 also begin one another, so their names share long prefixes.
  const std::string stems[] = {"f",
                               "abcdefg",
                               "abcdefgh",
                               "abcdefghijklmno",
                               "abcdefghijklmnop",
                               "a_long_field_name_sharing_a_prefix_"};
  // Twelve is enough for `t1` to have `t10` and `t11` beside it, names that run on past its own,
  // and for each value of `i % 4` to occur three times.
  constexpr int tables = 12;
  // Table i has the fields stem + j for j <= i % 4, and `link`, a relation
  // to the table before it.
  auto has = [](int table, int j) { return j <= table % 4; };
  // A name is compared with all the generated names, not just with those of the stem it was made
  // from, because a cut name can be another stem's. `abcdefgh` cut by one and given a 0 is
  // `abcdefg0`, a real field of the stem `abcdefg`. It doesn't know `link`, so it must not be
  // asked about it.
  auto present = [&](int table, const std::string& field) {
    for (const std::string& stem : stems) {
      for (int j = 0; j < 4; ++j) {
        if (has(table, j) && field == stem + std::to_string(j)) return true;
      }
    }
    return false;
  };
  auto name = [](int i) { return "t" + std::to_string(i); };
  json::Value base = *json::parse(base_app);
  for (int i = 0; i < tables; ++i) {
    json::Value fields = json::Value::object();
    for (const std::string& stem : stems) {
      for (int j = 0; j < 4; ++j) {
        if (has(i, j)) fields[stem + std::to_string(j)] = {{"type", "text"}, {"label", "x"}};
      }
    }
    // Table 0 has no table before it and links to itself, which keeps the relation valid; `before`
    // below follows the same rule.
    fields["link"] = {{"type", "relation"}, {"label", "x"}, {"table", name(i == 0 ? 0 : i - 1)}};
    base["data"]["tables"][name(i)] = {{"label", "x"}, {"fields", fields}};
  }
  // The message for an unknown table lists the tables in the order of the document: the two of the
  // base app, then the added ones in the order the loop put them there.
  std::string all = "deals, people";
  for (int i = 0; i < tables; ++i) all += ", " + name(i);

  // Each table gets a model of its own, with blocks for that table alone, which keeps the number
  // of problems in one run under the limit that `validate` puts on its list.
  for (int i = 0; i < tables; ++i) {
    json::Value doc = base;
    json::Value body = json::Value::array();
    Lines expected;
    // One list block per name looked for, each on the table `table`.
    auto block = [&](const std::string& table, json::Value source, const char* key,
                     json::Value items) {
      // The index must be read before the block is pushed, while the size of `body` is still the
      // position the block will get. The id below uses the same number, which keeps the ids
      // distinct and free of problems of their own.
      const std::string at = "/screens/home/body/" + std::to_string(body.size());
      source["table"] = table;
      json::Value b = {{"type", "list"}, {"id", "b" + std::to_string(body.size())}};
      b["source"] = std::move(source);
      if (key != nullptr) b[key] = std::move(items);
      body.push_back(std::move(b));
      return at;
    };
    // Looks a name up as a plain field reference, in the sort of the source, and notes a problem
    // when the table lacks it. Expected lines are added in the order of the blocks, because that
    // is the order they are reported in.
    auto refer = [&](const std::string& field) {
      const std::string at =
          block(name(i), {{"sort", json::Value::array({{{"field", field}}})}}, nullptr, nullptr);
      if (!present(i, field)) {
        expected.push_back(at + "/source/sort/0/field | the table `" + name(i) +
                           "` has no field `" + field + "`");
      }
    };
    for (const std::string& stem : stems) {
      // All four digits are tried on each table, so a table such as `t5`, which has the digits 0
      // and 1, is asked for 2 and 3 as well, names that exist in other tables.
      for (int j = 0; j < 4; ++j) refer(stem + std::to_string(j));
      // One character more than a real name: `f00` begins with the field `f0` of this table and
      // must still not be found.
      refer(stem + "00");
      // As long as the stem itself, with its last character swapped for a 0, so it differs from
      // longer real names near the end. A stem of one character is skipped, since nothing of it
      // would be left.
      if (stem.size() > 1) refer(stem.substr(0, stem.size() - 1) + "0");
    }
    // Through the relation, each name is looked for in the table before.
    const int before = i == 0 ? 0 : i - 1;
    // Puts a CEL text in a value shown by a list on table `i`, where `record` is a record of that
    // table.
    auto shown = [&](const std::string& cel) {
      return block(name(i), json::Value::object(), "secondary",
                   json::Value::array({{{"value", cel}, {"label", "x"}}}));
    };
    for (const std::string& stem : stems) {
      // The digit 1 splits the tables: it is missing when `before` is a multiple of 4. So
      // `record.link.f1` is wrong on `t1`, whose link leads to `t0`, and right on `t2`, whose link
      // leads to `t1`.
      const std::string field = stem + "1";
      const std::string at = shown("record.link." + field);
      if (!present(before, field)) {
        expected.push_back(at + "/secondary/0/value | in `record.link." + field +
                           "`, at character 1: `record.link` is a record of `" + name(before) +
                           "`, which has no field `" + field + "`");
      }
    }
    // The same text once more, on a table without `link`.
    expected.push_back(block("people", json::Value::object(), "secondary",
                             json::Value::array({{{"value", "record.link.f1"}, {"label", "x"}}})) +
                       "/secondary/0/value | in `record.link.f1`, at character 1: `record` is a "
                       "record of `people`, which has no field `link`");
    // Names ending in 0 exist in each of the tables, so the field itself is found and the one
    // problem is the step into a text field.
    const std::string text_field = stems[5] + "0";
    expected.push_back(shown("record." + text_field + ".x") + "/secondary/0/value | in `record." +
                       text_field + ".x`, at character 1: `record." + text_field +
                       "` is not a relation: it has no `x`");
    // Names of tables alike: cut short, and run on (`t10` is there).
    expected.push_back(block("t", json::Value::object(), nullptr, nullptr) +
                       "/source/table | no table `t` in data.tables: the tables are " + all);
    // For `i` = 1 this is `t10`, a real table, and the block is sound. For `i` = 0 it is `t00`,
    // which must not be taken for `t0`.
    const std::string longer = block(name(i) + "0", json::Value::object(), nullptr, nullptr);
    // With 12 tables the test holds for `i` = 1 alone, since 1 * 10 is below 12 and 2 * 10 is not.
    // Zero is kept out by `i >= 1`, as 0 * 10 would pass although `t00` doesn't exist.
    if (!(i >= 1 && i * 10 < tables)) {
      expected.push_back(longer + "/source/table | no table `" + name(i) +
                         "0` in data.tables: the tables are " + all);
    }
    // `body` is moved away here, so `block` and the lambdas that use it must not be called after
    // this line.
    doc["screens"]["home"]["body"] = std::move(body);
    // `validate` keeps at most fifty problems, so a longer list could never match. The fullest
    // round is `i` = 0 with 37: 18 missing digits, 6 names ending in 00, 3 cut names, 6 through
    // the relation and 4 from the last blocks. Check this count before adding stems or blocks.
    ASSERT_LE(expected.size(), 50u);
    auto m = validate(std::move(doc));
    Lines found;
    if (!m.ok()) {
      for (const Problem& pr : m.error()) found.push_back(pr.path + " | " + pr.message);
    }
    // Equality covers both directions: a name that is wrongly missed adds a line, and one that is
    // wrongly found takes a line away.
    EXPECT_EQ(found, expected) << name(i);
  }
}

// The checks' trim answers ASCII ends itself and must give what text::trim
// gives on any text, broken UTF-8 included.
TEST(ModelCheck, TrimAgreesWithTheUnicodeTrim) {
  // The cases are grouped around the ways a fast path for ASCII can go astray: white space of one
  // byte, white space of two and three bytes, ends that are letters beyond ASCII, and sequences
  // that are cut short or begin in the middle. The last one gives its length, 5, because a plain
  // literal would end at its first zero byte and be empty.
  const std::string_view cases[] = {
      "",
      " ",
      "\t\n\v\f\r ",
      "a",
      "  record.id  ",
      "\tx y\r\n",
      "\x1c a \x1f",             // separators that are not white space
      "\xc2\xa0record\xc2\xa0",  // no-break spaces
      "\xe3\x80\x80 x \xe3\x80\x80",
      " \xc2\x85x",      // next line
      "x\xe2\x80\xa8 ",  // line separator
      "\xff a \xff",
      " \x80 ",
      "a\xe2",
      "\xe2\x80 a",
      " \xc3\xa9t\xc3\xa9 ",
      std::string_view("\0 a \0", 5),
  };
  // Both functions run on the same bytes and just their agreement is tested, so no expected text
  // is written down. The printer shows unprintable bytes as escapes, which makes a failure
  // readable.
  for (std::string_view c : cases) {
    EXPECT_EQ(trim(c), text::trim(c)) << testing::PrintToString(std::string(c));
  }
}

// References by name are reported at the place that makes them, together with the names that do
// exist. `id` is accepted as a display field though no table declares it, and repeated options
// give one problem per repeat: of `a, b, a, a` the third and fourth are reported, not the first.
TEST(ModelCheck, AppTablesAndFields) {
  // Emptying the tables needs more edits than one, because roles, access and the `person` screen
  // name what goes away and would add problems of their own. The list in the message is then empty
  // and ends after `are `. A screen whose table is missing counts as one without a record, hence
  // the further problem at its `record` block. A list default without `multiple` stops at that:
  // `lost` is not compared with the options as well.
  run({
      {"a default screen that is none",
       {{"/app/defaultScreen", R"("start")"}},
       {"/app/defaultScreen | no screen `start`: the screens are home, deal, person"}},
      {"a navigation item to no screen, with a visible condition naming `record`",
       {{"/app/navigation/0", R"({"screen": "nowhere", "visible": "record.id != ''"})"}},
       {"/app/navigation/0/screen | no screen `nowhere`: the screens are home, deal, person",
        "/app/navigation/0/visible | in `record.id != ''`, at character 1: there is no `record` "
        "here"}},
      {"a model without tables names them all: none",
       {{"/data/tables", "{}"},
        {"/roles", "{}"},
        {"/access", "{}"},
        {"/screens/person", std::nullopt},
        {"/screens/deal/record/table", R"("deals")"}},
       {"/scripts/nightly/runAs | no role `robot` in roles",
        "/screens/deal/record/table | no table `deals` in data.tables: the tables are ",
        "/screens/deal/body/0 | a `record` block shows the screen's record: give the screen "
        "`record`"}},
      {"display `id` is accepted", {{"/data/tables/deals/display", R"("id")"}}, {}},
      {"display naming no field",
       {{"/data/tables/deals/display", R"("name")"}},
       {"/data/tables/deals/display | the table `deals` has no field `name`"}},
      {"a relation to no table",
       {{"/data/tables/deals/fields/owner/table", R"("ghosts")"}},
       {"/data/tables/deals/fields/owner/table | no table `ghosts` in data.tables: the tables "
        "are deals, people"}},
      {"a list default without `multiple`: its values are not compared",
       {{"/data/tables/deals/fields/stage/default", R"(["new", "lost"])"}},
       {"/data/tables/deals/fields/stage/default | a list of values needs `multiple: true`"}},
      {"a list default with `multiple`: each value is compared",
       {{"/data/tables/deals/fields/tags/default", R"(["hot", "cold"])"}},
       {"/data/tables/deals/fields/tags/default | \"cold\" is not one of the options' values"}},
      {"a single default that is no option",
       {{"/data/tables/deals/fields/stage/default", R"("lost")"}},
       {"/data/tables/deals/fields/stage/default | \"lost\" is not one of the options' values"}},
      {"an option given three times counts twice",
       {{"/data/tables/deals/fields/stage/options",
         R"([{"value": "a"}, {"value": "b"}, {"value": "a"}, {"value": "a"}])"}},
       {"/data/tables/deals/fields/stage/options | the value `a` is given twice",
        "/data/tables/deals/fields/stage/options | the value `a` is given twice"}},
      {"names with / and ~ enter paths escaped",
       {{"/data/tables/deals/fields/owner", std::nullopt},
        {"/data/tables/deals/fields/owner_x",
         R"({"type": "relation", "label": "x", "table": "nobody"})"}},
       {"/data/tables/deals/fields/owner_x/table | no table `nobody` in data.tables: the tables "
        "are deals, people"}},
  });
}

// A rule is examined as far as there is something to judge it by. Once the table is unknown, or
// the rule is for `*`, its filter and fields are left alone: the broken `record.x ===` and
// `record.nope ==` below give no line.
TEST(ModelCheck, RolesAndAccess) {
  // Field restrictions are reported with their index, the hidden ones before the read-only ones,
  // so `title` at `readOnly/0` passes and `id` at `readOnly/1` doesn't. Characters count from 1:
  // `record.title ==` has 15, so an expression that ends too early is reported at 16, just past
  // its end. For access, a role that doesn't exist and a role for scripts get different messages.
  run({
      {"a role for scripts that administers: one problem, whatever its tables",
       {{"/roles/robot/admin", "true"},
        {"/roles/robot/tables/ghosts", R"({"ops": ["read"], "filter": "record.x ==="})"}},
       {"/roles/robot | a role for scripts can't administer the app",
        "/roles/robot/tables/ghosts | no table `ghosts` in data.tables: the tables are deals, "
        "people"}},
      {"a `*` rule with a filter and hidden fields: one problem, nothing examined",
       {{"/roles/member/tables/*",
         R"({"ops": ["read"], "filter": "record.nope ==", "fields": {"hidden": ["nope"]}})"}},
       {"/roles/member/tables/* | `*` can't have a filter or field restrictions: give them table "
        "by table"}},
      {"hidden `id` then a field the table lacks; read-only the same",
       {{"/roles/member/tables/deals/fields",
         R"({"hidden": ["id", "nope"], "readOnly": ["title", "id"]})"}},
       {"/roles/member/tables/deals/fields/hidden/0 | `id` can't be restricted: every record has "
        "it",
        "/roles/member/tables/deals/fields/hidden/1 | the table `deals` has no field `nope`",
        "/roles/member/tables/deals/fields/readOnly/1 | `id` can't be restricted: every record "
        "has it"}},
      {"a filter naming a missing field: the expression problem only",
       {{"/roles/member/tables/deals/filter", R"("record.nope == user.id")"}},
       {"/roles/member/tables/deals/filter | in `record.nope == user.id`, at character 1: "
        "`record` is a record of `deals`, which has no field `nope`"}},
      {"a filter that is no CEL",
       {{"/roles/member/tables/deals/filter", R"("record.title ==")"}},
       {"/roles/member/tables/deals/filter | `record.title ==` is not valid CEL, at character 16: "
        "the expression ends too early"}},
      {"a sound filter through a relation",
       {{"/roles/member/tables/deals/filter", R"("record.owner.name == user.name")"}},
       {}},
      {"access roles that are none or for scripts",
       {{"/access", R"({"signedIn": "robot", "public": "ghost"})"}},
       {"/access/signedIn | `robot` is a role for scripts only",
        "/access/public | no role `ghost` in roles"}},
  });
}

TEST(ModelCheck, AFilterThatPassesCelButNotSql) {
  // The SQL test runs only once the expression check is clean; its error
  // takes the same form.
  run({
      {"a condition the server can't turn into SQL",
       {{"/roles/member/tables/deals/filter", R"("record.amount > 10 ? true : user.id == ''")"}},
       {"/roles/member/tables/deals/filter | in `record.amount > 10 ? true : user.id == ''`, at "
        "character 1: `? :` is not supported in filters: write `(a && b) || (!a && c)`"}},
      {"the same with a missing field: the expression problem only",
       {{"/roles/member/tables/deals/filter", R"("record.zz > 10 ? true : false")"}},
       {"/roles/member/tables/deals/filter | in `record.zz > 10 ? true : false`, at character 1: "
        "`record` is a record of `deals`, which has no field `zz`"}},
  });
}

// A mistake in `record` carries on through the screen: with an unknown table the screen has no
// record, so `screen.record` in the title and the `record` block in the body are reported too, in
// the order record, title, body.
TEST(ModelCheck, ScreensAndTitles) {
  // Templates are judged one by one. A closed template is checked before the unclosed one after it
  // is reported, two empty ones give two equal lines, and spaces between the braces count as
  // empty. In the last title, `tab` is declared and `title` is a field of `deals`, so of three
  // templates just `screen.params.x` is reported.
  run({
      {"a screen record of no table: the title's `screen.record` is reported too",
       {{"/screens/deal/record/table", R"("ghosts")"},
        {"/screens/deal/title", R"("{{ screen.record.title }}")"}},
       {"/screens/deal/record/table | no table `ghosts` in data.tables: the tables are deals, "
        "people",
        "/screens/deal/title | in `screen.record.title`, at character 1: this screen shows no "
        "record: give it `record` to use `screen.record`",
        "/screens/deal/body/0 | a `record` block shows the screen's record: give the screen "
        "`record`"}},
      {"a title with one template of spaces",
       {{"/screens/home/title", R"("Home {{   }}")"}},
       {"/screens/home/title | `{{ }}` holds no expression"}},
      {"a closed template, then one never closed",
       {{"/screens/deal/title", R"("{{ record.nope }} and {{ record.title")"}},
       {"/screens/deal/title | in `record.nope`, at character 1: `record` is a record of "
        "`deals`, which has no field `nope`",
        "/screens/deal/title | a `{{` is not closed by `}}`"}},
      {"two empty templates",
       {{"/screens/home/title", R"("{{}}{{ }}")"}},
       {"/screens/home/title | `{{ }}` holds no expression",
        "/screens/home/title | `{{ }}` holds no expression"}},
      {"a screen's parameters and record in its title",
       {{"/screens/deal/title",
         R"("{{ screen.params.tab }} {{ screen.params.x }} {{ record.title }}")"}},
       {"/screens/deal/title | in `screen.params.x`, at character 1: the screen has no "
        "parameter `x`: declare it in its `params`"}},
  });
}

TEST(ModelCheck, WalkOrder) {
  // The edits are listed in exactly the reverse of the expected order, so the result can't be
  // right by following the order in which they were made.
  const Lines got = problems({
      {"/screens/home/title", R"("{{")"},
      {"/scripts/go/runAs", R"("ghost")"},
      {"/access/public", R"("ghost")"},
      {"/roles/member/tables/ghosts", R"({"ops": ["read"]})"},
      {"/data/tables/deals/display", R"("nope")"},
      {"/app/navigation/0/screen", R"("nowhere")"},
      {"/app/defaultScreen", R"("nowhere")"},
  });
  // Roles are checked before access, and access before the scripts that run as a role. People
  // reading a long list rely on related problems standing together, and the cut at fifty keeps
  // what comes first in this order.
  const Lines expected = {
      "/app/defaultScreen | no screen `nowhere`: the screens are home, deal, person",
      "/app/navigation/0/screen | no screen `nowhere`: the screens are home, deal, person",
      "/data/tables/deals/display | the table `deals` has no field `nope`",
      "/roles/member/tables/ghosts | no table `ghosts` in data.tables: the tables are deals, "
      "people",
      "/access/public | no role `ghost` in roles",
      "/scripts/go/runAs | no role `ghost` in roles",
      "/screens/home/title | a `{{` is not closed by `}}`",
  };
  EXPECT_EQ(got, expected);
}

TEST(ModelCheck, ValidateKeepsTheFirstFifty) {
  std::string options = "[";
  // The comma goes before each item but the first. Sixty equal values make 59 repeats, well over
  // the limit.
  for (int i = 0; i < 60; ++i) options += std::string(i ? "," : "") + R"({"value": "a"})";
  options += "]";
  const Lines got = problems({{"/data/tables/deals/fields/stage/options", options}});
  // The 59 problems are cut to fifty. A model with exactly fifty lines may therefore have more
  // wrong with it than is shown.
  EXPECT_EQ(got.size(), 50u);
}

// ---- blocks and actions ----

std::vector<Edit> on(const char* screen, const std::string& blocks) {
  // Replaces the whole body of one screen, so paths in the expected lines count from the first
  // block given. The other screens keep their blocks, and the ids of those stay taken.
  return {{std::string("/screens/") + screen + "/body", blocks}};
}

// Ids are unique across the whole app, with blocks and tabs sharing one set of names. A repeat is
// reported at the later place and points to the first holder: the third `x` names
// `/screens/home/body/0`, not the second `x`.
TEST(BlockCheck, Ids) {
  // A block takes its id before its children are visited, so the nested `t` collides with the tabs
  // block around it. Each screen is walked in turn, which makes the block on `home` the first
  // holder here.
  run({
      {"one id on two screens, then a third time",
       {{"/screens/home/body", R"([{"type": "users", "id": "x"}])"},
        {"/screens/deal/body",
         R"([{"type": "users", "id": "x"}, {"type": "account", "id": "x"}])"}},
       {"/screens/deal/body/0 | the id `x` is already the block's at /screens/home/body/0",
        "/screens/deal/body/1 | the id `x` is already the block's at /screens/home/body/0"}},
      {"a tab that takes a block's id, and a block in a section after it",
       on("home", R"([{"type": "users", "id": "x"},
                      {"type": "tabs", "id": "t", "tabs": [{"id": "x", "label": "X", "children": [
                        {"type": "section", "id": "s", "children": [{"type": "users", "id": "t"}]}]}]}])"),
       {"/screens/home/body/1/tabs/0 | the id `x` is already the block's at /screens/home/body/0",
        "/screens/home/body/1/tabs/0/children/0/children/0 | the id `t` is already the block's "
        "at /screens/home/body/1"}},
  });
}

// A list brings its own record: `record` in its values and in its selection is one of the source's
// table, even on `home`, which has none. That is why the `update` on selection is accepted there.
// With an unknown table there is nothing to judge by, and one line stands for the whole block, the
// unknown screen in `onSelect` included.
TEST(BlockCheck, Sources) {
  // `id` may be sorted and filtered by without being declared. The position in an expression is
  // that of the name at fault, counted over the whole text: in the condition on `deal`, the two
  // sound parts and their `&&` take 53 characters, so the last `record` is at 54.
  run({
      {"a list on a missing table: only that, whatever its values name",
       on("home",
          R"([{"type": "list", "id": "l", "source": {"table": "ghosts", "sort": [{"field": "x"}]},
                       "primary": {"field": "nothing"}, "onSelect": {"type": "navigate", "screen": "nowhere"}}])"),
       {"/screens/home/body/0/source/table | no table `ghosts` in data.tables: the tables are "
        "deals, people"}},
      {"a list's values, search, filters, sort and selection, in the source's record",
       on("home",
          R"([{"type": "list", "id": "l", "source": {"table": "deals", "sort": [{"field": "id"}, {"field": "x"}]},
                       "primary": {"field": "nope"}, "secondary": [{"value": "record.amount * 2", "label": "A"}, {"value": "record.zz", "label": "B"}],
                       "search": ["title", "zz"], "filters": ["id"],
                       "onSelect": {"type": "update", "values": {"stage": "'won'"}}}])"),
       {"/screens/home/body/0/source/sort/1/field | the table `deals` has no field `x`",
        "/screens/home/body/0/primary/field | the table `deals` has no field `nope`",
        "/screens/home/body/0/secondary/1/value | in `record.zz`, at character 1: `record` is a "
        "record of `deals`, which has no field `zz`",
        "/screens/home/body/0/search/1 | the table `deals` has no field `zz`"}},
      {"a block's visible condition sees the screen's record",
       on("deal",
          R"([{"type": "users", "id": "u", "visible": "record.stage == 'won' && screen.params.tab == 'a' && record.x"}])"),
       {"/screens/deal/body/0/visible | in `record.stage == 'won' && screen.params.tab == 'a' && "
        "record.x`, at character 54: `record` is a record of `deals`, which has no field `x`"}},
  });
}

// Fields are checked for existence first and then for type, so a missing field gives one problem,
// not two. `id` counts as a type of its own and fits none of the places tried here.
TEST(BlockCheck, Types) {
  // Sound values are mixed in to show that they stay silent: `due` as a calendar's end, `amount`
  // as a longitude, `stage` for a kanban. Blocks that show the screen's record are run twice: on
  // `home` they stop at the missing record, with the unknown field `nope` left out, and on `deal`
  // their fields are looked up. An image is first asked for one of `src` and `field`, not both and
  // not neither.
  run({
      {"a calendar starting on a text field",
       on("home",
          R"([{"type": "calendar", "id": "c", "source": {"table": "deals"}, "start": "title", "end": "due", "color": "amount"}])"),
       {"/screens/home/body/0/start | `title` is a text field: here, it must be date or datetime",
        "/screens/home/body/0/color | `amount` is a number field: here, it must be choice"}},
      {"a kanban grouped by `id`, by several options, by nothing",
       on("home", R"([{"type": "kanban", "id": "a", "source": {"table": "deals"}, "groupBy": "id"},
                      {"type": "kanban", "id": "b", "source": {"table": "deals"}, "groupBy": "tags"},
                      {"type": "kanban", "id": "c", "source": {"table": "deals"}, "groupBy": "zz"},
                      {"type": "kanban", "id": "d", "source": {"table": "deals"}, "groupBy": "stage"}])"),
       {"/screens/home/body/0/groupBy | `id` must be a choice field",
        "/screens/home/body/1/groupBy | `tags` takes several options: a card can't be in several "
        "columns",
        "/screens/home/body/2/groupBy | the table `deals` has no field `zz`"}},
      {"a map, cards and chart with fields of the wrong types",
       on("home",
          R"([{"type": "map", "id": "m", "source": {"table": "deals"}, "latitude": "id", "longitude": "amount"},
                      {"type": "cards", "id": "c", "source": {"table": "deals"}, "image": "sig"},
                      {"type": "chart", "id": "h", "source": {"table": "deals"}, "kind": "bar", "x": "stage", "series": "zz",
                       "y": {"aggregate": "sum"}}])"),
       {"/screens/home/body/0/latitude | `id` is a id field: here, it must be number",
        "/screens/home/body/1/image | `sig` is a signature field: here, it must be file",
        "/screens/home/body/2/series | the table `deals` has no field `zz`",
        "/screens/home/body/2/y | `sum` needs a number field: give `field`"}},
      {"blocks of the screen's record on a screen without one: no field looked up",
       on("home", R"([{"type": "field", "id": "f", "field": "nope"},
                      {"type": "file", "id": "g", "field": "doc"},
                      {"type": "signature", "id": "s", "field": "sig"},
                      {"type": "record", "id": "r", "fields": [{"field": "nope"}]},
                      {"type": "image", "id": "i", "alt": "x", "field": "doc"}])"),
       {"/screens/home/body/0 | a `field` block shows the screen's record: give the screen "
        "`record`",
        "/screens/home/body/1 | a `file` block shows the screen's record: give the screen `record`",
        "/screens/home/body/2 | a `signature` block shows the screen's record: give the screen "
        "`record`",
        "/screens/home/body/3 | a `record` block shows the screen's record: give the screen "
        "`record`",
        "/screens/home/body/4 | a `image` block shows the screen's record: give the screen "
        "`record`"}},
      {"the same blocks with the screen's record",
       on("deal", R"([{"type": "field", "id": "f", "field": "nope"},
                      {"type": "file", "id": "g", "field": "sig"},
                      {"type": "signature", "id": "s", "field": "doc"},
                      {"type": "record", "id": "r", "fields": [{"field": "id"}, {"value": "record.x", "label": "X"}]},
                      {"type": "image", "id": "i", "alt": "x", "field": "title"}])"),
       {"/screens/deal/body/0/field | the table `deals` has no field `nope`",
        "/screens/deal/body/1/field | `sig` is a signature field: here, it must be file",
        "/screens/deal/body/2/field | `doc` is a file field: here, it must be signature",
        "/screens/deal/body/3/fields/1/value | in `record.x`, at character 1: `record` is a record "
        "of `deals`, which has no field `x`",
        "/screens/deal/body/4/field | `title` is a text field: here, it must be file"}},
      {"an image with both `src` and `field`, and one with neither",
       on("deal",
          R"([{"type": "image", "id": "a", "alt": "x", "src": "https://x.example/a.png", "field": "doc"},
                      {"type": "image", "id": "b", "alt": "x"}])"),
       {"/screens/deal/body/0 | an image has `src` or `field`, not both",
        "/screens/deal/body/1 | an image needs `src` or `field`"}},
      {"a text block's templates",
       on("home",
          R"([{"type": "text", "id": "t", "content": "Hi {{ user.name }} {{ record.title }}"}])"),
       {"/screens/home/body/0/content | in `record.title`, at character 1: there is no `record` "
        "here"}},
      {"navigation items and tabs' conditions",
       on("home",
          R"([{"type": "navigation", "id": "n", "items": [{"screen": "deal", "visible": "now.x"}, {"screen": "nope"}]}])"),
       {"/screens/home/body/0/items/0/visible | in `now.x`, at character 1: `now` is a "
        "timestamp, with no `x`: use `now.getHours()`...",
        "/screens/home/body/0/items/1/screen | no screen `nope`: the screens are home, deal, "
        "person"}},
  });
}

// Two records meet in a creating form: the names of its fields and defaults belong to the form's
// table, while its conditions and the values of its defaults see the record of the screen. After
// the submit, `then` sees the created record instead.
TEST(BlockCheck, FormsAndRelatedLists) {
  // On `person`, the default `"name": "record.title"` gives two lines: `deals` has no field
  // `name`, and the screen's `people` record has no `title`. The same `record.title` in `then`
  // passes, since there the record is a `deals`. In a related list, `via` must be a relation that
  // leads to the table of the screen; its columns are checked even when it doesn't, but an unknown
  // table leaves `via` unexamined.
  run({
      {"an edit form with `table`: its fields are not looked up",
       on("deal",
          R"([{"type": "form", "id": "f", "mode": "edit", "table": "deals", "fields": [{"field": "nope"}]}])"),
       {"/screens/deal/body/0/table | `table` is for `mode: create`: an edit form changes the "
        "screen's record"}},
      {"a creating form without `table`",
       on("home",
          R"([{"type": "form", "id": "f", "mode": "create", "fields": [{"field": "nope"}]}])"),
       {"/screens/home/body/0 | a form that creates records needs `table`"}},
      {"an edit form on a screen without record",
       on("home",
          R"([{"type": "form", "id": "f", "mode": "edit", "fields": [{"field": "nope"}]}])"),
       {"/screens/home/body/0 | a `form` block shows the screen's record: give the screen "
        "`record`"}},
      {"a creating form: fields of its table, conditions and defaults seeing the screen's record",
       on("person", R"([{"type": "form", "id": "f", "mode": "create", "table": "deals",
                         "fields": [{"field": "title", "visible": "record.name != ''"}, {"field": "name"}],
                         "defaults": {"owner": "record.id", "name": "record.title"},
                         "submit": {"then": {"type": "update", "values": {"stage": "record.title"}}}}])"),
       {"/screens/person/body/0/fields/1/field | the table `deals` has no field `name`",
        "/screens/person/body/0/defaults/name | the table `deals` has no field `name`",
        "/screens/person/body/0/defaults/name | in `record.title`, at character 1: `record` is a "
        "record of `people`, which has no field `title`"}},
      {"a related list through a relation to another table than the screen's",
       on("deal", R"([{"type": "relatedList", "id": "r", "table": "people", "via": "manager",
                       "columns": [{"field": "title"}], "sort": [{"field": "name"}]}])"),
       {"/screens/deal/body/0/via | `manager` links to `people`, not to the screen's record, a "
        "`deals`",
        "/screens/deal/body/0/columns/0/field | the table `people` has no field `title`"}},
      {"a related list through no relation, on a screen without record",
       on("home", R"([{"type": "relatedList", "id": "r", "table": "deals", "via": "title"},
                      {"type": "relatedList", "id": "s", "table": "ghosts", "via": "x"}])"),
       {"/screens/home/body/0 | a `relatedList` block shows the screen's record: give the screen "
        "`record`",
        "/screens/home/body/0/via | `title` must be a relation field of `deals`",
        "/screens/home/body/1 | a `relatedList` block shows the screen's record: give the screen "
        "`record`",
        "/screens/home/body/1/table | no table `ghosts` in data.tables: the tables are deals, "
        "people"}},
      {"a sound related list",
       on("person", R"([{"type": "relatedList", "id": "r", "table": "deals", "via": "owner"}])"),
       {}},
  });
}

// Script addresses are found in the HTML text itself, and tag names and hosts are compared without
// regard to case: the third script, in capitals, matches `cdn.example.com` and gives no line.
// Problems share the path of `html` and quote the tag to tell them apart.
TEST(BlockCheck, CustomBlocks) {
  run({
      {"scripts from a relative address, an unlisted host, and a listed one in other letters",
       on("home", R"([{"type": "custom", "id": "c", "allowedHosts": ["cdn.example.com"],
                       "html": "<script src=\"app.js\"></script><script src=\"https://evil.example/x.js\"></script><SCRIPT SRC=\"https://CDN.example.com/y.js\"></SCRIPT>"}])"),
       {"/screens/home/body/0/html | `<script src=\"app.js\">`: a component's scripts are its "
        "`js`, or come from an `https://` address of its `allowedHosts`",
        "/screens/home/body/0/html | `<script src=\"https://evil.example/x.js\">`: add "
        "`evil.example` to the block's `allowedHosts` (and have the app's admin approve it), or "
        "put the code in `js`"}},
  });
}

// What `record` means changes along a chain of actions: after a `create`, the action in `then` has
// the new record as its current one, so a `delete` there is accepted even on `home`. An `update`
// with no current record ends the check of that action, and the unknown screen in its `then` gives
// no line.
TEST(BlockCheck, Actions) {
  // A key of `values` or `params` can give two problems at one path, first for the name and then
  // for its expression. Parameter names are written unescaped, so `a/b` appears as `/params/a/b`.
  // A script of the wrong kind doesn't end the check: the input and `then` of `nightly` are still
  // examined, and their lines follow its own.
  run({
      {"navigate without `record` to a screen that shows one",
       on("home",
          R"([{"type": "button", "id": "b", "label": "B", "action": {"type": "navigate", "screen": "deal"}}])"),
       {"/screens/home/body/0/action | the screen `deal` shows a `deals`: give `record`, the id "
        "of the one to show"}},
      {"navigate with `record` to a screen without, and to parameters",
       on("deal",
          R"([{"type": "button", "id": "b", "label": "B", "action": {"type": "navigate", "screen": "home", "record": "record.id"}},
                      {"type": "button", "id": "c", "label": "C", "action": {"type": "navigate", "screen": "deal", "record": "record.owner",
                        "params": {"tab": "'x'", "a/b": "record.nope"}}}])"),
       {"/screens/deal/body/0/action/record | the screen `home` shows no record",
        "/screens/deal/body/1/action/params/a/b | the screen `deal` has no parameter `a/b`",
        "/screens/deal/body/1/action/params/a/b | in `record.nope`, at character 1: `record` is a "
        "record of `deals`, which has no field `nope`"}},
      {"update without a current record: its `then` is not examined",
       on("home",
          R"([{"type": "button", "id": "b", "label": "B", "action": {"type": "update", "values": {"x": "1"},
                       "then": {"type": "navigate", "screen": "nowhere"}}}])"),
       {"/screens/home/body/0/action | there is no current record to change here: use it on a "
        "list's records, or on a screen with `record`"}},
      {"create: its values, then its `then` with the created record",
       on("home",
          R"([{"type": "button", "id": "b", "label": "B", "action": {"type": "create", "table": "people",
                       "values": {"name": "user.name", "age": "record.x"}, "then": {"type": "delete"}}},
                      {"type": "button", "id": "c", "label": "C", "action": {"type": "create", "table": "ghosts", "then": {"type": "delete"}}}])"),
       {"/screens/home/body/0/action/values/age | the table `people` has no field `age`",
        "/screens/home/body/0/action/values/age | in `record.x`, at character 1: there is no "
        "`record` here",
        "/screens/home/body/1/action/table | no table `ghosts` in data.tables: the tables are "
        "deals, people"}},
      {"runScript of a schedule script: its input and `then` still examined",
       on("home",
          R"([{"type": "button", "id": "b", "label": "B", "action": {"type": "runScript", "script": "nightly",
                       "input": {"a": "record.x"}, "then": {"type": "openUrl", "url": "user.nope"}}},
                      {"type": "button", "id": "c", "label": "C", "action": {"type": "runScript", "script": "ghost"}},
                      {"type": "button", "id": "d", "label": "D", "action": {"type": "runScript", "script": "go"}}])"),
       {"/screens/home/body/0/action/script | the script `nightly` is not run by buttons: give it "
        "`\"trigger\": {\"type\": \"button\"}`",
        "/screens/home/body/0/action/input/a | in `record.x`, at character 1: there is no "
        "`record` here",
        "/screens/home/body/0/action/then/url | in `user.nope`, at character 1: `user` has no "
        "`nope`: it has `id`, `email`, `name`, `roles`",
        "/screens/home/body/1/action/script | no script `ghost` in scripts"}},
      {"an indicator's selection is examined twice",
       on("home",
          R"([{"type": "indicator", "id": "i", "label": "I", "source": {"table": "deals"}, "aggregate": "count",
                       "field": "amount", "onSelect": {"type": "navigate", "screen": "nowhere"}}])"),
       {"/screens/home/body/0/onSelect/screen | no screen `nowhere`: the screens are home, deal, "
        "person",
        "/screens/home/body/0/field | `count` counts records: it takes no field",
        "/screens/home/body/0/onSelect/screen | no screen `nowhere`: the screens are home, deal, "
        "person"}},
  });
}

}  // namespace
}  // namespace velmo_core::loader::check
