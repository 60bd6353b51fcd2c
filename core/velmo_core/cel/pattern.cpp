// The pattern is parsed into a small tree, the tree into a Thompson NFA
// (built back to front, so a repeat is its body copied), and the NFA into a
// DFA over classes of bytes by the subset construction, all at once. Each
// step refuses what it does not decide exactly as RE2 does, and stops at a
// size cap; RE2 then keeps the pattern.

#include "velmo_core/cel/pattern.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <map>
#include <optional>

namespace velmo_core::cel::detail {

namespace {

using Chars = std::bitset<128>;

// The four size caps and the depth cap bound one build. Going past any of them makes compile()
// give null, which means that RE2 keeps the pattern, not that the pattern is bad.
constexpr std::size_t max_pattern = 1000;
constexpr int max_depth = 50;
constexpr int max_repeat = 64;
constexpr std::size_t max_nfa = 4000;
// State numbers are stored in next_ as 16-bit values, so this cap must stay below 65536.
constexpr std::size_t max_dfa = 512;
// Each character set takes one bit of the 64-bit signature that build() computes for a byte, so
// this cannot grow past 64 without a wider signature.
constexpr std::size_t max_sets = 64;

// A node of the parsed pattern. `set` is read for chars and `kids` for the rest: cat and alt hold
// their parts in order, repeat holds exactly one body. A cat with no kids matches the empty text,
// which is what an empty group or an empty branch parses to.
struct Re {
  enum Op { chars, cat, alt, repeat } op = cat;
  Chars set;
  std::vector<Re> kids;
  int min = 0, max = -1;  // a repeat's bounds; -1 is no upper bound
};

// Recursive descent over the accepted subset; `failed` once anything is
// outside it.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  // The test on at_ catches a stray `)`: alternation() stops at one without failing, so `a)b`
  // comes back with at_ at 1, short of the size 3.
  std::optional<Re> whole() {
    Re r = alternation(0);
    if (failed_ || at_ != p_.size()) return std::nullopt;
    return r;
  }

 private:
  bool more() const { return at_ < p_.size(); }
  char peek() const { return p_[at_]; }

  // The node returned only fills the return type. failed_ is never cleared, so whole() gives
  // nothing whatever tree was built around the failure.
  Re fail() {
    failed_ = true;
    return {};
  }

  // Without a `|` the single branch itself is returned, so an alt node at the top means a `|`
  // outside all groups; PatternBuilder::build relies on that when it judges anchors. The depth
  // grows by one for each open group.
  Re alternation(int depth) {
    if (depth > max_depth) return fail();
    Re first = concatenation(depth);
    if (failed_ || !more() || peek() != '|') return first;
    Re r;
    r.op = Re::alt;
    r.kids.push_back(std::move(first));
    while (!failed_ && more() && peek() == '|') {
      ++at_;
      r.kids.push_back(concatenation(depth));
    }
    return r;
  }

  // Stops in front of `|` or `)` and leaves it to the caller. A quantifier binds to the one atom
  // before it, so `ab*` is a cat of `a` and a repeat of `b`.
  Re concatenation(int depth) {
    Re r;
    r.op = Re::cat;
    while (!failed_ && more() && peek() != '|' && peek() != ')') {
      Re a = atom(depth);
      if (failed_) break;
      a = quantified(std::move(a));
      r.kids.push_back(std::move(a));
    }
    return r;
  }

  static Re of(Chars c) {
    Re r;
    r.op = Re::chars;
    r.set = c;
    return r;
  }

  static Chars range(int from, int to) {
    Chars c;
    for (int i = from; i <= to; ++i) c.set(static_cast<std::size_t>(i));
    return c;
  }

  // \d \w \s, a control escape, or an escaped punctuation character.
  std::optional<Chars> escape() {
    if (!more()) return std::nullopt;
    char c = p_[at_++];
    switch (c) {
      case 'd':
        return range('0', '9');
      case 'w':
        return range('0', '9') | range('A', 'Z') | range('a', 'z') | range('_', '_');
      case 's':
        return range('\t', '\n') | range('\f', '\r') | range(' ', ' ');
      case 'n':
        return range('\n', '\n');
      case 't':
        return range('\t', '\t');
      case 'r':
        return range('\r', '\r');
      case 'f':
        return range('\f', '\f');
      default:
        break;
    }
    // Letters and digits not listed above are refused, because RE2 gives some of them meanings
    // that are not a character, such as the word boundary `\b`.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '_' && u > 0x20) return range(u, u);
    return std::nullopt;
  }

