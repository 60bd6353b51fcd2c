// Lists through the Store on a real file: each operator on each kind of
// field, the refusals and their order, the search, LIKE escaping and its
// length limit, page sizes and `next`, sort order and ties, the query's own
// filter joined to the caller's, masked fields as conditions see them,
// related records, and the audit of each page.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/store/records/conditions.hpp"
#include "velmo_core/store/records/read.hpp"

namespace velmo_core::store::records {
namespace {

using testing::StoreFile;
using values::SqlValue;

// Keeps the page's own order, so every comparison with it checks the order of the records as well
// as which ones came. A string id comes back bare and any other as its JSON text: the integer 5
// gives "5".
std::vector<std::string> ids_of(const Page& page) {
  std::vector<std::string> out;
  for (const auto& r : page.records)
    out.push_back(r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump());
  return out;
}

// Four tasks small enough to work out each expected list by hand. NULLs are spread over the
// columns, so that operators meet missing values too: `count` is NULL in b, `done` in c, `amount`
// and `notes` in d.
class List : public StoreFile {
 protected:
  void SetUp() override {
    StoreFile::SetUp();
    // The projects and the person go in before the tasks that name them. The tasks go in as a, b,
    // c, d, which is the order that unsorted lists are expected in. In a raw string `back\slash`
    // holds a single backslash.
    exec(R"(INSERT INTO projects (id, name) VALUES ('p1', 'Alpha'), ('p2', 'Beta');
            INSERT INTO people (id, name) VALUES ('h1', 'Ann');
            INSERT INTO tasks (id, title, notes, done, count, amount, status, tags, due, owner,
                               region, project, person) VALUES
              ('a', 'Report 100%', 'note a', 1, 3, 10.5, 'open', '["urgent"]', '2026-01-05',
               'u1', 'south', 'p1', 'h1'),
              ('b', 'report_b', 'note b', 0, NULL, 20, 'done', '["urgently","home"]',
               '2026-02-01', 'u2', 'north', 'p1', NULL),
              ('c', 'back\slash', 'note c', NULL, 7, 30, NULL, NULL, NULL, 'u2', 'south', 'p2',
               NULL),
              ('d', 'Rapport', NULL, 1, 3, NULL, 'open', '[]', '2026-03-01', 'u1', 'north', NULL,
               NULL);)");
  }
  // The actor decides which rows and fields are seen; the overload without one lists as the
  // developer, who sees them all.
  Outcome<Page> list(const ListQuery& q, const Actor& actor, const char* table = "tasks") {
    return store->list(actor, table, q);
  }
  Outcome<Page> list(const ListQuery& q) { return list(q, developer()); }
  static ListQuery where(std::vector<Condition> c) {
    ListQuery q;
    q.where = std::move(c);
    return q;
  }
};

// No query here has a sort, so the expected ids stand in insertion order, whatever the order in
// the condition: `in` with d, a, zz gives a, d.
TEST_F(List, EachOperatorOnEachKind) {
  using O = Operator;
  struct Case {
    Condition c;
    std::vector<std::string> ids;
  } cases[] = {
      {{"count", O::eq, 3}, {"a", "d"}},
      {{"done", O::eq, true}, {"a", "d"}},
      // IS NOT: a NULL field meets ne.
      {{"done", O::ne, true}, {"b", "c"}},
      {{"amount", O::lt, 20}, {"a"}},
      {{"amount", O::le, 20}, {"a", "b"}},
      {{"amount", O::gt, 20}, {"c"}},
      {{"amount", O::ge, 20.0}, {"b", "c"}},
      {{"due", O::ge, "2026-02-01"}, {"b", "d"}},
      {{"status", O::eq, "open"}, {"a", "d"}},
      {{"project", O::eq, "p1"}, {"a", "b"}},
      {{"id", O::eq, "c"}, {"c"}},
      {{"id", O::in, {"d", "a", "zz"}}, {"a", "d"}},
      // A null element matches nothing; an empty list nothing at all.
      {{"count", O::in, {3, nullptr}}, {"a", "d"}},
      {{"count", O::in, json::Value::array()}, {}},
      {{"count", O::isNull, 5}, {"b"}},
      {{"count", O::notNull, nullptr}, {"a", "c", "d"}},
      // LIKE ignores the case of ASCII letters; % _ and \ match themselves.
      {{"title", O::contains, "REPORT"}, {"a", "b"}},
      {{"title", O::contains, "0%"}, {"a"}},
      {{"title", O::contains, "t_"}, {"b"}},
      {{"title", O::contains, "k\\s"}, {"c"}},
      {{"title", O::startsWith, "r"}, {"a", "b", "d"}},
      {{"title", O::startsWith, "Rap"}, {"d"}},
      {{"title", O::startsWith, "%"}, {}},
      // A multiple choice: one of its values, never a longer one beginning so.
      {{"tags", O::contains, "urgent"}, {"a"}},
      {{"tags", O::contains, "home"}, {"b"}},
      // startsWith compares the stored JSON text.
      {{"tags", O::startsWith, "[\"urgent"}, {"a", "b"}},
      // contains on a number compares its text.
      {{"count", O::contains, "7"}, {"c"}},
      {{"id", O::contains, "b"}, {"b"}},
  };
  for (const auto& k : cases) {
    // One condition per query, so a wrong list points to a single operator and kind of field.
    auto page = list(where({k.c}));
    // ASSERT rather than EXPECT, because the next line dereferences the page, which a refused
    // query doesn't have.
    ASSERT_TRUE(page.ok()) << json::Value(k.c).dump() << ": " << page.error().message;
    EXPECT_EQ(ids_of(*page), k.ids) << json::Value(k.c).dump();
  }
  // Several conditions all hold.
  auto both = list(where({{"count", O::eq, 3}, {"region", O::eq, "north"}}));
  ASSERT_TRUE(both.ok());
  // `count` 3 holds for a and d, the region north for b and d, so only d meets both.
  EXPECT_EQ(ids_of(*both), std::vector<std::string>{"d"});
}

TEST_F(List, RefusalsOfConditionsAndSearch) {
  using O = Operator;
  // The role `member` hides `notes`. Its refusals must read word for word like those for a field
  // that doesn't exist, or the message would tell the caller that the field is there.
  const Caller member = testing::user("u1", {"member"});
  struct Case {
    // Usually a single condition. Where there are two, the first is valid and the second is the
    // one refused, which shows that the check goes on past a good condition.
    std::vector<Condition> where;
    std::optional<Search> search;
    std::string message;
    // Left out in most rows, which then run as the developer; a trailing `true` runs the row as
    // the member.
    bool as_member = false;
  } cases[] = {
      {{{"bogus", O::eq, 1}}, {}, "the table `tasks` has no field `bogus`"},
      {{{"notes", O::isNull, nullptr}}, {}, "the table `tasks` has no field `notes`", true},
      {{{"tags", O::eq, "urgent"}}, {}, "`tags` takes several options: use `contains`"},
      {{{"tags", O::ne, nullptr}}, {}, "`tags` takes several options: use `contains`"},
      {{{"count", O::eq, nullptr}},
       {},
       "a condition on `count` needs a value: use `isNull` or `notNull` for null"},
      {{{"count", O::gt, 1}, {"title", O::le, nullptr}},
       {},
       "a condition on `title` needs a value: use `isNull` or `notNull` for null"},
      {{{"count", O::in, 3}}, {}, "`in` on `count` takes a list"},
      {{{"tags", O::contains, 3}}, {}, "`contains` on `tags` takes an option's value"},
      {{{"title", O::contains, 3}}, {}, "`Contains` on `title` takes text"},
      {{{"title", O::startsWith, nullptr}}, {}, "`StartsWith` on `title` takes text"},
      {{{"tags", O::startsWith, true}}, {}, "`StartsWith` on `tags` takes text"},
      {{{"status", O::eq, "nope"}}, {}, "`status`: \"nope\" is not one of the options: open, done"},
      {{{"tags", O::in, {"urgent"}}},
       {},
       "`tags`: a string instead of a list of the options' values"},
      {{{"count", O::lt, "x"}}, {}, "`count`: a string instead of a number"},
      {{{"id", O::eq, 5}}, {}, "an id is a string, not a number"},
      {{{"id", O::in, {"a", nullptr}}}, {}, "an id is a string, not null"},
      {{}, Search{"x", {"count"}}, "`count` is not a text field: search looks in text"},
      {{}, Search{"x", {"title", "id"}}, "`id` is not a text field: search looks in text"},
      {{}, Search{"x", {"nothing"}}, "the table `tasks` has no field `nothing`"},
      {{}, Search{"x", {"notes"}}, "the table `tasks` has no field `notes`", true},
      // The conditions come first, then the search.
      {{{"bogus", O::eq, 1}}, Search{"x", {"count"}}, "the table `tasks` has no field `bogus`"},
  };
  for (const auto& k : cases) {
    ListQuery q = where(k.where);
    q.search = k.search;
    // Emptied for each case, so that the check at the end of the loop speaks of this refusal
    // alone.
    audit->lines.clear();
    auto page = k.as_member ? list(q, as_user(member)) : list(q);
    ASSERT_FALSE(page.ok()) << k.message;
    // Compares the whole error, its code as well as its words, so a change of wording in the store
    // has to be made here too.
    EXPECT_EQ(page.error(), Error::invalid(k.message));
    // A refused query has read no records, so it must leave no audit line.
    EXPECT_TRUE(audit->lines.empty());
  }
}

// The limit counts the bytes of the finished pattern, with its % signs and escapes, not of the
// text given. With a limit L, `contains` takes L - 2 plain bytes (L - 2 + 2 = L) and refuses L - 1
// (L + 1). L / 2 percent signs double to about L bytes, and the two added ones take them over.
TEST_F(List, LikePatternsLongerThanSqliteMatchesAreRefused) {
  // The messages print the number through the same function, so the test follows the constant if
  // it changes.
  const std::string limit = text::thousands(std::uint64_t{longest_pattern});
  struct Case {
    Condition c;
    bool refused;
  } cases[] = {
      // contains adds two % to the text, startsWith one.
      {{"title", Operator::contains, std::string(longest_pattern - 2, 'a')}, false},
      {{"title", Operator::contains, std::string(longest_pattern - 1, 'a')}, true},
      {{"title", Operator::startsWith, std::string(longest_pattern - 1, 'a')}, false},
      {{"title", Operator::startsWith, std::string(longest_pattern, 'a')}, true},
      // The escapes count: each % is two bytes of pattern.
      {{"title", Operator::contains, std::string(longest_pattern / 2, '%')}, true},
      // Not a LIKE: a multiple choice's member test takes any length.
      {{"tags", Operator::contains, std::string(longest_pattern * 2, 'a')}, false},
  };
  for (const auto& k : cases) {
    auto page = list(where({k.c}));
    if (!k.refused) {
      ASSERT_TRUE(page.ok()) << page.error().message;
      // Accepted but without a match: no stored title or tag holds such a run of letters.
      EXPECT_TRUE(page->records.empty());
      continue;
    }
    ASSERT_FALSE(page.ok());
    // The title can be written into the expected text because each refused case is a condition on
    // it.
    EXPECT_EQ(page.error(), Error::invalid("`" + display(k.c.op) + "` on `title` takes at most " +
                                           limit + " bytes of text"));
  }
  ListQuery q;
  // Three blanks around L - 2 letters make the raw text L + 1 bytes. It is accepted only because
  // the blanks are trimmed before the length is measured: L - 2 letters and two % signs are
  // exactly L.
  q.search = Search{"  " + std::string(longest_pattern - 2, 'b') + " ", {}};
  auto fits = list(q);
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  q.search = Search{std::string(longest_pattern - 1, 'b'), {}};
  auto over = list(q);
  ASSERT_FALSE(over.ok());
  // Unlike the refusal of a condition, this one names no field, since one search can look in
  // several.
  EXPECT_EQ(over.error(), Error::invalid("a search takes at most " + limit + " bytes of text"));
}

// An empty field list means every visible text field, which is why "north" finds b and d through
// `region` but nothing once the search is narrowed to `title` and `notes`. The text is trimmed
// first, and blank text doesn't narrow the list at all.
TEST_F(List, SearchLooksInVisibleTextFields) {
  struct Case {
    Search search;
    std::vector<std::string> ids;
  } cases[] = {
      {{"report", {}}, {"a", "b"}},
      {{"  note b \t", {}}, {"b"}},
      {{"   ", {}}, {"a", "b", "c", "d"}},
      {{"", {"count"}}, {"a", "b", "c", "d"}},  // blank: the fields aren't even looked at
      {{"north", {}}, {"b", "d"}},
      {{"north", {"title", "notes"}}, {}},
      {{"100%", {}}, {"a"}},
      {{"_", {}}, {"b"}},
  };
  for (const auto& k : cases) {
    ListQuery q;
    q.search = k.search;
    auto page = list(q);
    ASSERT_TRUE(page.ok()) << k.search.text << ": " << page.error().message;
    // The quotes around the text make a blank search visible in the output of a failure.
    EXPECT_EQ(ids_of(*page), k.ids) << "'" << k.search.text << "'";
  }
  // A hidden field isn't searched; a table without visible text fields matches nothing.
  const Caller member = testing::user("u1", {"member"});
  ListQuery q;
  q.search = Search{"note", {}};
  // Record a belongs to u1 and holds "note a", so the member does reach a row that would match.
  // The page is empty because `notes` is hidden, not because of the row filter.
  auto hidden = list(q, as_user(member));
  ASSERT_TRUE(hidden.ok());
  EXPECT_TRUE(hidden->records.empty());
  exec("INSERT INTO notes (id, body) VALUES ('n1', 'hello')");
  const Caller reader = testing::user("u1", {"reader"});
  q.search = Search{"hello", {}};
  // With no field to look in, the search has to match nothing. Matching everything would return n1
  // and so suggest that the text is in it.
  auto none = list(q, as_user(reader), "notes");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none->records.empty());
  // The same list without the search shows that the reader does reach n1, and sees only its id.
  // The empty page before it therefore came from the search.
  q.search.reset();
  auto all = list(q, as_user(reader), "notes");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->records.size(), 1u);
  EXPECT_EQ(all->records[0].dump(), R"({"id":"n1"})");
}

