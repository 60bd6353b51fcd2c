// The documentation's reading and search: on small tables of pages made
// here, where every score can be worked out by hand, and on the pages the
// program carries, whose titles and links must hold together.

#include "api/docs/docs.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "testing/memory_bound.hpp"
#include "velmo_core/text.hpp"

namespace api::docs {
namespace {

namespace vc = velmo_core;
using vc::json::Value;

std::vector<std::string> ids(const std::vector<Value>& results) {
  std::vector<std::string> out;
  for (const Value& r : results) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(Docs, GetCutsTheAnchorThenEveryMdSuffix) {
  const std::string_view roles = *get("roles");
  const std::vector<std::string> same = {"roles",         "roles.md",     "roles.md.md",
                                         "roles#sharing", "roles.md#x#y", "roles.md.md#",
                                         "roles#"};
  for (const auto& name : same) {
    auto text = get(name);
    ASSERT_TRUE(text) << name;
    EXPECT_EQ(text->data(), roles.data()) << name;
  }
  const std::vector<std::string> none = {"Roles", "ROLES.md",  "",       "#roles",
                                         ".md",   "roles.MD",  " roles", "roles ",
                                         "role",  "roles.mdx", "roles/"};
  for (const auto& name : none) EXPECT_FALSE(get(name)) << name;
  EXPECT_FALSE(get(std::string("roles\0x", 7)));
}

TEST(Docs, TitleIsTheFirstLineAfterItsMark) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"# Hello\nbody\n", "Hello"},         {"# Hello", "Hello"},
      {"# Hello\r\nbody", "Hello"},         {"# \n", ""},
      {"#  two spaces \n", " two spaces "}, {"", std::nullopt},
      {"#Hello\n", std::nullopt},           {"## Hello\n", std::nullopt},
      {"\n# Hello\n", std::nullopt},        {" # Hello\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = title(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.title) << c.text;
  }
}

TEST(Docs, SectionsSplitAtSecondLevelHeadingsOnly) {
  using S = std::vector<Section>;
  struct Case {
    std::string text;
    S sections;
  };
  const std::vector<Case> cases = {
      {"", S{{std::nullopt, ""}}},
      {"# Only a title\n", S{{std::nullopt, ""}}},
      {"# T\n## First\nbody\n", S{{std::nullopt, ""}, {"First", "body\n"}}},
      {"# T\nintro\n\nmore\n## A  \n##B\n### C\n\n## \n",
       S{{std::nullopt, "intro\n\nmore\n"}, {"A  ", "##B\n### C\n\n"}, {"", ""}}},
      // Whatever the first line holds, it is the title line.
      {"## Not a section\nbody", S{{std::nullopt, "body\n"}}},
      {"# T\r\n## A\r\nline\r\n\r\n", S{{std::nullopt, ""}, {"A", "line\n\n"}}},
      {"# T\n ## indented\n", S{{std::nullopt, " ## indented\n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sections(c.text), c.sections) << c.text;
}

TEST(Docs, SlugsJoinTheLowerCasedAlphanumericRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Two words", "two-words"},
      {"Read-only access", "read-only-access"},
      {"Who's in?", "who-s-in"},
      {"  --Edge--  ", "edge"},
      {"", ""},
      {"?!", ""},
      {"Ünïcode ÄRGER", "ünïcode-ärger"},
      {"Version 2 and ٣", "version-2-and-٣"},
      {"Ⅻ and ½", "ⅻ-and-½"},
      {"日本語 ok", "日本語-ok"},
      {"a_b.c", "a-b-c"},
      {"İstanbul", vc::text::lower("İstanbul")},
      {std::string("bad\xff"
                   "bytes"),
       "bad-bytes"},
      {std::string("nul\0inside", 10), "nul-inside"},
  };
  for (const auto& [heading, want] : cases) EXPECT_EQ(slug(heading), want) << heading;
}

TEST(Docs, TermsDropShortAndStopWordsAndStemOnce) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"the and for you how why who can are not your what when does with this that where which "
       "there",
       {}},
      {"a an to of", {}},
      {"publishing versions roles shares uses", {"publish", "vers", "role", "shar", "uses"}},
      {"Migrations, MIGRATIONS!", {"migrat", "migrat"}},
      {"tried taxes used lines copies", {"tried", "taxe", "used", "line", "copi"}},
      {"ion ions sing bees", {"ion", "ions", "sing", "bees"}},
      {"versions-and-menus", {"vers", "menu"}},
      {"THE The thE", {}},
      {"éèà ok", {"éèà"}},
  };
  for (const auto& c : cases) EXPECT_EQ(terms(c.query), c.terms) << c.query;
}

TEST(Docs, ExcerptIsTheFirstLineWithATermOrElseTheFirstLine) {
  const std::vector<std::string> t = {"menu"};
  EXPECT_EQ(excerpt("\n  \nfirst line\n  the Menus bar  \nmenu again\n", t), "the Menus bar");
  EXPECT_EQ(excerpt("\n\t\n  first line \nnothing\n", t), "first line");
  EXPECT_EQ(excerpt("", t), "");
  EXPECT_EQ(excerpt(" \n\t\n\u3000\n", t), "");
  EXPECT_EQ(excerpt("one\n", {}), "one");
  // Markdown stays as it stands.
  EXPECT_EQ(excerpt("| a | **menu** |\n", t), "| a | **menu** |");

  const std::string e240(239, 'x');
  const std::string line240 = e240 + "é";
  EXPECT_EQ(excerpt(line240 + "\n", t), line240);
  EXPECT_EQ(excerpt("  " + line240 + "é  \n", t), line240 + "…");
  // Characters, not bytes: 241 two-byte letters lose only the last.
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "ü";
  EXPECT_EQ(excerpt(wide, t), wide.substr(0, 480) + "…");
}

// Three pages whose scores are worked out below.
constexpr Page fixture[] = {
    {"alpha",
     "# Alpha guide\nintro about menus\n## Menus here\nthe menu bar menu\n## Other\nnothing "
     "of note\n"},
    {"beta", "# Beta\n## Menu\nsomething\n## Copies\ntrying copies of copies\n"},
    {"gamma", "no title line\n## Everywhere\nguide guide\n"},
};

TEST(DocsSearch, ScoresWeighHeadsThreeTimesAndRareTermsMore) {
  // Eight sections in all (each page's first one included). "menus" stems
  // to "menu": once in alpha's first body (1), in the heading and twice in
  // the body of "Menus here" (3 + 2), in beta's heading "Menu" (3).
  auto results = search(fixture, "menus", 10);
  ASSERT_EQ(ids(results), (std::vector<std::string>{"alpha#menus-here", "beta#menu", "alpha"}));
  EXPECT_EQ(results[0],
            Value::parse(R"({"id": "alpha#menus-here", "page": "alpha", "title": "Alpha guide",
                             "section": "Menus here", "excerpt": "the menu bar menu"})"));
  EXPECT_EQ(results[1]["excerpt"], "something");
  EXPECT_EQ(results[2]["section"], nullptr);
  EXPECT_EQ(results[2]["excerpt"], "intro about menus");
  // A rarer term weighs more: "copies" is in one section and "menu" in
  // three, so five hits of each rank the copies first.
  EXPECT_EQ(ids(search(fixture, "menus copies", 2)),
            (std::vector<std::string>{"beta#copies", "alpha#menus-here"}));
  // A page without a title line is titled by its name.
  auto gamma = search(fixture, "everywhere", 10);
  ASSERT_EQ(gamma.size(), 1u);
  EXPECT_EQ(gamma[0]["title"], "gamma");
  EXPECT_EQ(gamma[0]["id"], "gamma#everywhere");
  EXPECT_EQ(gamma[0]["excerpt"], "guide guide");
}

TEST(DocsSearch, EqualScoresKeepTheTableOrderAndRepeatsDoubleEveryScore) {
  // "guide" is in alpha's title (three sections) and twice in gamma's one
  // section body: 3 for each alpha section, 2 for gamma, so alpha's three
  // come first in page order, then gamma.
  const auto once = search(fixture, "guide", 10);
  EXPECT_EQ(ids(once), (std::vector<std::string>{"alpha", "alpha#menus-here", "alpha#other",
                                                 "gamma#everywhere"}));
  EXPECT_EQ(ids(search(fixture, "guide guide", 10)), ids(once));
  EXPECT_EQ(ids(search(fixture, "guide", 2)),
            (std::vector<std::string>{"alpha", "alpha#menus-here"}));
  EXPECT_TRUE(search(fixture, "guide", 0).empty());
  // Beside another term a repeated word counts twice: alpha's "Other"
  // (guide alone) passes beta's "Menu" (menu alone) once guide is doubled.
  EXPECT_EQ(ids(search(fixture, "guide menus", 10)),
            (std::vector<std::string>{"alpha#menus-here", "alpha", "beta#menu", "alpha#other",
                                      "gamma#everywhere"}));
  EXPECT_EQ(ids(search(fixture, "guide guide menus", 10)),
            (std::vector<std::string>{"alpha#menus-here", "alpha", "alpha#other", "beta#menu",
                                      "gamma#everywhere"}));
}

TEST(DocsSearch, StemsMatchInsideLongerWords) {
  // "copying" stems to "copy", absent; "copies" stems to "copi", which is
  // in "copies" twice and in the heading once.
  EXPECT_TRUE(search(fixture, "copying", 10).empty());
  auto copies = search(fixture, "copies", 10);
  ASSERT_EQ(ids(copies), std::vector<std::string>{"beta#copies"});
  EXPECT_EQ(copies[0]["excerpt"], "trying copies of copies");
}

TEST(DocsSearch, NothingToSearchOrNothingWeighedGivesNothing) {
  const std::vector<std::string> nothing = {"",    "the what where", "to of a",
                                            "!!!", "zzzzzz",         "ab cd ef"};
  for (const auto& q : nothing) EXPECT_TRUE(search(fixture, q, 10).empty()) << q;
  // A term in every section weighs nothing.
  constexpr Page everywhere[] = {{"one", "# Same\n## Same a\nsame\n"}, {"two", "# Same\n"}};
  EXPECT_TRUE(search(everywhere, "same", 10).empty());
  // ... but still adds nothing to another term's score.
  EXPECT_EQ(ids(search(everywhere, "same a", 10)), std::vector<std::string>{});
  constexpr Page mixed[] = {{"one", "# Same\n## Rare\nsame\n"}, {"two", "# Same\n"}};
  EXPECT_EQ(ids(search(mixed, "same rare", 10)), std::vector<std::string>{"one#rare"});
}

TEST(DocsSearch, HostileQueriesAndPagesNeverStopIt) {
  using namespace std::literals;
  const Page odd[] = {{"odd", "# Odd\xff\n## Bad \xc3 bytes\nnul\0here menus\n"sv}};
  const std::string nul_query("nul\0here", 8);
  auto got = search(odd, nul_query, 5);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0]["page"], "odd");
  EXPECT_TRUE(search(odd, std::string(100000, 'a'), 5).empty());
  EXPECT_NO_THROW(search(std::string("\xff\xfe menus \xc3"), 5));
}