  Re atom(int depth) {
    char c = peek();
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return fail();
    switch (c) {
      case '(': {
        ++at_;
        if (more() && peek() == '?') {
          if (at_ + 1 < p_.size() && p_[at_ + 1] == ':') {
            at_ += 2;
          } else {
            return fail();  // flags and named groups
          }
        }
        // Capturing groups and `(?:` parse alike, since search() only tells whether there is a
        // match.
        Re inner = alternation(depth + 1);
        if (failed_ || !more() || peek() != ')') return fail();
        ++at_;
        return inner;
      }
      case '[':
        ++at_;
        return klass();
      case '\\': {
        ++at_;
        auto e = escape();
        if (!e) return fail();
        return of(*e);
      }
      // The outer `^` and `$` were cut off before parsing, so an anchor met here stands elsewhere
      // in the pattern.
      case '.':
      case '^':
      case '$':
      case ']':
      case '{':
      case '}':
      case '*':
      case '+':
      case '?':
        return fail();
      default:
        ++at_;
        return of(range(u, u));
    }
  }

  Re klass() {
    if (!more() || peek() == '^' || peek() == ']') return fail();
    Chars set;
    while (more() && peek() != ']') {
      char c = peek();
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) return fail();
      if (c == '[') return fail();  // [:alpha:] and the like
      int lo;
      if (c == '\\') {
        ++at_;
        auto e = escape();
        if (!e) return fail();
        // An escape for several characters, such as `\d`, joins the class whole and cannot start a
        // range. One for a single character, such as `\.`, goes on as the possible low end of a
        // range.
        if (e->count() != 1) {
          set |= *e;
          continue;
        }
        lo = static_cast<int>(e->_Find_first());
      } else {
        ++at_;
        lo = u;
      }
      // A range, unless the dash ends the class.
      if (more() && peek() == '-' && at_ + 1 < p_.size() && p_[at_ + 1] != ']') {
        ++at_;
        char h = peek();
        auto hu = static_cast<unsigned char>(h);
        if (hu >= 0x80 || h == '\\' || h == '[') return fail();
        ++at_;
        if (hu < lo) return fail();
        set |= range(lo, hu);
      } else {
        set.set(static_cast<std::size_t>(lo));
      }
    }
    if (!more()) return fail();
    ++at_;  // ]
    return of(set);
  }

  // A number of a repeat's bounds, none when there is none.
  std::optional<int> count() {
    std::size_t from = at_;
    int n = 0;
    while (more() && peek() >= '0' && peek() <= '9') {
      n = n * 10 + (peek() - '0');
      // Stops long before n could overflow and leaves at_ on a digit. For `{2,5000}` the caller
      // first takes this as no upper bound, then finds a digit where `}` must stand and fails.
      if (n > 1000) return std::nullopt;
      ++at_;
    }
    if (at_ == from) return std::nullopt;
    return n;
  }

  // Gives the atom back unchanged when no quantifier follows. `{3}` sets both bounds to 3, `{2,}`
  // sets 2 and -1, `{2,5}` sets 2 and 5.
  Re quantified(Re a) {
    if (!more()) return a;
    int min, max;
    switch (peek()) {
      case '*':
        min = 0, max = -1, ++at_;
        break;
      case '+':
        min = 1, max = -1, ++at_;
        break;
      case '?':
        min = 0, max = 1, ++at_;
        break;
      case '{': {
        ++at_;
        auto lo = count();
        if (!lo) return fail();
        min = *lo, max = *lo;
        if (more() && peek() == ',') {
          ++at_;
          auto hi = count();
          max = hi ? *hi : -1;
        }
        if (!more() || peek() != '}') return fail();
        ++at_;
        if (min > max_repeat || max > max_repeat || (max != -1 && max < min)) return fail();
        break;
      }
      default:
        return a;
    }
    // A lazy repeat matches the same texts; a repeat of a repeat RE2 refuses.
    if (more() && peek() == '?') ++at_;
    if (more() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) return fail();
    Re r;
    r.op = Re::repeat;
    r.min = min, r.max = max;
    r.kids.push_back(std::move(a));
    return r;
  }