// Builds the WHERE clause without a database, to fix its exact text and the order of its
// parameters. Code that adds to the statement depends on both.
TEST(Conditions, TheStatementOfAQuery) {
  model::Table table;
  auto add = [&](const char* name, model::FieldType type) {
    model::Field f;
    f.label = name;
    f.type = std::move(type);
    table.fields.add(name, std::move(f));
  };
  add("title", {model::FieldType::Text{}});
  add("notes", {model::FieldType::Text{}});
  add("done", {model::FieldType::Checkbox{}});
  Target target;
  target.table = "tasks";
  // The target keeps only a pointer, so the table has to outlive it.
  target.model_table = &table;
  ListQuery q;
  q.where = {{"done", Operator::ne, true}};
  q.search = Search{" report ", {}};
  Sql sql;
  ASSERT_TRUE(conditions(sql, target, q).ok());
  // The neutral 1 and 0 let each piece be appended with its own AND or OR, the first one included.
  // A search without fields is left as a bare 0, which no row meets. `done` is a checkbox and so
  // isn't among the searched fields.
  EXPECT_EQ(sql.text, R"( WHERE 1 AND t."done" IS NOT ? AND (0 OR t."title" LIKE ? ESCAPE '\')"
                      R"( OR t."notes" LIKE ? ESCAPE '\'))");
  // One value for each question mark, in the order of the text: `true` is bound as the integer 1,
  // and the trimmed search text is repeated for each field searched.
  EXPECT_EQ(sql.params, (std::vector<SqlValue>{std::int64_t{1}, std::string("%report%"),
                                               std::string("%report%")}));
  Sql empty;
  ASSERT_TRUE(conditions(empty, target, {}).ok());
  // The clause is there even for an empty query, so whatever follows can always start with AND.
  EXPECT_EQ(empty.text, " WHERE 1");
  // Each backslash, % and _ gets one backslash before it. The text is walked once: escaping the
  // backslashes after the other two would double the ones just added.
  EXPECT_EQ(like_escape(R"(a\%_b\\)"), R"(a\\\%\_b\\\\)");
}

