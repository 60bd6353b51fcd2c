/*
 * Turns JSON text or an already parsed Value into a flat list of events, which Reader then walks
 * one at a time for typed reading, so both inputs share the same checks and messages. For text,
 * nlohmann's SAX parser drives Collector, which also words the parser's errors and stores them as
 * a last failure event. parse first tries Direct, a single pass that builds the value with no
 * events, and reads the text again through the events when that pass gives up. Both routes must
 * accept the same texts and build equal values, or the result would depend on which one ran.
 */
#include "velmo_core/json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "velmo_core/json/direct.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::json {
namespace {

// Deepest nesting that both Collector::open and Direct take, so the two routes agree: 127 arrays
// inside one another pass, the 128th is refused. Direct also sizes its scratch lists by it.
constexpr std::size_t max_depth = 127;

// An input iterator over the text that publishes how far the parser has
// read, so each SAX event can be given the offset at which it ended.
struct Counting {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // The cursor itself lives in events_of_text. The parser copies its iterators, so a position kept
  // inside one copy would be lost to Collector; every copy writes to this one place instead. A
  // default-made iterator has no cursor and must not be advanced.
  const char** published = nullptr;

  reference operator*() const { return *p; }
  Counting& operator++() {
    ++p;
    *published = p;
    return *this;
  }
  // Steps through the prefix form so that this advance is published as well.
  Counting operator++(int) {
    Counting old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Counting& o) const { return p == o.p; }
  bool operator!=(const Counting& o) const { return p != o.p; }
};

// Tells whether a byte can belong to a number; push_event asks it about the text's last byte, to
// know whether a number ran right up to the end.
bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Receives the parser's callbacks and records one event for each, with the offset read so far.
// Returning false from a callback stops the parser; after that the last event is a failure and
// failed() is true. depth_, containers_ and last_ describe where the parser stands, which
// translate needs to choose the wording of an error.
class Collector final : public nlohmann::json_sax<Value> {
 public:
  Collector(std::string_view text, const char** read) : text_(text), read_(read) {}

  std::vector<Event> events;

  bool null() override { return push(Token::null); }
  bool boolean(bool b) override {
    Event& e = push_event(Token::boolean);
    e.boolean = b;
    return true;
  }
  // The parser uses this for literals with a minus sign. "-0" arrives here as 0 and is stored as
  // unsigned, so an integer event holds only numbers below zero, a rule that read_integer builds
  // on.
  bool number_integer(number_integer_t i) override {
    Event& e = push_event(i < 0 ? Token::integer : Token::unsigned_, true);
    if (i < 0) {
      e.integer = i;
    } else {
      e.unsigned_ = static_cast<std::uint64_t>(i);
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t u) override {
    push_event(Token::unsigned_, true).unsigned_ = u;
    return true;
  }
  bool number_float(number_float_t d, const string_t&) override {
    push_event(Token::floating, true).floating = d;
    return true;
  }
  // The parser's string is moved out rather than copied; it fills its buffer anew for the next
  // token.
  bool string(string_t& s) override {
    push_event(Token::string).text = std::move(s);
    return true;
  }
  // JSON text has no binary values, so this is here only because the interface demands it.
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(Token::begin_object); }
  bool key(string_t& s) override {
    push_event(Token::key).text = std::move(s);
    return true;
  }
  bool end_object() override { return close(Token::end_object); }
  bool start_array(std::size_t) override { return open(Token::begin_array); }
  bool end_array() override { return close(Token::end_array); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    // The error becomes an ordinary event instead of an exception, so a Reader meets it only when
    // its reading gets that far, and a type mismatch earlier in the text is reported first.
    Event e{Token::failure};
    (void)last_token;  // nlohmann's token text runs on over earlier tokens
    // nlohmann ends the input at a NUL, as a C string would; here it is a byte
    // that cannot start a value.
    const bool at_nul = position >= 1 && position <= text_.size() && text_[position - 1] == '\0';
    // A NUL after a whole value counts as trailing text; anywhere else it stands where something
    // was expected. Other errors go through translate.
    e.text = at_nul && std::string_view(ex.what()).find("unexpected end of input") !=
                           std::string_view::npos
                 ? (depth_ == 0 && !events.empty() ? "trailing characters" : "expected value")
                 : translate(ex.what(), position);
    e.offset = failure_offset(position, ex.what());
    events.push_back(std::move(e));
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }

 private:
  // Returns a reference into the events list, so a caller must fill in the payload before another
  // event is pushed.
  Event& push_event(Token t, bool number = false) {
    Event e{t};
    // The cursor stands just after the last byte read. In "[12]" the number is known to end once
    // the bracket is read, at 4, so its offset becomes 3; in "12" the text simply ends, no extra
    // byte was read, and the offset stays 2.
    std::size_t read = static_cast<std::size_t>(*read_ - text_.data());
    // A number is known to end only once the character after it is read.
    if (number && read > 0 && !(read == text_.size() && number_char(text_.back()))) --read;
    e.offset = read;
    last_ = t;
    events.push_back(std::move(e));
    return events.back();
  }
  bool push(Token t) {
    push_event(t);
    return true;
  }
  // The depth is tested before the opening event is recorded, so a container too deep leaves a
  // failure in its place. The failure is made here because the parser, told to stop by false, does
  // not call parse_error.
  bool open(Token t) {
    if (++depth_ > max_depth) {
      Event e{Token::failure};
      e.text = "recursion limit exceeded";
      e.offset = static_cast<std::size_t>(*read_ - text_.data());
      events.push_back(std::move(e));
      failed_ = true;
      return false;
    }
    push_event(t);
    containers_.push_back(t);
    return true;
  }
  // Once depth_ is back at 0 with events recorded, the whole value has been read; translate takes
  // that state to mean that anything further is trailing.
  bool close(Token t) {
    --depth_;
    if (!containers_.empty()) containers_.pop_back();
    push_event(t);
    return true;
  }

  // The token nlohmann names in "unexpected 'X'", if any.
  static std::string_view unexpected_token(std::string_view what) {
    const std::size_t at = what.find("unexpected '");
    if (at == std::string_view::npos) return {};
    // 12 is the length of the text searched for, up to and including its opening quote.
    const std::size_t start = at + 12;
    const std::size_t end = what.find('\'', start);
    if (end == std::string_view::npos) return {};
    return what.substr(start, end - start);
  }

  // nlohmann's wording becomes the reader's own (serde_json's) wording.
  std::string translate(std::string_view what, std::size_t position) const {
    // The tests run from the particular to the general, and their order matters: an end of input
    // inside an object also mentions the object, so it must be caught before the tests for keys
    // and separators.
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    const bool in_array = !containers_.empty() && containers_.back() == Token::begin_array;
    const std::string_view token = unexpected_token(what);
    // Anything after a whole value is trailing, whatever it would lex as.
    if (depth_ == 0 && !events.empty()) return "trailing characters";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("control character"))
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("forbidden character after backslash")) return "invalid escape";
    // The same parser message covers both a bad digit and a text that stops inside the escape;
    // only the cursor tells them apart.
    if (has("must be followed by 4 hex digits"))
      return eof() ? "EOF while parsing a string" : "invalid escape";
    if (has("must be followed by U+DC00")) return "lone leading surrogate in hex escape";
    if (has("must follow U+D800")) return "invalid unicode code point";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("invalid number")) return "invalid number";
    // nlohmann calls every character that starts no token a literal; only a
    // broken `true`, `false` or `null` is one.
    if (has("invalid literal")) {
      // Walks back from the offending byte over lower-case letters to the start of the word. In
      // "[trux]" the parser stops after 5 bytes, the walk goes from the x at index 4 to the t at
      // index 1, and since 2 < 5 this is a broken word. In "[x]" it stops after 2 bytes, start is
      // 1, and 2 < 2 fails, so a value was expected.
      std::size_t start = std::min(position, text_.size());
      if (start > 0) --start;  // the character that broke the word, or began nothing
      while (start > 0 && text_[start - 1] >= 'a' && text_[start - 1] <= 'z') --start;
      const bool word = start + 1 < position &&
                        (text_[start] == 't' || text_[start] == 'f' || text_[start] == 'n');
      return word ? "expected ident" : "expected value";
    }
    if (has("number overflow") || has("out of range")) return "number out of range";
    if (has("unexpected end of input")) {
      if (has("parsing object")) return "EOF while parsing an object";
      if (has("parsing array")) return "EOF while parsing a list";
      if (in_array && last_ == Token::begin_array) return "EOF while parsing a list";
      return "EOF while parsing a value";
    }
    // A closing brace where a key should stand is a trailing comma only if a member came before
    // it, as in {"a":1,}; directly after the opening brace the last event would be begin_object.
    if (has("parsing object key")) {
      return token == "}" && last_ != Token::begin_object ? "trailing comma"
                                                          : "key must be a string";
    }
    if (has("parsing object separator")) return "expected `:`";
    if (has("parsing object - ")) return "expected `,` or `}`";
    if (has("parsing array - ")) return "expected `,` or `]`";
    if (token == "]" && in_array && last_ != Token::begin_array) return "trailing comma";
    return "expected value";
  }

  bool eof() const { return *read_ == text_.data() + text_.size(); }

  // An unexpected token is reported on its first character, as a streaming
  // reader meets it; other failures where the parser stopped.
  std::size_t failure_offset(std::size_t position, std::string_view what) const {
    std::size_t at = std::min(position, text_.size());
    const std::string_view token = unexpected_token(what);
    if (!token.empty() && at >= token.size()) at = at - token.size() + 1;
    return at;
  }

  std::string_view text_;
  const char** read_;
  std::size_t depth_ = 0;
  std::vector<Token> containers_;
  // Stands for "no event yet" until the first one is pushed.
  Token last_ = Token::end;
  bool failed_ = false;
};