  std::string_view p_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

// chars reads one byte found in its set and goes to `out`; split goes to both `out` and `out1`
// without reading; match goes nowhere.
struct NfaState {
  enum Kind { chars, split, match } kind;
  std::uint32_t set = 0;  // index of the character set (chars)
  std::uint32_t out = 0, out1 = 0;
};

class Nfa {
 public:
  std::vector<NfaState> states;
  std::vector<Chars> sets;
  bool too_large = false;

  // Once the cap is hit the index 0 is only a filler. Callers may link to it, but too_large makes
  // build() throw the whole automaton away.
  std::uint32_t add(NfaState s) {
    if (states.size() >= max_nfa) {
      too_large = true;
      return 0;
    }
    states.push_back(s);
    return static_cast<std::uint32_t>(states.size() - 1);
  }

  // Equal sets share an index, so `[a-z]+@[a-z]+` uses two sets and not three.
  std::uint32_t set_index(const Chars& c) {
    for (std::size_t i = 0; i < sets.size(); ++i)
      if (sets[i] == c) return static_cast<std::uint32_t>(i);
    sets.push_back(c);
    return static_cast<std::uint32_t>(sets.size() - 1);
  }

  // The start of `r` followed by `next`.
  std::uint32_t build(const Re& r, std::uint32_t next) {
    if (too_large) return 0;
    switch (r.op) {
      case Re::chars:
        return add({NfaState::chars, set_index(r.set), next, 0});
      case Re::cat:
        // Runs from the last part to the first, because each part must know the start of what
        // follows it. An empty cat adds no state and gives `next` back.
        for (auto it = r.kids.rbegin(); it != r.kids.rend(); ++it) next = build(*it, next);
        return next;
      case Re::alt: {
        // For `a|b|c` this builds c, then a split between b and c, then a split between a and that
        // one. Each branch leads on to the same `next`.
        std::uint32_t s = build(r.kids.back(), next);
        for (std::size_t i = r.kids.size() - 1; i-- > 0;)
          s = add({NfaState::split, 0, build(r.kids[i], next), s});
        return s;
      }
      case Re::repeat: {
        const Re& body = r.kids[0];
        std::uint32_t tail = next;
        if (r.max == -1) {
          // The split has to exist before the body, which loops back to it, so its `out` is filled
          // in afterwards. That is done by index, since building the body may reallocate `states`.
          std::uint32_t loop = add({NfaState::split, 0, 0, next});
          if (too_large) return 0;
          std::uint32_t b = build(body, loop);
          states[loop].out = b;
          tail = loop;
        } else {
          // The optional copies nest: `a{2,4}` makes two of them here, each able to skip to
          // `next`, and the loop below puts the two required copies in front, giving `aa(a(a)?)?`.
          for (int i = r.min; i < r.max; ++i)
            tail = add({NfaState::split, 0, build(body, tail), next});
        }
        for (int i = 0; i < r.min; ++i) tail = build(body, tail);
        return tail;
      }
    }
    return 0;
  }
};

}  // namespace