// Ids run from 1 to 1200 and `n` is the id modulo 3, so each value of `n` has 400 rows. 1200 is
// more than the largest page of 1000, so even a page cut to that size has a `next`.
class Pages : public StoreFile {
 protected:
  void SetUp() override {
    StoreFile::SetUp();
    exec(R"(WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1200)
            INSERT INTO counters (id, n) SELECT i, i % 3 FROM k;)");
  }
};

// A missing limit means 50, and a given one is brought into the range 1 to 1000: 0 becomes 1 and
// 5000 becomes 1000. `next` is the offset plus the page size, and only when a row is left there:
// offset 1194 with limit 5 ends before row 1200, so it gives 1199. An offset too large for
// SQLite's signed integers gives an empty page, not an error.
TEST_F(Pages, SizesAndNext) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::size_t size;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {std::nullopt, 0, 50, 50},
      {0, 0, 1, 1},
      {1, 10, 1, 11},
      {5000, 0, 1000, 1000},
      {5000, 1000, 200, std::nullopt},
      // Exactly the page size left: all of them, and no next.
      {5, 1195, 5, std::nullopt},
      {5, 1194, 5, 1199},
      {10, 1200, 0, std::nullopt},
      {10, std::numeric_limits<std::uint64_t>::max(), 0, std::nullopt},
  };
  for (const auto& k : cases) {
    ListQuery q;
    q.limit = k.limit;
    q.offset = k.offset;
    auto page = store->list(developer(), "counters", q);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->records.size(), k.size) << k.offset;
    EXPECT_EQ(page->next, k.next) << k.offset;
    // Past the end there is no first record to look at. Elsewhere ids start at 1 and offsets at 0,
    // hence the one added.
    if (!page->records.empty()) {
      EXPECT_EQ(page->records[0]["id"], k.offset + 1);
    }
  }
}