// A query of megabytes is searched for its first terms, each term weighed
// once and added as often as the query repeats it: what a query of those
// terms finds, in memory that doesn't grow with the query.
TEST(DocsSearch, AHugeQueryIsSearchedForItsFirstTermsOnly) {
  std::string first;
  for (std::size_t i = 0; i < max_terms; ++i) first += i % 3 == 0 ? "guide " : "menus copies ";
  std::string huge = first;
  while (huge.size() < 1'900'000) huge += "beta nothing other ";
  EXPECT_EQ(terms(huge).size(), max_terms);
  EXPECT_EQ(terms(huge), terms(first));
  std::string capped;
  for (const std::string& t : terms(huge)) capped += t + " ";
  EXPECT_EQ(search(fixture, huge, 10), search(fixture, capped, 10));
  EXPECT_FALSE(search(fixture, huge, 10).empty());

  // The child starts afresh, so that no other thread of the tests shares it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const long before = velmo_testing::peak_kib();
        for (int i = 0; i < 5; ++i) (void)search(fixture, huge, 10);
        std::_Exit(velmo_testing::peak_kib() - before < 16 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- The pages the program carries.

std::set<std::string> page_names() {
  std::set<std::string> out;
  for (const Page& p : PAGES) out.insert(std::string(p.name));
  return out;
}

TEST(DocsPages, TheTableInItsOrderWithTitleLines) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"index", "Velmo Studio's documentation"},
      {"publishing", "Publishing to Velmo Cloud"},
      {"versions", "Versions and migrations"},
      {"try-on-a-copy", "Trying changes on a copy"},
      {"scripts", "Scripts are flows"},
      {"roles", "Roles and the app's users"},
      {"start", "The start screen and Settings"},
      {"panel", "The panel beside your app"},
      {"menus", "The menus"},
      {"claude-code", "Connecting Claude Code"},
      {"velmocli", "The velmocli command"},
  };
  ASSERT_EQ(PAGES.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(PAGES[i].name, want[i].first);
    EXPECT_EQ(title(PAGES[i].text), std::optional<std::string_view>(want[i].second));
    EXPECT_TRUE(vc::text::valid_utf8(PAGES[i].text)) << PAGES[i].name;
    EXPECT_EQ(PAGES[i].text.find('\0'), std::string_view::npos) << PAGES[i].name;
    EXPECT_EQ(PAGES[i].text.find('\r'), std::string_view::npos) << PAGES[i].name;
    EXPECT_GT(sections(PAGES[i].text).size(), 1u) << PAGES[i].name;
  }
}