class PatternBuilder {
 public:
  static std::unique_ptr<const Pattern> build(std::string_view pattern) {
    if (pattern.size() > max_pattern) return nullptr;
    bool start_anchored = false, end_anchored = false;
    if (!pattern.empty() && pattern.front() == '^') start_anchored = true, pattern.remove_prefix(1);
    if (!pattern.empty() && pattern.back() == '$') {
      // A `$` after an odd number of backslashes is a literal dollar. `a\$` has one and keeps it;
      // `a\\$` has two, a literal backslash, and then a real anchor.
      std::size_t slashes = 0;
      for (std::size_t i = pattern.size() - 1; i-- > 0 && pattern[i] == '\\';) ++slashes;
      if (slashes % 2 == 0) end_anchored = true, pattern.remove_suffix(1);
    }
    auto tree = Parser(pattern).whole();
    if (!tree) return nullptr;
    // `^a|b` anchors one branch only.
    if ((start_anchored || end_anchored) && tree->op == Re::alt) return nullptr;

    Nfa nfa;
    std::uint32_t match = nfa.add({NfaState::match, 0, 0, 0});
    std::uint32_t start = nfa.build(*tree, match);
    if (nfa.too_large || nfa.sets.size() > max_sets) return nullptr;

    auto p = std::unique_ptr<Pattern>(new Pattern());
    p->end_anchored_ = end_anchored;
    // Classes of bytes: bytes in the same sets behave alike.
    std::map<std::uint64_t, std::uint8_t> class_ids;
    std::vector<unsigned char> representative;
    for (int b = 0; b < 256; ++b) {
      // Bit i tells whether the byte is in set i. `[a-z]+@` has two sets and three classes: the
      // letters, `@`, and the rest. Bytes from 128 up keep signature 0, like an ASCII byte in no
      // set.
      std::uint64_t signature = 0;
      if (b < 128)
        for (std::size_t i = 0; i < nfa.sets.size(); ++i)
          if (nfa.sets[i].test(static_cast<std::size_t>(b))) signature |= std::uint64_t{1} << i;
      auto [it, added] = class_ids.emplace(signature, static_cast<std::uint8_t>(class_ids.size()));
      if (added) representative.push_back(static_cast<unsigned char>(b));
      p->class_of_[b] = it->second;
    }
    p->classes_ = static_cast<std::uint32_t>(representative.size());

    // The closure of a set of NFA states: the character states and the
    // match state reached through splits.
    std::vector<std::uint32_t> mark(nfa.states.size(), 0);
    // A new generation makes all old marks stale without clearing the vector. The marks also end
    // the walk on cycles of splits, such as a repeat whose body can be empty.
    std::uint32_t generation = 0;
    auto closure = [&](std::vector<std::uint32_t> from) {
      ++generation;
      std::vector<std::uint32_t> out, stack = std::move(from);
      while (!stack.empty()) {
        std::uint32_t s = stack.back();
        stack.pop_back();
        if (mark[s] == generation) continue;
        mark[s] = generation;
        const NfaState& st = nfa.states[s];
        if (st.kind == NfaState::split) {
          stack.push_back(st.out1);
          stack.push_back(st.out);
        } else {
          out.push_back(s);
        }
      }
      // Sorted so that one set of states always gives the same key in `ids`, and because the
      // accepting test uses binary_search.
      std::sort(out.begin(), out.end());
      return out;
    };

    std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
    std::vector<std::vector<std::uint32_t>> dfa;
    auto id_of = [&](std::vector<std::uint32_t> set) -> std::optional<std::uint32_t> {
      auto it = ids.find(set);
      if (it != ids.end()) return it->second;
      if (dfa.size() >= max_dfa) return std::nullopt;
      auto id = static_cast<std::uint32_t>(dfa.size());
      ids.emplace(set, id);
      dfa.push_back(std::move(set));
      return id;
    };
    auto first = id_of(closure({start}));
    p->start_ = *first;
    // `dfa` grows while this runs, as id_of appends each new set, and the loop ends when no new
    // set turns up. `here` is a copy because that growth can move the vectors. Each turn appends
    // one row of classes_ entries, the layout search() indexes.
    for (std::size_t d = 0; d < dfa.size(); ++d) {
      const std::vector<std::uint32_t> here = dfa[d];
      bool accepting = std::binary_search(here.begin(), here.end(), match);
      p->accept_.push_back(accepting ? 1 : 0);
      for (std::uint32_t c = 0; c < p->classes_; ++c) {
        unsigned char b = representative[c];
        std::vector<std::uint32_t> moved;
        // Not anchored at the start: a match may begin at every byte.
        if (!start_anchored) moved.push_back(start);
        if (b < 128)
          for (std::uint32_t s : here) {
            const NfaState& st = nfa.states[s];
            if (st.kind == NfaState::chars && nfa.sets[st.set].test(b)) moved.push_back(st.out);
          }
        auto next = id_of(closure(std::move(moved)));
        if (!next) return nullptr;
        p->next_.push_back(static_cast<std::uint16_t>(*next));
      }
    }
    // Only an anchored start can reach the empty set, since otherwise `start` joins each move. No
    // match can follow from it, so search() gives up there.
    if (start_anchored) {
      auto it = ids.find({});
      if (it != ids.end()) p->dead_ = it->second;
    }
    return p;
  }
};

std::unique_ptr<const Pattern> Pattern::compile(std::string_view pattern) {
  return PatternBuilder::build(pattern);
}

}  // namespace velmo_core::cel::detail