// Writes the events that the same value would give if read from text, but with no offsets set. A
// signed number of 0 or more is turned into an unsigned event, as Collector does, so a Reader sees
// the same kinds from either source. Kinds that JSON text cannot express come out as null.
void add_value_events(const Value& v, std::vector<Event>& out) {
  switch (v.type()) {
    case Value::value_t::null:
      out.push_back({Token::null});
      break;
    case Value::value_t::boolean: {
      Event e{Token::boolean};
      e.boolean = v.get<bool>();
      out.push_back(std::move(e));
      break;
    }
    case Value::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      Event e{i < 0 ? Token::integer : Token::unsigned_};
      if (i < 0) {
        e.integer = i;
      } else {
        e.unsigned_ = static_cast<std::uint64_t>(i);
      }
      out.push_back(std::move(e));
      break;
    }
    case Value::value_t::number_unsigned: {
      Event e{Token::unsigned_};
      e.unsigned_ = v.get<std::uint64_t>();
      out.push_back(std::move(e));
      break;
    }
    case Value::value_t::number_float: {
      Event e{Token::floating};
      e.floating = v.get<double>();
      out.push_back(std::move(e));
      break;
    }
    case Value::value_t::string: {
      Event e{Token::string};
      e.text = v.get_ref<const std::string&>();
      out.push_back(std::move(e));
      break;
    }
    case Value::value_t::array:
      out.push_back({Token::begin_array});
      for (const auto& item : v) add_value_events(item, out);
      out.push_back({Token::end_array});
      break;
    case Value::value_t::object:
      out.push_back({Token::begin_object});
      // Each member is a key event followed by all the events of its value; Reader::value and
      // Reader::skip count on this order.
      for (const auto& [key, item] : v.items()) {
        Event k{Token::key};
        k.text = key;
        out.push_back(std::move(k));
        add_value_events(item, out);
      }
      out.push_back({Token::end_object});
      break;
    default:
      out.push_back({Token::null});
      break;
  }
}