// Paging by offset runs a new statement for each page, so rows with equal sort keys need a fixed
// order among themselves. Without one, a row could come on two pages and another on none.
TEST_F(Pages, SortKeysThenRowidThenIdAndNoPageOverlaps) {
  ListQuery q;
  q.sort = {{"n", Direction::desc}};
  q.limit = 400;
  std::vector<json::Value> seen;
  // Follows `next` as a client would: offsets 0, 400 and 800. The third page ends exactly at row
  // 1200 and has no `next`, which ends the loop.
  for (;;) {
    auto page = store->list(developer(), "counters", q);
    ASSERT_TRUE(page.ok()) << page.error().message;
    seen.insert(seen.end(), page->records.begin(), page->records.end());
    if (!page->next) break;
    q.offset = *page->next;
  }
  ASSERT_EQ(seen.size(), 1200u);
  // n = 2 first, in rowid order among the ties; then 1, then 0.
  EXPECT_EQ(seen[0].dump(), R"({"id":2,"n":2})");
  EXPECT_EQ(seen[1].dump(), R"({"id":5,"n":2})");
  EXPECT_EQ(seen[400].dump(), R"({"id":1,"n":1})");
  EXPECT_EQ(seen[1199].dump(), R"({"id":1200,"n":0})");

  ListQuery by_id;
  by_id.sort = {{"id", Direction::desc}};
  by_id.limit = 1;
  // The id can be a sort key too, though it isn't one of the table's fields.
  auto last = store->list(developer(), "counters", by_id);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->records[0]["id"], 1200);

  // Ties come in insertion (rowid) order, not id order...
  exec("INSERT INTO projects (id, name) VALUES ('q2', 'same'), ('q1', 'same'), ('q3', 'same')");
  ListQuery projects;
  projects.sort = {{"name", Direction::asc}};
  auto inserted = store->list(developer(), "projects", projects);
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
  // The ids were inserted out of order, so sorting ties by id would give q1, q2, q3 and fail here.
  EXPECT_EQ(ids_of(*inserted), (std::vector<std::string>{"q2", "q1", "q3"}));
  // ...and without a rowid in id order.
  exec("INSERT INTO codes (id, label) VALUES ('z', 'x'), ('a', 'x'), ('m', 'x')");
  ListQuery codes;
  codes.sort = {{"label", Direction::asc}};
  auto page = store->list(developer(), "codes", codes);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"a", "m", "z"}));
}