TEST(DocsPages, EveryLinkReachesAPageAndItsSection) {
  const std::regex link(R"(\]\(([^)]*)\))");
  std::size_t links = 0;
  std::set<std::string> linked;
  for (const Page& p : PAGES) {
    const std::string text(p.text);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link);
         it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      ++links;
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(target, parts, std::regex(R"(([a-z-]+)\.md(#([a-z0-9-]+))?)")))
          << p.name << " links to " << target;
      auto page = get(target);
      ASSERT_TRUE(page) << p.name << " links to " << target;
      linked.insert(parts[1]);
      if (!parts[3].matched) continue;
      std::set<std::string> slugs;
      for (const Section& s : sections(*page)) {
        if (s.heading) slugs.insert(slug(*s.heading));
      }
      EXPECT_TRUE(slugs.count(parts[3])) << p.name << " links to " << target;
    }
  }
  EXPECT_GT(links, 20u);
  // The index reaches every other page.
  std::set<std::string> others = page_names();
  others.erase("index");
  std::set<std::string> from_index;
  const std::string index(*get("index"));
  for (auto it = std::sregex_iterator(index.begin(), index.end(), link);
       it != std::sregex_iterator(); ++it) {
    from_index.insert(std::string((*it)[1]).substr(0, std::string((*it)[1]).find('.')));
  }
  EXPECT_EQ(from_index, others);
}

TEST(DocsPages, SearchFindsThePagesByTheirSubjects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"publish to Velmo Cloud", "publishing"},     {"roll back a version", "versions"},
      {"trial copy keep changes", "try-on-a-copy"}, {"velmocli exit codes", "velmocli"},
      {"connect Claude Code", "claude-code"},       {"menus", "menus"},
  };
  for (const auto& [query, page] : cases) {
    auto got = search(query, 5);
    ASSERT_FALSE(got.empty()) << query;
    EXPECT_EQ(got[0]["page"], page) << query;
    for (const Value& r : got) {
      EXPECT_EQ(r.size(), 5u);
      EXPECT_LE(vc::text::code_points(r["excerpt"].get<std::string>()), 241u);
    }
  }
  EXPECT_EQ(search("menus", 3).size(), 3u);
}

}  // namespace
}  // namespace api::docs