// A single pass from the text straight into a value, for the well-formed
// texts that are nearly all of them. It accepts only what the event reader
// accepts and builds the same value; on anything it does not take as it is
// (any failure, a byte order mark, a NUL, a key given twice, a number that
// needs rounding rules of its own) it gives up, and the event reader reads the
// text again to word the failure or decide the case.
class Direct {
 public:
  explicit Direct(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  // The top-level object's member of that name is checked, not kept.
  Direct(std::string_view text, std::string_view unread) : Direct(text) { unread_ = unread; }

  // The space before and after is allowed, but the pass must end exactly at the end of the text,
  // so "1 2" is refused here.
  bool run(Value& out) {
    space();
    if (!value(out, 0)) return false;
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // Expects p_ at the first byte of the value, with the space before it already passed. On false,
  // `out` may hold anything, since the whole run is given up.
  bool value(Value& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        ++p_;
        // Assigning a value_t makes an empty value of that kind. The text is then appended
        // straight into it, with no temporary string to move.
        out = Value::value_t::string;
        return string(out.get_ref<std::string&>());
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        // Anything else lands here, including a NUL or the first byte of a byte order mark, and is
        // refused by the digit test in number.
        return number(out);
    }
  }

  // depth counts this array itself, so it runs from 1 and picks a scratch list that no enclosing
  // container is using. That keeps the reference to the new element valid while value fills it:
  // nested containers grow other lists.
  bool array(Value& out, std::size_t depth) {
    if (depth > max_depth) return false;
    ++p_;
    space();
    // The elements gather in this depth's scratch list, so the value's own
    // list is allocated once, at its size.
    auto& items = arrays_[depth];
    items.clear();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Value::array();
      return true;
    }
    for (;;) {
      space();
      // After a comma there must be a value: for "[1,]" the bracket reaches number and is refused.
      if (!value(items.emplace_back(), depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out = Value::value_t::array;
        auto& list = out.get_ref<Value::array_t&>();
        list.reserve(items.size());
        for (auto& item : items) list.push_back(std::move(item));
        // Clearing keeps the allocated room, which the next array at this depth reuses.
        items.clear();
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > max_depth) return false;
    ++p_;
    space();
    // As for arrays; besides, the map's keys are const, so growing it would
    // copy every member, and its insertion searches for an equal key each
    // time: the members are added in one go and a repeated key looked for once.
    auto& members = objects_[depth];
    members.clear();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Value::object();
      return true;
    }
    for (;;) {
      space();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      auto& member = members.emplace_back();
      if (!string(member.first)) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      // Only a member directly in the outermost object can be left unread, as depth is 1 there
      // alone; a member of the same name deeper down is built as usual. Its key still joins the
      // list, so distinct also catches it given twice.
      const bool kept = !unread_ || depth != 1 || member.first != *unread_;
      if (!(kept ? value(member.second, depth) : skip_value(member.second, depth))) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        if (!distinct(members)) return false;
        out = Value::value_t::object;
        // ordered_map is built on a vector; adding through that base skips the search for an equal
        // key that its own insertion makes. This is correct only because distinct has just ruled
        // out repeated keys.
        auto& map = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
        map.reserve(members.size());
        for (auto& [key, item] : members) map.emplace_back(std::move(key), std::move(item));
        members.clear();
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  using Members = std::vector<std::pair<std::string, Value>>;

  // Up to 16 members are compared pair by pair, at most 120 comparisons and no allocation. Larger
  // objects sort views of their keys, so that equal ones end up side by side and the cost does not
  // grow with the square of the size.
  bool distinct(const Members& members) {
    const std::size_t n = members.size();
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (members[i].first == members[j].first) return false;
      return true;
    }
    names_.clear();
    names_.reserve(n);
    // The views point into the members' keys, so they hold only until those are moved into the
    // map; nothing reads names_ after this call.
    for (const auto& m : members) names_.emplace_back(m.first);
    std::sort(names_.begin(), names_.end());
    return std::adjacent_find(names_.begin(), names_.end()) == names_.end();
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Exactly four digits, either case: "00e9" gives 0xE9. A shorter rest of the text is refused
  // before any byte is looked at.
  bool four_hex(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

  // One UTF-8 sequence of two to four bytes at p_, well formed (no overlong
  // form, no surrogate, nothing past U+10FFFF); its length, or 0.
  std::size_t sequence() const {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned char c = s[0];
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !continuation(s[1]) || !continuation(s[2])) return 0;
      // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
      // encode a surrogate.
      if (c == 0xE0 && s[1] < 0xA0) return 0;
      if (c == 0xED && s[1] > 0x9F) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !continuation(s[1]) || !continuation(s[2]) || !continuation(s[3])) return 0;
      // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
      // pass U+10FFFF.
      if (c == 0xF0 && s[1] < 0x90) return 0;
      if (c == 0xF4 && s[1] > 0x8F) return 0;
      return 4;
    }
    return 0;
  }

  // Encodes one code point in the shortest form: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3
  // A9. Surrogates do not get here, because string_of refuses or joins them first.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The bytes of a word that end a plain run (a quote, a backslash, a
  // control character, a byte of a multibyte sequence), each flagged by
  // its high bit. Each test is the exact "some byte is zero" (or "below
  // 0x20") test of the word: a false flag can stand only above a true one,
  // so the lowest flag is the first such byte.
  static std::uint64_t stops_in(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = ones * 0x80;
    // The XOR turns a byte equal to the quote into zero, and (x - 1) & ~x has its high bit set for
    // zero: 0x00 gives 0xFF. For 'A' the XOR gives 0x63, and 0x62 & 0x9C is 0, so no flag.
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    // The third test flags control characters: a newline gives (0x0A - 0x20) & ~0x0A = 0xE0, with
    // the high bit set, while a space gives 0. The plain `w` flags bytes from 0x80 up, which
    // already carry that bit.
    return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
            ((w - ones * 0x20) & ~w) | w) &
           highs;
  }

  // The rest of a string after its opening quote, appended to `out`.
  bool string(std::string& out) { return string_of<true>(&out); }

