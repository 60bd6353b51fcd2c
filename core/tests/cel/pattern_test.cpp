/*
 * Holds `Pattern` against RE2, which serves as the reference. `Pattern::compile` gives null for a
 * pattern it doesn't take, and the first test pins down which those are. For a pattern it takes,
 * `search` must give the same answer as RE2's `PartialMatch`. A fixed table covers chosen edges,
 * then random patterns and texts look for disagreements in combinations no table lists.
 */
#include "velmo_core/cel/pattern.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <random>
#include <string>

namespace velmo_core::cel::detail {
namespace {

// `PartialMatch` accepts a match anywhere in the text. A pattern RE2 can't compile fails the test
// here, where it would otherwise only read as no match.
bool re2_finds(const std::string& pattern, std::string_view text) {
  RE2 re(pattern, RE2::Quiet);
  EXPECT_TRUE(re.ok()) << pattern;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Not taken doesn't mean invalid: `a.c` and `\bword\b` are good RE2 patterns.
TEST(CelPattern, TakesOnlyWhatItDecidesAsRe2Does) {
  struct {
    const char* pattern;
    bool taken;
  } cases[] = {
      {"^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$", true},
      {"^\\d{3}-\\d{4}$", true},
      {"(?:ab|cd)+e?", true},
      {"^(a|b)*c{1,3}$", true},
      {"x*?y+?z??", true},
      {"\\w+\\s\\w+", true},
      {"", true},
      {"^$", true},
      {"a\\$", true},
      {"[-a]b[c-]", true},
      {"a.c", false},   // `.` is one code point, not one byte
      {"[^a]", false},  // so is what a negated class takes
      {"\\D", false},
      {"(?i)abc", false},     // flags
      {"(?P<n>a)", false},    // named groups
      {"\\bword\\b", false},  // word boundaries
      {"a^b", false},         // anchors inside
      {"^a|b", false},        // an anchor of one branch
      {"a|b$", false},
      {"[[:alpha:]]", false},
      {"é", false},
      {"\\pL", false},
      {"a{1000}", false},  // too large
      {"a{2,}{3}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern::compile(c.pattern) != nullptr, c.taken) << c.pattern;
  }
}

// Some texts are there for RE2's own rules: `\s` leaves out the vertical tab, and `$` without
// flags holds only at the very end, so `^$` doesn't match a lone newline. `(a*)*b` repeats
// something that can itself be empty.
TEST(CelPattern, AnswersAsRe2) {
  struct {
    const char* pattern;
    std::vector<std::string> texts;
  } cases[] = {
      {"^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$",
       {"kate.jones@example.com", "kate@example.c", "Kate@example.com", "kate@@example.com",
        "kate@example.com ", "", "a@b.co", "kate@exämple.com", "x\xff@y.zz"}},
      {"^\\d{3}-\\d{4}$", {"555-1234", "555-12345", " 555-1234", "55-1234", "555_1234"}},
      {"(?:ab|cd)+e?", {"xxabcdx", "acbd", "", "cde"}},
      {"^(a|b)*c{1,3}$", {"c", "abccc", "abcccc", "ab", "abac"}},
      {"\\w+\\s\\w+", {"hello world", "hello\tworld", "hello  world", "hello\vworld", "é é"}},
      {"", {"", "anything"}},
      {"^$", {"", "a", "\n"}},
      {"$", {"", "abc"}},
      {"a\\$", {"a$", "a", "$a"}},
      {"[-a]b[c-]", {"-b-", "abc", "bbc", "ab"}},
      {"^a{2,3}$", {"a", "aa", "aaa", "aaaa"}},
      {"(a*)*b", {"b", "aaab", "aaa"}},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.pattern);
    ASSERT_NE(p, nullptr) << c.pattern;
    for (const auto& t : c.texts)
      EXPECT_EQ(p->search(t), re2_finds(c.pattern, t)) << c.pattern << " on " << t;
  }
}

// Patterns and texts drawn at random from a small alphabet: every pattern
// taken answers as RE2 does on every text.
TEST(CelPattern, AgreesWithRe2OnRandomPatterns) {
  // The fixed seed makes a failure repeatable with the same build; the standard leaves the
  // distributions' algorithms open, so another library may draw other patterns.
  std::mt19937 rng(20261107);
  auto pick = [&](std::initializer_list<const char*> options) {
    std::uniform_int_distribution<std::size_t> d(0, options.size() - 1);
    return std::string(*(options.begin() + d(rng)));
  };
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // From depth 3 on, only kinds 0 to 3 are drawn. One in four of those recurses, with two calls,
    // so a node has half a child on average and the recursion dies out.
    std::uniform_int_distribution<int> kind(0, depth > 2 ? 3 : 6);
    std::string out;
    switch (kind(rng)) {
      case 0:
      case 1:
        out = pick({"a", "b", "-", "\\.", "@"});
        break;
      case 2:
        out = pick({"[ab]", "[a-c]", "[-b]", "[b-]", "\\d", "\\w", "[a.@]"});
        break;
      case 3:
        out = gen(depth + 1) + gen(depth + 1);
        break;
      case 4:
        out = "(" + gen(depth + 1) + "|" + gen(depth + 1) + ")";
        break;
      case 5:
        out = "(?:" + gen(depth + 1) + ")";
        break;
      default:
        out = gen(depth + 1) + gen(depth + 1) + gen(depth + 1);
    }
    // Four draws in ten add a repetition. The group around `out` makes it cover the whole piece:
    // `ab` becomes `(?:ab)*`, not `ab*`.
    std::uniform_int_distribution<int> q(0, 9);
    switch (q(rng)) {
      case 0:
        out = "(?:" + out + ")*";
        break;
      case 1:
        out = "(?:" + out + ")+";
        break;
      case 2:
        out = "(?:" + out + ")?";
        break;
      case 3:
        out = "(?:" + out + ")" + pick({"{2}", "{1,3}", "{2,}", "{0,1}", "*?"});
        break;
      default:
        break;
    }
    return out;
  };
  // `letter` draws 0 to 9, so its range must follow the number of entries here. `é` is two bytes
  // and `\xff` is not valid UTF-8, which puts both kinds of text before the two matchers.
  const char* alphabet[] = {"a", "b", "c", "-", ".", "@", "1", "é", "\xff", "_"};
  std::uniform_int_distribution<int> letter(0, 9), length(0, 8), anchor(0, 3);
  int taken = 0;
  for (int i = 0; i < 300; ++i) {
    std::string pattern = gen(0);
    // The two bits choose the anchors: 0 none, 1 `^`, 2 `$`, 3 both. `gen` puts its alternations
    // in parentheses, so an anchor applies to the whole pattern and not to one branch.
    int a = anchor(rng);
    if (a & 1) pattern = "^" + pattern;
    if (a & 2) pattern += "$";
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) continue;
    auto p = Pattern::compile(pattern);
    if (!p) continue;
    ++taken;
    for (int k = 0; k < 40; ++k) {
      std::string text;
      for (int n = length(rng); n > 0; --n) text += alphabet[letter(rng)];
      ASSERT_EQ(p->search(text), RE2::PartialMatch(text, re)) << pattern << " on " << text;
    }
  }
  // Patterns that are skipped prove nothing; without this floor the test could pass while
  // comparing hardly any.
  EXPECT_GT(taken, 200);
}

}  // namespace
}  // namespace velmo_core::cel::detail