// Run as the member, so that a sort on the hidden `notes` is refused in the words for an unknown
// field. Sorting by it would otherwise give away the order of values the caller can't see. In the
// last case both names are unknown, and the message has to name the condition's.
TEST_F(List, SortFieldsAreLookedUpAfterTheConditions) {
  const Caller member = testing::user("u1", {"member"});
  struct Case {
    std::vector<Condition> where;
    const char* sort;
    const char* message;
  } cases[] = {
      {{}, "bogus", "the table `tasks` has no field `bogus`"},
      {{}, "notes", "the table `tasks` has no field `notes`"},
      {{{"missing", Operator::isNull, nullptr}},
       "bogus",
       "the table `tasks` has no field `missing`"},
  };
  for (const auto& k : cases) {
    ListQuery q = where(k.where);
    q.sort = {{k.sort, Direction::asc}};
    auto page = list(q, as_user(member));
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), Error::invalid(k.message));
  }
}

TEST_F(List, TheQueryFilterJoinsTheCallersFilter) {
  const Caller member = testing::user("u1", {"member"});
  const Caller both = testing::user("u1", {"member", "north"});
  ListQuery q;
  q.filter = "record.count == 3";
  // The member's own rows, a and d, both have `count` 3, so all three callers get the same list,
  // each by a different route through the filters.
  struct Case {
    const Caller* caller;
    std::vector<std::string> ids;
  } cases[] = {
      {&nobody, {"a", "d"}},  // developer: the filter alone
      {&member, {"a", "d"}},  // u1's records with count 3
      {&both, {"a", "d"}},
  };
  for (const auto& k : cases) {
    // `nobody` only marks the developer's row, and is recognised by its address. It is never
    // passed on as a caller.
    auto page = k.caller == &nobody ? list(q) : list(q, as_user(*k.caller));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(ids_of(*page), k.ids);
  }
  // Where the row filter and the query's filter both have parameters, they
  // come in that order.
  ListQuery north;
  north.filter = "record.region == 'north'";
  // Stops at the target, before any statement runs, to look at the joined SQL and its parameters.
  auto t = store->read_target(as_user(member), store->schema(), "tasks", north);
  ASSERT_TRUE(t.ok()) << t.error().message;
  ASSERT_TRUE(t->filter.has_value());
  // Each filter stands in its own parentheses. Without them an OR in the query's filter would bind
  // more loosely than the AND and let in rows that the row filter keeps out.
  EXPECT_TRUE(t->filter->sql.starts_with("(")) << t->filter->sql;
  EXPECT_NE(t->filter->sql.find(") AND ("), std::string::npos) << t->filter->sql;
  ASSERT_EQ(t->filter->params.size(), 2u);
  // The values are bound by position, so the row filter's u1 has to come before the query's north,
  // as in the text.
  EXPECT_EQ(t->filter->params[0], SqlValue{std::string("u1")});
  EXPECT_EQ(t->filter->params[1], SqlValue{std::string("north")});
  auto page = list(north, as_user(member));
  ASSERT_TRUE(page.ok());
  // The member reaches a and d, and of these only d is in the north.
  EXPECT_EQ(ids_of(*page), std::vector<std::string>{"d"});
  // With masked fields it is the view filter, over the rows as they are shown.
  auto masked = store->read_target(as_user(both), store->schema(), "tasks", north);
  ASSERT_TRUE(masked.ok());
  ASSERT_FALSE(masked->masking.empty());
  ASSERT_TRUE(masked->view_filter.has_value());
  auto developer_target = store->read_target(developer(), store->schema(), "tasks", north);
  ASSERT_TRUE(developer_target.ok());
  ASSERT_TRUE(developer_target->filter.has_value());
  // The developer has no row filter, so the query's parameter stands alone.
  EXPECT_EQ(developer_target->filter->params, std::vector<SqlValue>{std::string("north")});
  // Without a filter the variables aren't read.
  ListQuery plain;
  // A string is no set of variables, but it goes unnoticed as long as no filter needs them.
  plain.variables = "not an object";
  EXPECT_TRUE(list(plain).ok());
}