  // The same, appending only when `Keep`: a skipped string is checked
  // exactly as a kept one.
  template <bool Keep>
  bool string_of(std::string* out) {
    // Each round takes one run of plain bytes and then the one thing that ended it: the closing
    // quote, a multibyte sequence or an escape. `run` is set afresh every round, so bytes added by
    // the last two are not appended again.
    for (;;) {
      const char* run = p_;
      // Plain bytes pass eight at a time; on a little-endian machine the
      // lowest flag is the first stop, elsewhere the loop below finds it.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        // memcpy reads the word wherever p_ stands, with no demand on alignment.
        std::memcpy(&w, p_, 8);
        if (const std::uint64_t stops = stops_in(w); stops != 0) {
          if constexpr (std::endian::native == std::endian::little) {
            // A flag is bit 7 of its byte, so a stop in byte 3 is bit 31, and 31 / 8 = 3 bytes are
            // passed. The loop below then halts on it at once.
            p_ += std::countr_zero(stops) / 8;
          }
          break;
        }
        p_ += 8;
      }
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if constexpr (Keep) out->append(run, static_cast<std::size_t>(p_ - run));
      // The text ended before the closing quote.
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Sequences are checked one at a time and copied as they are, so the string built is
        // always well-formed UTF-8.
        const std::size_t n = sequence();
        if (n == 0) return false;
        if constexpr (Keep) out->append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!four_hex(cp)) return false;
          // A low surrogate must follow a high one, so one met first is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!four_hex(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if constexpr (Keep) append_utf8(*out, cp);
          // Continues the outer loop, past the append of `plain`, which is still 0 for this
          // escape.
          continue;
        }
        default:
          return false;
      }
      if constexpr (Keep) *out += plain;
    }
  }

  // One value checked as `value` reads it, nothing of it kept: `shape` is
  // an empty value of its kind ([], {} or ""), a number or literal itself.
  // Keys given twice are no matter here, as nothing is built.
  bool skip_value(Value& shape, std::size_t depth) {
    // Numbers and literals go through value, as they are cheap to make; only strings and
    // containers have something to save by not being built.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        shape = Value::object();
        return skip_container('}', depth + 1);
      case '[':
        shape = Value::array();
        return skip_container(']', depth + 1);
      case '"':
        ++p_;
        shape = "";
        return string_of<false>(nullptr);
      default:
        return value(shape, depth);
    }
  }

  // Follows the same steps as array and object, with `close` deciding whether keys are expected.
  // It must refuse whatever they refuse in syntax and depth, or a broken text would pass merely
  // because the fault lies in the unread member.
  bool skip_container(char close, std::size_t depth) {
    if (depth > max_depth) return false;
    ++p_;
    space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    // Takes the shape of each inner value in turn and is thrown away.
    Value scratch;
    for (;;) {
      space();
      if (close == '}') {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        if (!string_of<false>(nullptr)) return false;
        space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        space();
      }
      if (!skip_value(scratch, depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number: a whole one that fits 64 bits becomes an integer as the event
  // reader makes it (0 and up unsigned, below 0 signed, "-0" unsigned 0);
  // any other through from_chars, which rounds as strtod does.
  bool number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !digit(*p_)) return false;
    std::uint64_t whole = 0;
    bool fits = true;
    // A leading zero stands alone: for "01" only the 0 is taken, and the 1 left over is refused by
    // whoever expects a comma, a closing bracket or the end.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // Tests before multiplying whether whole * 10 + d still fits. With 1844674407370955161 so
        // far, a 5 gives the largest 64-bit number and passes; a 6 lowers the limit to ...160 and
        // does not fit. The scan goes on regardless, since a fraction or exponent may follow and
        // then `whole` is not used.
        if (whole > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
        whole = whole * 10 + d;
        ++p_;
      }
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      // At least one digit must follow the point, and likewise the exponent sign below, so "1."
      // and "1e+" are refused.
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integer) {
      if (!fits) return false;
      if (!negative) {
        out = whole;
        return true;
      }
      // Minus zero is made unsigned, matching what Collector::number_integer records.
      if (whole == 0) {
        out = std::uint64_t{0};
        return true;
      }
      // The lowest signed number is -2^63, so a magnitude of exactly 2^63 still passes. Negating
      // in unsigned arithmetic avoids the overflow that negating it as a signed number would be.
      if (whole > std::uint64_t{1} << 63) return false;
      out = static_cast<std::int64_t>(0 - whole);
      return true;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    // from_chars reports numbers too large or too small for a double as an error; those are left
    // to the event reader to decide.
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  std::optional<std::string_view> unread_;
  // Scratch lists by depth, kept for the next container at that depth.
  std::vector<std::vector<Value>> arrays_ = std::vector<std::vector<Value>>(max_depth + 1);
  // Sized max_depth + 1 because depth is used directly as the index and reaches max_depth; slot 0
  // is not used. The outer lists must not be resized during a run, as callers hold references into
  // them.
  std::vector<Members> objects_ = std::vector<Members>(max_depth + 1);
  std::vector<std::string_view> names_;
};

}  // namespace

// The result ends in exactly one `end` or `failure` event. Reader relies on that closing event to
// keep its position inside the list.
std::vector<Event> events_of_text(std::string_view text) {
  const char* read = text.data();
  Collector collector(text, &read);
  Counting first{text.data(), &read}, last{text.data() + text.size(), &read};
  // The first flag asks for the whole text to be one value, so that anything after it is an error;
  // the second leaves comments as errors.
  nlohmann::json::sax_parse(first, last, &collector, nlohmann::json::input_format_t::json, true,
                            false);
  std::vector<Event> events = std::move(collector.events);
  // The parser takes a NUL for the end of input and reports success, so the last byte read has to
  // be looked at. The first comparison keeps read[-1] from reaching before the text.
  if (!collector.failed() && read != text.data() && read[-1] == '\0') {
    // The whole value was read and a NUL ended the input early: what follows
    // it is trailing, whatever it holds.
    Event trailing{Token::failure};
    trailing.text = "trailing characters";
    trailing.offset = static_cast<std::size_t>(read - text.data());
    events.push_back(std::move(trailing));
  } else if (!collector.failed()) {
    Event end{Token::end};
    end.offset = text.size();
    events.push_back(std::move(end));
  }
  return events;
}

// A parsed value cannot hold a syntax error, so the list ends in `end` and has no failure event.
std::vector<Event> events_of_value(const Value& v) {
  std::vector<Event> events;
  add_value_events(v, events);
  events.push_back({Token::end});
  return events;
}

std::string Error::text() const {
  std::string out;
  if (input == Input::body && !path.empty()) out = path + ": ";
  out += message;
  if (input != Input::value) {
    out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return out;
}

// One name gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`".
std::string names_list(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string describe(const Event& e) {
  switch (e.token) {
    case Token::null:
      return "null";
    case Token::boolean:
      return std::string("boolean `") + (e.boolean ? "true" : "false") + "`";
    case Token::integer:
      return "integer `" + std::to_string(e.integer) + "`";
    case Token::unsigned_:
      return "integer `" + std::to_string(e.unsigned_) + "`";
    case Token::floating: {
      std::string d = plain_decimal(e.floating);
      // A whole number held as floating point gets ".0" added, so the message shows why it was not
      // taken as an integer.
      if (std::isfinite(e.floating) && d.find('.') == std::string::npos) d += ".0";
      return "floating point `" + d + "`";
    }
    case Token::string:
      return "string " + text::quoted(e.text);
    case Token::begin_array:
      return "sequence";
    case Token::begin_object:
      return "map";
    default:
      return "nothing";
  }
}

// The first event is enough to name the kind: a list gives "sequence" however much it holds.
std::string describe(const Value& v) {
  auto events = events_of_value(v);
  return describe(events.front());
}

Reader::Reader(std::vector<Event> events, Input input, std::string_view text)
    : events_(std::move(events)), input_(input), text_(text) {}

// Names the member about to be read, so that a failure inside it can give its path; each push
// needs its pop once that value is read.
void Reader::push_key(std::string_view key) {
  path_.push_back({key, 0, false});
}
void Reader::push_index(std::size_t index) {
  path_.push_back({{}, index, true});
}
void Reader::pop() {
  path_.pop_back();
}

namespace {
// Where the last event taken ended, or the start of the text when none has been.
std::size_t consumed_offset(const std::vector<Event>& events, std::size_t at) {
  return at == 0 ? 0 : events[at - 1].offset;
}
}  // namespace

// Never returns: it builds the error from the current path and position and throws it. Code after
// a call to it, or to invalid_type and invalid_value, may count on that.
void Reader::fail(std::string message) {
  Error e;
  e.message = std::move(message);
  e.input = input_;
  e.syntax = std::exchange(syntax_, false);
  // A dot goes before a key unless it comes first, and none before an index: key items, index 2,
  // key id give "items[2].id".
  for (const Step& s : path_) {
    if (s.is_index) {
      e.path += '[';
      e.path += std::to_string(s.index);
      e.path += ']';
    } else {
      if (!e.path.empty()) e.path += ".";
      e.path += s.key;
    }
  }
  if (input_ != Input::value) {
    // The failure stands where the reading stopped: after the last event
    // consumed, or inside the event that was being looked at.
    std::size_t offset = failing_next_ ? events_[at_].offset : consumed_offset(events_, at_);
    offset = std::min(offset, text_.size());
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') ++line, start = i + 1;
    }
    e.line = line;
    e.column = offset - start;
  }
  failing_next_ = false;
  throw detail::Stop{std::move(e)};
}

// Every reading step calls this before judging the kind of the next event; otherwise broken text
// would be reported as a value of the wrong type.
void Reader::syntax_check() {
  if (events_[at_].token == Token::failure) {
    failing_next_ = true;
    syntax_ = true;
    fail(events_[at_].text);
  }
}

void Reader::invalid_type(std::string_view expected) {
  syntax_check();
  failing_next_ = true;
  fail("invalid type: " + describe(events_[at_]) + ", expected " + std::string(expected));
}

void Reader::invalid_value(std::string_view description, std::string_view expected) {
  // Points the position at the event under the cursor; without this it would be the end of the one
  // before.
  failing_next_ = true;
  fail("invalid value: " + std::string(description) + ", expected " + std::string(expected));
}

const Event& Reader::take() {
  syntax_check();
  const Event& e = events_[at_];
  // The closing event is not passed, so at_ stays inside the list however often this is called at
  // the end.
  if (e.token != Token::end) ++at_;
  return e;
}

std::string Reader::take_key() {
  return take().text;
}

// Takes the event only when it is a null; otherwise nothing moves and the caller can go on to read
// the value.
bool Reader::null() {
  syntax_check();
  if (peek() != Token::null) return false;
  take();
  return true;
}

std::string Reader::string() {
  syntax_check();
  if (peek() != Token::string) invalid_type("a string");
  // The text is moved out of the event, so the same string cannot be read a second time.
  return std::move(events_[at_++].text);
}

bool Reader::boolean() {
  syntax_check();
  if (peek() != Token::boolean) invalid_type("a boolean");
  return events_[at_++].boolean;
}

namespace {
// Gives the type name used in messages. It has no general body, so a further integer type needs
// its own specialization before read_integer can serve it.
template <class T>
std::string kind_name();
template <>
std::string kind_name<std::uint64_t>() {
  return "u64";
}
template <>
std::string kind_name<std::uint32_t>() {
  return "u32";
}
template <>
std::string kind_name<std::uint16_t>() {
  return "u16";
}
template <>
std::string kind_name<std::int64_t>() {
  return "i64";
}
template <>
std::string kind_name<std::int32_t>() {
  return "i32";
}
}  // namespace

template <class T>
static T read_integer(Reader& r, const Event& e) {
  const std::string kind = kind_name<T>();
  if (e.token == Token::unsigned_) {
    if (e.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      r.invalid_value(describe(e), kind);
    }
    return static_cast<T>(e.unsigned_);
  }
  if (e.token == Token::integer) {
    // Integer events are always below zero, so no unsigned type can hold one.
    if constexpr (std::is_unsigned_v<T>) {
      r.invalid_value(describe(e), kind);
    } else {
      if (e.integer < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        r.invalid_value(describe(e), kind);
      }
      return static_cast<T>(e.integer);
    }
  }
  r.invalid_type(kind);
}

std::uint64_t Reader::u64() {
  syntax_check();
  auto v = read_integer<std::uint64_t>(*this, events_[at_]);
  ++at_;
  return v;
}
std::uint32_t Reader::u32() {
  syntax_check();
  auto v = read_integer<std::uint32_t>(*this, events_[at_]);
  ++at_;
  return v;
}
std::uint16_t Reader::u16() {
  syntax_check();
  auto v = read_integer<std::uint16_t>(*this, events_[at_]);
  ++at_;
  return v;
}
std::int64_t Reader::i64() {
  syntax_check();
  auto v = read_integer<std::int64_t>(*this, events_[at_]);
  ++at_;
  return v;
}
std::int32_t Reader::i32() {
  syntax_check();
  auto v = read_integer<std::int32_t>(*this, events_[at_]);
  ++at_;
  return v;
}

// Integers are accepted too; beyond 2^53 they are rounded to the nearest double.
double Reader::f64() {
  syntax_check();
  const Event& e = events_[at_];
  double d;
  switch (e.token) {
    case Token::floating:
      d = e.floating;
      break;
    case Token::integer:
      d = static_cast<double>(e.integer);
      break;
    case Token::unsigned_:
      d = static_cast<double>(e.unsigned_);
      break;
    default:
      invalid_type("f64");
  }
  ++at_;
  return d;
}

// Builds the value under the cursor by calling itself for each element and member, pushing the
// path step around each call. On return the cursor stands just after the value.
Value Reader::value() {
  syntax_check();
  switch (peek()) {
    case Token::end:
    case Token::end_array:
    case Token::end_object:
    case Token::key:
      // An end or a key means there is no value to read here; this throws, so control does not run
      // on into the default case.
      invalid_type("any value");
    default:
      break;
  }
  const Event& e = take();
  switch (e.token) {
    case Token::null:
      return nullptr;
    case Token::boolean:
      return e.boolean;
    case Token::integer:
      return e.integer;
    case Token::unsigned_:
      return e.unsigned_;
    case Token::floating:
      return e.floating;
    case Token::string:
      return e.text;
    case Token::begin_array: {
      Value out = Value::array();
      for (std::size_t i = 0;; ++i) {
        syntax_check();
        if (peek() == Token::end_array) break;
        push_index(i);
        out.push_back(value());
        pop();
      }
      take();
      return out;
    }
    case Token::begin_object: {
      // The members gather first and the object is made at its size: an
      // object that grows copies what it holds (its keys are const), values
      // and all. A key given again keeps its place and takes the new value.
      std::vector<std::pair<std::string, Value>> members;
      for (;;) {
        syntax_check();
        if (peek() == Token::end_object) break;
        std::string_view key = events_[at_].text;
        take();
        push_key(key);
        Value item = value();
        // For {"a":1,"b":2,"a":3} the third member finds the first and replaces its value, giving
        // {"a":3,"b":2}. Direct leaves such texts to this code.
        auto same = std::find_if(members.begin(), members.end(),
                                 [&](const auto& m) { return m.first == key; });
        if (same == members.end()) {
          members.emplace_back(std::string(key), std::move(item));
        } else {
          same->second = std::move(item);
        }
        pop();
      }
      take();
      Value out = Value::object();
      auto& map = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
      map.reserve(members.size());
      for (auto& [key, item] : members) map.emplace_back(std::move(key), std::move(item));
      return out;
    }
    default:
      broken("a JSON value event is a value");
  }
}

// Passes over one whole value, which must start at the cursor. For {"a":[1]} the depth goes 1, 2
// at the inner list, back to 1 and then 0, where it stops; a plain value is a single event and
// leaves depth at 0.
void Reader::skip() {
  syntax_check();
  std::size_t depth = 0;
  do {
    const Event& e = take();
    if (e.token == Token::begin_array || e.token == Token::begin_object) ++depth;
    if (e.token == Token::end_array || e.token == Token::end_object) --depth;
    if (depth > 0) syntax_check();
  } while (depth > 0);
}

void Reader::begin_sequence() {
  syntax_check();
  if (peek() != Token::begin_array) invalid_type("a sequence");
  take();
}

bool Reader::more_elements() {
  syntax_check();
  return peek() != Token::end_array;
}

// Takes one event without looking at its kind, so it should be called only once more_elements has
// returned false.
void Reader::end_sequence() {
  take();
}

// Ends an array read as a record with a fixed number of elements; any further element is an error.
// Text input fails just after taking the first surplus event, without reading the rest.
void Reader::end_record_array() {
  syntax_check();
  if (peek() == Token::end_array) {
    take();
    return;
  }
  if (input_ != Input::value) {
    take();
    fail("trailing characters");
  }
  // A parsed array longer than the record: count it all, as the message
  // names the array's length.
  std::size_t start = at_;
  std::size_t length = 0;
  while (peek() != Token::end_array) {
    skip();
    ++length;
  }
  // Elements already read are the ones before `start`: recount them.
  std::size_t depth = 0, before = 0;
  // Walks back to the array's own opening event, found at depth 0. For [1,[2,3],4] with two
  // elements read, the forward count gives 1; going back, the inner list counts once at its
  // opening and the 1 once, so the message says 3. Only tokens are looked at, so strings already
  // moved out do no harm.
  for (std::size_t i = start; i-- > 0;) {
    Token t = events_[i].token;
    if (t == Token::end_array || t == Token::end_object) ++depth;
    if (t == Token::begin_array || t == Token::begin_object) {
      if (depth == 0) break;
      --depth;
      if (depth == 0) ++before;
      continue;
    }
    if (depth == 0 && t != Token::key) ++before;
  }
  take();
  fail("invalid length " + std::to_string(before + length) + ", expected fewer elements in array");
}

void Reader::begin_map() {
  syntax_check();
  if (peek() != Token::begin_object) invalid_type("a map");
  take();
}

void Reader::end_map() {
  // The closing event is taken whatever it is, so all members must have been read before this.
  expect_end_object(), take();
}

void Reader::expect_end_object() {
  syntax_check();
}

std::size_t Reader::find(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  // The size of the list stands for "not found"; callers compare against it.
  return names.size();
}

std::string Reader::expected_fields(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  return "expected " + names_list(names);
}

// Reads one name out of a fixed set and returns its index. Two forms are taken: the bare string
// "a", and a map with that name as its only key and null as its value, {"a":null}.
std::size_t Reader::variant(std::span<const std::string_view> names) {
  syntax_check();
  auto unknown = [&](const std::string& name) {
    fail("unknown variant `" + name + "`, expected " + names_list(names));
  };
  if (peek() == Token::string) {
    std::string name = take().text;
    std::size_t i = find(names, name);
    if (i == names.size()) unknown(name);
    return i;
  }
  if (peek() == Token::begin_object) {
    take();
    if (peek() != Token::key) {
      syntax_check();
      if (input_ == Input::value) {
        // The opening event is taken already; this takes the closing one, so that the whole empty
        // map is consumed before the error is raised.
        take();
        invalid_value("map", "map with a single key");
      }
      failing_next_ = true;
      fail("expected value");
    }
    std::string name = take().text;
    std::size_t i = find(names, name);
    if (i == names.size()) unknown(name);
    push_key(names[i]);
    if (!null()) invalid_type("unit");
    pop();
    syntax_check();
    if (peek() != Token::end_object) {
      if (input_ == Input::value) invalid_value("map", "map with a single key");
      // The surplus key is taken first and failing_next_ left false, so the error is placed at the
      // end of that key.
      take();
      failing_next_ = false;
      fail("expected `}`");
    }
    take();
    return i;
  }
  if (input_ == Input::value) invalid_type("string or map");
  failing_next_ = true;
  fail("expected value");
}

// To be called after the value is read: anything but the closing event is reported as a syntax
// error on the text that follows.
void Reader::finish() {
  syntax_check();
  if (peek() != Token::end) {
    failing_next_ = true;
    syntax_ = true;
    fail("trailing characters");
  }
}

std::optional<Value> parse_direct(std::string_view text) {
  Value out;
  if (!Direct(text).run(out)) return std::nullopt;
  return out;
}

std::optional<Value> parse_direct(std::string_view text, std::string_view unread) {
  Value out;
  if (!Direct(text, unread).run(out)) return std::nullopt;
  return out;
}

// A text that Direct refuses is read again from the start into a fresh value, and the half-built
// one is dropped. So [1,] comes back as the error "trailing comma", while {"a":1,"a":2} succeeds
// on the second route as {"a":2}.
Result<Value, Error> parse(std::string_view text, Input input) {
  Value out;
  if (Direct(text).run(out)) return out;
  return read_text<Value>(text, input, [](Reader& r, Value& out) { out = r.value(); });
}

}  // namespace velmo_core::json