TEST_F(List, AReportingChainInTheQueryFilterReadsNoValueTheCallerCantSee) {
  // For this caller `notes` shows on the north rows only: record a's
  // "note a" is masked, and a chain through it would test it for a guess,
  // in a list as in an aggregate.
  const Caller both = testing::user("u1", {"member", "north"});
  ListQuery guess;
  guess.filter = "reportsTo(record.id, 'note a', 'tasks.id', 'tasks.notes')";
  auto page = list(guess, as_user(both));
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().code, Code::invalid_argument);
  EXPECT_NE(page.error().message.find("the table `tasks` has no field `notes`"), std::string::npos)
      << page.error().message;
  AggregateQuery count;
  // The same filter goes through the aggregate, whose counts would answer a guess just as well as
  // a list of ids. Both must give the same error.
  count.query = guess;
  auto groups = store->aggregate(as_user(both), "tasks", count);
  ASSERT_FALSE(groups.ok());
  EXPECT_EQ(groups.error(), page.error());
  // A field the caller sees on every row it reaches is a chain's to follow.
  ListQuery owners;
  // The caller reaches a, b and d. The owner of a and d is u1, while that of b is u2, so b is left
  // out although it is visible.
  owners.filter = "reportsTo(record.id, 'u1', 'tasks.id', 'tasks.owner')";
  auto own = list(owners, as_user(both));
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_EQ(ids_of(*own), (std::vector<std::string>{"a", "d"}));
}

TEST_F(List, AFilterThatDoesNotTranslateIsTheCallersMistake) {
  ListQuery q;
  q.filter = "record.nothing == 1";
  auto page = list(q);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().code, Code::invalid_argument);
  // Checks only the start of the message, with the filter quoted and a position announced. The
  // position itself and the translator's own words are left free to change.
  EXPECT_TRUE(page.error().message.starts_with("the filter `record.nothing == 1`: at character "))
      << page.error().message;
}

// The caller reaches a, b and d. `amount` is NULL for b because it is masked and for d because it
// is stored so, and `isNull` can't tell the two apart. Asking for b's real amount, 20, finds
// nothing, so values can't be guessed one by one.
TEST_F(List, MaskedFieldsAreNullToConditionsAndSearch) {
  const Caller both = testing::user("u1", {"member", "north"});
  // b is u2's in the north: its amount is masked, its notes shown.
  struct Case {
    ListQuery q;
    std::vector<std::string> ids;
  } cases[] = {
      {where({{"amount", Operator::eq, 20}}), {}},
      {where({{"amount", Operator::isNull, nullptr}}), {"b", "d"}},
      {where({{"amount", Operator::eq, 10.5}}), {"a"}},
      {where({{"notes", Operator::contains, "note"}}), {"b"}},
  };
  for (const auto& k : cases) {
    auto page = list(k.q, as_user(both));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(ids_of(*page), k.ids) << json::Value(k.q).dump();
  }
  ListQuery s;
  // Record a is in reach and does hold this text, but its `notes` are masked for this caller, so
  // the search must miss it.
  s.search = Search{"note a", {}};
  auto page = list(s, as_user(both));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->records.empty());
}

TEST_F(List, EachPageIsAudited) {
  ListQuery q = where({{"region", Operator::eq, "north"}});
  auto page = list(q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(audit->lines.size(), 1u);
  // The line carries the ids in page order and their number, so it records exactly what the caller
  // was given.
  EXPECT_EQ(audit->lines[0],
            (AuditRead{"list", "tasks", {"b", "d"}, std::nullopt, std::nullopt, 2}));
  auto none = list(where({{"region", Operator::eq, "west"}}));
  ASSERT_TRUE(none.ok());
  // An empty page is a read as well and leaves its line, with no ids and a count of 0.
  EXPECT_EQ(audit->lines[1], (AuditRead{"list", "tasks", {}, std::nullopt, std::nullopt, 0}));
  // Two lines are written by now, so the next one fails. The same query worked at the top of the
  // test, so the error can only come from the audit: a page that can't be recorded isn't handed
  // out.
  audit->fail_at = 2;
  auto failed = list(q);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Code::unavailable);
}

TEST_F(List, RelatedRecordsOfOneRecord) {
  ListQuery q;
  // No task has this region, so the page would be empty if the filter were applied.
  q.filter = "record.region == 'nowhere'";  // not applied here
  auto page = store->related(developer(), "projects", "p1", "tasks", "project", q);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"a", "b"}));
  // The get of the record, then the page.
  ASSERT_EQ(audit->lines.size(), 2u);
  EXPECT_EQ(audit->lines[0].op, "get");
  EXPECT_EQ(audit->lines[0].table, "projects");
  EXPECT_EQ(audit->lines[1],
            (AuditRead{"related", "tasks", {"a", "b"}, std::nullopt, std::nullopt, 2}));

  // Conditions, sort and paging apply.
  ListQuery narrowed = where({{"done", Operator::eq, false}});
  auto b = store->related(developer(), "projects", "p1", "tasks", "project", narrowed);
  ASSERT_TRUE(b.ok());
  // Both a and b point to p1, but `done` is 1 in a and 0 in b.
  EXPECT_EQ(ids_of(*b), std::vector<std::string>{"b"});
  ListQuery paged;
  paged.sort = {{"title", Direction::desc}};
  paged.limit = 1;
  auto first = store->related(developer(), "projects", "p1", "tasks", "project", paged);
  ASSERT_TRUE(first.ok());
  // In descending order `report_b` comes before `Report 100%`, with or without regard to case.
  // Record a is still left, so `next` is 1.
  EXPECT_EQ(ids_of(*first), std::vector<std::string>{"b"});
  EXPECT_EQ(first->next, std::optional<std::uint64_t>(1));

  const Caller member = testing::user("u1", {"member"});
  auto own = store->related(as_user(member), "projects", "p1", "tasks", "project", {});
  ASSERT_TRUE(own.ok());
  // The row filter on `tasks` still applies through the relation: b points to p1 too, but belongs
  // to u2.
  EXPECT_EQ(ids_of(*own), std::vector<std::string>{"a"});
}

// A field has to exist, be a relation and point to the table asked from. `person` is a relation,
// but to `people`, so it is refused for `projects`. With a valid field and an unknown id the error
// is `not_found` instead.
TEST_F(List, RelatedRefusals) {
  const Caller member = testing::user("u1", {"member"});
  struct Case {
    const char* table;
    json::Value id;
    const char* field;
    Error error;
  } cases[] = {
      {"projects", "p1", "person",
       Error::invalid("`person` is not a relation of `tasks` to `projects`")},
      {"projects", "p1", "title",
       Error::invalid("`title` is not a relation of `tasks` to `projects`")},
      {"projects", "p1", "id", Error::invalid("`id` is not a relation of `tasks` to `projects`")},
      {"projects", "p1", "bogus", Error::invalid("the table `tasks` has no field `bogus`")},
      {"projects", "p9", "project", Error::not_found(R"(no record "p9" in `projects`)")},
  };
  for (const auto& k : cases) {
    auto page = store->related(developer(), k.table, k.id, "tasks", k.field, {});
    ASSERT_FALSE(page.ok()) << k.field;
    EXPECT_EQ(page.error(), k.error);
  }
  // The same field from the table it does point to is a relation.
  auto people = store->related(developer(), "people", "h1", "tasks", "person", {});
  ASSERT_TRUE(people.ok()) << people.error().message;
  EXPECT_EQ(ids_of(*people), std::vector<std::string>{"a"});
  // The developer would be told that a text field is not a relation. The member can't see `notes`
  // and must hear that there is no such field, so the visibility check comes first.
  auto hidden = store->related(as_user(member), "projects", "p1", "tasks", "notes", {});
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error(), Error::invalid("the table `tasks` has no field `notes`"));
}

}  // namespace
}  // namespace velmo_core::store::records
