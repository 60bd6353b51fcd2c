// The lexer works on bytes but keeps, for every token, its start in code
// points and its line and column, since positions are reported in characters.
// The parser is one function per precedence level; operator chains are loops,
// and `&&` / `||` chains are balanced so long conditions stay shallow.

#include "velmo_core/cel/parser.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "velmo_core/text.hpp"

namespace velmo_core::cel {

namespace {

enum class Tok : std::uint8_t {
  end,
  ident,
  quoted_ident,  // `a-b`
  int_lit,
  uint_lit,
  double_lit,
  string_lit,
  bytes_lit,
  kw_true,
  kw_false,
  kw_null,
  kw_in,
  // punctuation
  lparen,
  rparen,
  lbracket,
  rbracket,
  lbrace,
  rbrace,
  dot,
  comma,
  colon,
  question,
  plus,
  minus,
  star,
  slash,
  percent,
  bang,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  and_,
  or_,
  error,
};

struct Token {
  Tok kind = Tok::end;
  std::uint32_t offset = 0;  // code points
  std::uint32_t line = 1, column = 1;
  std::size_t begin = 0, end = 0;  // bytes
  std::string text;                // identifier name, decoded string/bytes
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool negatable_min = false;  // 9223372036854775808, valid only after '-'
};

bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool ident_char(char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool reserved(std::string_view s) {
  static constexpr std::string_view words[] = {
      "as",  "break", "const",   "continue",  "else",   "for", "function", "if",   "import",
      "let", "loop",  "package", "namespace", "return", "var", "void",     "while"};
  for (auto w : words)
    if (w == s) return true;
  return false;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // The next token; an error token carries its message in `text`.
  Token next() {
    skip_space();
    Token t;
    t.begin = pos_;
    t.offset = cp_;
    t.line = line_;
    t.column = column_;
    if (pos_ >= s_.size()) {
      t.kind = Tok::end;
      t.end = pos_;
      return t;
    }
    char c = s_[pos_];
    auto one = [&](Tok k, std::size_t n = 1) {
      advance(n);
      t.kind = k;
    };
    switch (c) {
      case '(':
        one(Tok::lparen);
        break;
      case ')':
        one(Tok::rparen);
        break;
      case '[':
        one(Tok::lbracket);
        break;
      case ']':
        one(Tok::rbracket);
        break;
      case '{':
        one(Tok::lbrace);
        break;
      case '}':
        one(Tok::rbrace);
        break;
      case ',':
        one(Tok::comma);
        break;
      case ':':
        one(Tok::colon);
        break;
      case '?':
        one(Tok::question);
        break;
      case '+':
        one(Tok::plus);
        break;
      case '-':
        one(Tok::minus);
        break;
      case '*':
        one(Tok::star);
        break;
      case '/':
        one(Tok::slash);
        break;
      case '%':
        one(Tok::percent);
        break;
      case '!':
        if (peek(1) == '=')
          one(Tok::ne, 2);
        else
          one(Tok::bang);
        break;
      case '=':
        if (peek(1) == '=')
          one(Tok::eq, 2);
        else
          fail(t, "unexpected `=`: equality is `==`");
        break;
      case '<':
        if (peek(1) == '=')
          one(Tok::le, 2);
        else
          one(Tok::lt);
        break;
      case '>':
        if (peek(1) == '=')
          one(Tok::ge, 2);
        else
          one(Tok::gt);
        break;
      case '&':
        if (peek(1) == '&')
          one(Tok::and_, 2);
        else
          fail(t, "unexpected `&`: logical and is `&&`");
        break;
      case '|':
        if (peek(1) == '|')
          one(Tok::or_, 2);
        else
          fail(t, "unexpected `|`: logical or is `||`");
        break;
      case '.':
        if (digit(peek(1)))
          number(t);
        else
          one(Tok::dot);
        break;
      case '`':
        quoted_ident(t);
        break;
      case '\'':
      case '"':
        string(t, false, false);
        break;
      default:
        if (digit(c)) {
          number(t);
        } else if (ident_start(c)) {
          word(t);
        } else {
          std::size_t i = pos_;
          char32_t cp = text::next_code_point(s_, i);
          std::string shown;
          text::append_utf8(shown, cp);
          fail(t, fmt::format("unexpected character `{}`", shown));
        }
    }
    t.end = pos_;
    return t;
  }

 private:
  char peek(std::size_t n) const { return pos_ + n < s_.size() ? s_[pos_ + n] : '\0'; }

  // Moves over n bytes, keeping code points, lines and columns.
  void advance(std::size_t n) {
    for (std::size_t k = 0; k < n && pos_ < s_.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if ((c & 0xC0) == 0x80) continue;
      ++cp_;
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }

  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        advance(1);
      } else if (c == '/' && peek(1) == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') advance(1);
      } else {
        break;
      }
    }
  }

  void fail(Token& t, std::string message) {
    t.kind = Tok::error;
    t.text = std::move(message);
    if (pos_ < s_.size() && t.end == 0) advance(1);
  }

  void word(Token& t) {
    std::size_t start = pos_;
    while (pos_ < s_.size() && ident_char(s_[pos_])) advance(1);
    std::string_view w = s_.substr(start, pos_ - start);
    // String prefixes: r, b and their combinations, right before a quote.
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"') && w.size() <= 2) {
      bool raw = false, bytes = false, prefix = true;
      for (char c : w) {
        if ((c == 'r' || c == 'R') && !raw)
          raw = true;
        else if ((c == 'b' || c == 'B') && !bytes)
          bytes = true;
        else
          prefix = false;
      }
      if (prefix) {
        string(t, raw, bytes);
        return;
      }
    }
    if (w == "true")
      t.kind = Tok::kw_true;
    else if (w == "false")
      t.kind = Tok::kw_false;
    else if (w == "null")
      t.kind = Tok::kw_null;
    else if (w == "in")
      t.kind = Tok::kw_in;
    else {
      t.kind = Tok::ident;
      t.text = std::string(w);
    }
  }

  void quoted_ident(Token& t) {
    advance(1);
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '`') {
      char c = s_[pos_];
      if (!(ident_char(c) || c == '.' || c == '-' || c == '/' || c == ' ')) {
        fail(t, "a quoted name holds letters, digits and `_`, `.`, `-`, `/` or spaces");
        return;
      }
      advance(1);
    }
    if (pos_ >= s_.size() || pos_ == start) {
      fail(t, pos_ >= s_.size() ? "a quoted name is not closed with a backquote"
                                : "a quoted name is empty");
      return;
    }
    t.text = std::string(s_.substr(start, pos_ - start));
    advance(1);
    t.kind = Tok::quoted_ident;
  }

  void number(Token& t) {
    std::size_t start = pos_;
    if (s_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      advance(2);
      std::size_t digits = pos_;
      while (pos_ < s_.size() && hex_value(s_[pos_]) >= 0) advance(1);
      if (pos_ == digits) return fail(t, "a hexadecimal number needs digits after `0x`");
      std::string_view hex = s_.substr(digits, pos_ - digits);
      std::uint64_t v = 0;
      auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
      bool unsigned_ = pos_ < s_.size() && (s_[pos_] == 'u' || s_[pos_] == 'U');
      if (unsigned_) advance(1);
      if (r.ec != std::errc()) return fail(t, "the number is too large");
      return integer(t, v, unsigned_);
    }
    bool is_double = false;
    while (pos_ < s_.size() && digit(s_[pos_])) advance(1);
    if (pos_ < s_.size() && s_[pos_] == '.' && digit(peek(1))) {
      is_double = true;
      advance(1);
      while (pos_ < s_.size() && digit(s_[pos_])) advance(1);
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t k = 1;
      if (peek(1) == '+' || peek(1) == '-') k = 2;
      if (digit(peek(k))) {
        is_double = true;
        advance(k);
        while (pos_ < s_.size() && digit(s_[pos_])) advance(1);
      }
    }
    std::string_view lit = s_.substr(start, pos_ - start);
    if (is_double) {
      double d = 0;
      auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        // from_chars refuses what strtod would round to infinity or zero.
        d = std::strtod(std::string(lit).c_str(), nullptr);
      } else if (r.ec != std::errc()) {
        return fail(t, "not a number");
      }
      t.kind = Tok::double_lit;
      t.d = d;
      return;
    }
    std::uint64_t v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v, 10);
    bool unsigned_ = pos_ < s_.size() && (s_[pos_] == 'u' || s_[pos_] == 'U');
    if (unsigned_) advance(1);
    if (r.ec != std::errc()) return fail(t, "the number is too large");
    integer(t, v, unsigned_);
  }

  void integer(Token& t, std::uint64_t v, bool unsigned_) {
    if (pos_ < s_.size() && ident_char(s_[pos_])) return fail(t, "a number runs into a name");
    if (unsigned_) {
      t.kind = Tok::uint_lit;
      t.u = v;
    } else if (v <= 9223372036854775807ULL) {
      t.kind = Tok::int_lit;
      t.i = static_cast<std::int64_t>(v);
    } else if (v == 9223372036854775808ULL) {
      t.kind = Tok::int_lit;
      t.negatable_min = true;
    } else {
      fail(t, "the number is too large for an int");
    }
  }

  // A string or bytes literal; the lexer stands on the opening quote.
  void string(Token& t, bool raw, bool bytes) {
    char q = s_[pos_];
    bool triple = peek(1) == q && peek(2) == q;
    advance(triple ? 3 : 1);
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return fail(t, "the text is not closed");
      char c = s_[pos_];
      if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
        advance(triple ? 3 : 1);
        break;
      }
      if (!triple && (c == '\n' || c == '\r'))
        return fail(t, "a quoted text ends at the line break: close it, or use triple quotes");
      if (c == '\\' && !raw) {
        if (!escape(t, out, bytes, q)) return;
        continue;
      }
      if (c == '\r' && peek(1) == '\n') {
        // Line ends in a text are kept as written.
        out += "\r\n";
        advance(2);
        continue;
      }
      out.push_back(c);
      advance(1);
    }
    t.kind = bytes ? Tok::bytes_lit : Tok::string_lit;
    t.text = std::move(out);
  }

  bool escape(Token& t, std::string& out, bool bytes, char) {
    char e = peek(1);
    auto put_cp = [&](std::uint32_t cp) {
      if (bytes) {
        out.push_back(static_cast<char>(cp));
      } else {
        text::append_utf8(out, cp);
      }
    };
    switch (e) {
      case '\\':
        out += '\\';
        advance(2);
        return true;
      case '?':
        out += '?';
        advance(2);
        return true;
      case '"':
        out += '"';
        advance(2);
        return true;
      case '\'':
        out += '\'';
        advance(2);
        return true;
      case '`':
        out += '`';
        advance(2);
        return true;
      case 'a':
        out += '\a';
        advance(2);
        return true;
      case 'b':
        out += '\b';
        advance(2);
        return true;
      case 'f':
        out += '\f';
        advance(2);
        return true;
      case 'n':
        out += '\n';
        advance(2);
        return true;
      case 'r':
        out += '\r';
        advance(2);
        return true;
      case 't':
        out += '\t';
        advance(2);
        return true;
      case 'v':
        out += '\v';
        advance(2);
        return true;
      case 'x':
      case 'X': {
        int h1 = hex_value(peek(2)), h2 = hex_value(peek(3));
        if (h1 < 0 || h2 < 0) {
          fail(t, "`\\x` takes two hexadecimal digits");
          return false;
        }
        put_cp(static_cast<std::uint32_t>(h1 * 16 + h2));
        advance(4);
        return true;
      }
      case 'u':
      case 'U': {
        if (bytes) {
          fail(t, "`\\u` is not allowed in bytes: use `\\x`");
          return false;
        }
        int n = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int k = 0; k < n; ++k) {
          int h = hex_value(peek(2 + static_cast<std::size_t>(k)));
          if (h < 0) {
            fail(t, fmt::format("`\\{}` takes {} hexadecimal digits", e, n));
            return false;
          }
          cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          fail(t, "the escape names no Unicode character");
          return false;
        }
        text::append_utf8(out, cp);
        advance(2 + static_cast<std::size_t>(n));
        return true;
      }
      default:
        if (e >= '0' && e <= '3') {
          char o2 = peek(2), o3 = peek(3);
          if (o2 < '0' || o2 > '7' || o3 < '0' || o3 > '7') {
            fail(t, "an octal escape takes three digits");
            return false;
          }
          put_cp(static_cast<std::uint32_t>((e - '0') * 64 + (o2 - '0') * 8 + (o3 - '0')));
          advance(4);
          return true;
        }
        fail(t, "unknown escape sequence");
        return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint32_t cp_ = 0, line_ = 1, column_ = 1;
};

struct Failure {};

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : lex_(text), options_(options) {
    tok_ = lex_.next();
  }

  Node parse_all() {
    Node n = expr();
    if (tok_.kind != Tok::end) error_at(tok_, fmt::format("unexpected {}", describe(tok_)));
    return n;
  }

  ParseError error;

 private:
  [[noreturn]] void error_at(const Token& t, std::string message) {
    error.message = std::move(message);
    error.line = t.line;
    error.column = t.column;
    error.offset = t.offset;
    throw Failure{};
  }

  std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::end:
        return "end of the expression";
      case Tok::ident:
        return fmt::format("`{}`", t.text);
      case Tok::error:
        return t.text;
      default:
        return "`" + std::string(source_text(t)) + "`";
    }
  }
  std::string_view source_text(const Token& t) const { return text_of(t); }
  std::string_view text_of(const Token& t) const;

  void advance() {
    tok_ = lex_.next();
    if (tok_.kind == Tok::error) error_at(tok_, tok_.text);
  }
  void expect(Tok k, const char* what) {
    if (tok_.kind != k) error_at(tok_, fmt::format("expected {}, found {}", what, describe(tok_)));
    advance();
  }

  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser, const Token& at) : p(parser) {
      if (++p.depth_ > p.options_.max_depth)
        p.error_at(at,
                   fmt::format("the expression nests deeper than {} levels", p.options_.max_depth));
    }
    ~Depth() { --p.depth_; }
  };

  Node node(NodeKind kind, std::uint32_t offset) {
    Node n;
    n.kind = kind;
    n.id = ++ids_;
    n.offset = offset;
    return n;
  }
  Node call(std::string fn, std::uint32_t offset, std::vector<Node> args) {
    Node n = node(NodeKind::call, offset);
    n.name = std::move(fn);
    n.kids = std::move(args);
    return finish(std::move(n));
  }
  // Sets the node's height from its children's and keeps it under the cap,
  // which bounds the recursion of everything that walks the tree.
  Node finish(Node n) {
    std::uint32_t h = 0;
    for (const auto& k : n.kids) h = std::max(h, k.height);
    n.height = h + 1;
    if (n.height > options_.max_depth)
      error_at(tok_, fmt::format("the expression nests deeper than {} levels", options_.max_depth));
    return n;
  }
  Node literal(Value v, std::uint32_t offset) {
    Node n = node(NodeKind::literal, offset);
    n.value = std::move(v);
    return n;
  }
  Node ident(std::string name, std::uint32_t offset) {
    Node n = node(NodeKind::ident, offset);
    n.name = std::move(name);
    return n;
  }

  Node expr() {
    Depth d(*this, tok_);
    Node c = or_chain();
    if (tok_.kind != Tok::question) return c;
    advance();
    Node a = or_chain();
    expect(Tok::colon, "`:`");
    Node b = expr();
    std::uint32_t at = c.offset;
    std::vector<Node> args;
    args.push_back(std::move(c));
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return call("_?_:_", at, std::move(args));
  }

  // Balanced tree of a chain of one logical operator.
  Node balance(const char* fn, std::vector<Node>& terms, std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return std::move(terms[lo]);
    std::size_t mid = lo + (hi - lo) / 2;
    Node l = balance(fn, terms, lo, mid);
    Node r = balance(fn, terms, mid, hi);
    std::uint32_t at = l.offset;
    std::vector<Node> args;
    args.push_back(std::move(l));
    args.push_back(std::move(r));
    return call(fn, at, std::move(args));
  }

  Node or_chain() {
    std::vector<Node> terms;
    terms.push_back(and_chain());
    while (tok_.kind == Tok::or_) {
      advance();
      terms.push_back(and_chain());
    }
    return balance("_||_", terms, 0, terms.size());
  }

  Node and_chain() {
    std::vector<Node> terms;
    terms.push_back(relation());
    while (tok_.kind == Tok::and_) {
      advance();
      terms.push_back(relation());
    }
    return balance("_&&_", terms, 0, terms.size());
  }

  Node binary(const char* fn, Node l, Node r) {
    std::uint32_t at = l.offset;
    std::vector<Node> args;
    args.push_back(std::move(l));
    args.push_back(std::move(r));
    return call(fn, at, std::move(args));
  }

  Node relation() {
    Node l = addition();
    for (;;) {
      const char* fn = nullptr;
      switch (tok_.kind) {
        case Tok::eq:
          fn = "_==_";
          break;
        case Tok::ne:
          fn = "_!=_";
          break;
        case Tok::lt:
          fn = "_<_";
          break;
        case Tok::le:
          fn = "_<=_";
          break;
        case Tok::gt:
          fn = "_>_";
          break;
        case Tok::ge:
          fn = "_>=_";
          break;
        case Tok::kw_in:
          fn = "@in";
          break;
        default:
          return l;
      }
      advance();
      l = binary(fn, std::move(l), addition());
    }
  }

  Node addition() {
    Node l = multiplication();
    for (;;) {
      const char* fn = nullptr;
      if (tok_.kind == Tok::plus)
        fn = "_+_";
      else if (tok_.kind == Tok::minus)
        fn = "_-_";
      else
        return l;
      advance();
      l = binary(fn, std::move(l), multiplication());
    }
  }

  Node multiplication() {
    Node l = unary();
    for (;;) {
      const char* fn = nullptr;
      if (tok_.kind == Tok::star)
        fn = "_*_";
      else if (tok_.kind == Tok::slash)
        fn = "_/_";
      else if (tok_.kind == Tok::percent)
        fn = "_%_";
      else
        return l;
      advance();
      l = binary(fn, std::move(l), unary());
    }
  }

  Node unary() {
    if (tok_.kind == Tok::bang) {
      Token start = tok_;
      std::size_t n = 0;
      while (tok_.kind == Tok::bang) ++n, advance();
      Node m = member();
      if (n % 2 == 0) return m;
      std::vector<Node> args;
      args.push_back(std::move(m));
      return call("!_", start.offset, std::move(args));
    }
    if (tok_.kind == Tok::minus) {
      Token start = tok_;
      std::size_t n = 0;
      while (tok_.kind == Tok::minus) ++n, advance();
      Node m;
      if (tok_.kind == Tok::int_lit || tok_.kind == Tok::double_lit) {
        // The last minus belongs to the number: -9223372036854775808 is an int.
        // An odd count negates the number itself: -9223372036854775808 is an int.
        Token lit = tok_;
        bool negate = n % 2 == 1;
        if (lit.negatable_min && !negate) error_at(lit, "the number is too large for an int");
        Value v = lit.kind == Tok::double_lit ? Value::double_(negate ? -lit.d : lit.d)
                  : lit.negatable_min         ? Value::int_(INT64_MIN)
                                              : Value::int_(negate ? -lit.i : lit.i);
        advance();
        return member_suffix(literal(std::move(v), start.offset));
      } else {
        m = member();
      }
      if (n % 2 == 0) return m;
      std::vector<Node> args;
      args.push_back(std::move(m));
      return call("-_", start.offset, std::move(args));
    }
    return member();
  }

  Node member() { return member_suffix(primary()); }

  Node member_suffix(Node n) {
    for (;;) {
      if (tok_.kind == Tok::dot) {
        Token dot = tok_;
        advance();
        if (tok_.kind != Tok::ident && tok_.kind != Tok::quoted_ident)
          error_at(tok_, fmt::format("expected a field name after `.`, found {}", describe(tok_)));
        Token name = tok_;
        advance();
        if (tok_.kind == Tok::lparen && name.kind == Tok::ident) {
          Token open = tok_;
          advance();
          std::vector<Node> args = arguments(open);
          n = method(std::move(n), name, std::move(args));
        } else {
          std::uint32_t at = n.offset;
          Node s = node(NodeKind::select, at);
          s.name = name.text;
          s.kids.push_back(std::move(n));
          n = finish(std::move(s));
        }
      } else if (tok_.kind == Tok::lbracket) {
        Token open = tok_;
        advance();
        Node index = expr();
        expect(Tok::rbracket, "`]`");
        n = binary("_[_]", std::move(n), std::move(index));
      } else {
        return n;
      }
    }
  }

  std::vector<Node> arguments(const Token& open) {
    Depth d(*this, open);
    std::vector<Node> args;
    if (tok_.kind == Tok::rparen) {
      advance();
      return args;
    }
    for (;;) {
      args.push_back(expr());
      if (tok_.kind == Tok::comma) {
        advance();
        continue;
      }
      expect(Tok::rparen, "`,` or `)`");
      return args;
    }
  }

  Node primary() {
    Token t = tok_;
    switch (t.kind) {
      case Tok::int_lit:
        if (t.negatable_min) error_at(t, "the number is too large for an int");
        advance();
        return literal(Value::int_(t.i), t.offset);
      case Tok::uint_lit:
        advance();
        return literal(Value::uint(t.u), t.offset);
      case Tok::double_lit:
        advance();
        return literal(Value::double_(t.d), t.offset);
      case Tok::string_lit:
        advance();
        return literal(Value::string(t.text), t.offset);
      case Tok::bytes_lit:
        advance();
        return literal(Value::bytes(t.text), t.offset);
      case Tok::kw_true:
        advance();
        return literal(Value::boolean(true), t.offset);
      case Tok::kw_false:
        advance();
        return literal(Value::boolean(false), t.offset);
      case Tok::kw_null:
        advance();
        return literal(Value::null(), t.offset);
      case Tok::lparen: {
        Depth d(*this, t);
        advance();
        Node n = expr();
        expect(Tok::rparen, "`)`");
        return n;
      }
      case Tok::lbracket: {
        Depth d(*this, t);
        advance();
        Node n = node(NodeKind::list, t.offset);
        while (tok_.kind != Tok::rbracket) {
          n.kids.push_back(expr());
          if (tok_.kind == Tok::comma) {
            advance();
            continue;
          }
          if (tok_.kind != Tok::rbracket)
            error_at(tok_, fmt::format("expected `,` or `]`, found {}", describe(tok_)));
        }
        advance();
        return finish(std::move(n));
      }
      case Tok::lbrace: {
        Depth d(*this, t);
        advance();
        Node n = node(NodeKind::map, t.offset);
        while (tok_.kind != Tok::rbrace) {
          n.kids.push_back(expr());
          expect(Tok::colon, "`:`");
          n.kids.push_back(expr());
          if (tok_.kind == Tok::comma) {
            advance();
            continue;
          }
          if (tok_.kind != Tok::rbrace)
            error_at(tok_, fmt::format("expected `,` or `}}`, found {}", describe(tok_)));
        }
        advance();
        return finish(std::move(n));
      }
      case Tok::dot:
      case Tok::ident: {
        bool leading_dot = t.kind == Tok::dot;
        if (leading_dot) {
          advance();
          if (tok_.kind != Tok::ident)
            error_at(tok_, fmt::format("expected a name after `.`, found {}", describe(tok_)));
        }
        Token name = tok_;
        if (reserved(name.text)) error_at(name, fmt::format("`{}` is a reserved word", name.text));
        advance();
        std::string full = (leading_dot ? "." : "") + name.text;
        if (tok_.kind == Tok::lparen) {
          Token open = tok_;
          advance();
          std::vector<Node> args = arguments(open);
          return global(full, t.offset, std::move(args), name);
        }
        if (tok_.kind == Tok::lbrace) return structure(full, t.offset);
        // A qualified message name: a.b.C{...}.
        if (tok_.kind == Tok::dot) {
          std::string qualified = full;
          Lexer save = lex_;
          Token save_tok = tok_;
          bool is_struct = false;
          while (tok_.kind == Tok::dot) {
            advance();
            if (tok_.kind != Tok::ident) break;
            qualified += "." + tok_.text;
            advance();
            if (tok_.kind == Tok::lbrace) {
              is_struct = true;
              break;
            }
          }
          if (is_struct) return structure(qualified, t.offset);
          lex_ = save;
          tok_ = save_tok;
        }
        return ident(full, t.offset);
      }
      case Tok::end:
        error_at(t, "the expression ends too early");
      case Tok::error:
        error_at(t, t.text);
      default:
        error_at(t, fmt::format("unexpected {}", describe(t)));
    }
  }

  Node structure(std::string type, std::uint32_t offset) {
    Token open = tok_;
    Depth d(*this, open);
    advance();
    Node n = node(NodeKind::structure, offset);
    n.name = std::move(type);
    while (tok_.kind != Tok::rbrace) {
      if (tok_.kind != Tok::ident)
        error_at(tok_, fmt::format("expected a field name, found {}", describe(tok_)));
      n.fields.push_back(tok_.text);
      advance();
      expect(Tok::colon, "`:`");
      n.kids.push_back(expr());
      if (tok_.kind == Tok::comma) {
        advance();
        continue;
      }
      if (tok_.kind != Tok::rbrace)
        error_at(tok_, fmt::format("expected `,` or `}}`, found {}", describe(tok_)));
    }
    advance();
    return finish(std::move(n));
  }

  Node global(std::string fn, std::uint32_t offset, std::vector<Node> args, const Token& at) {
    if (fn == "has") {
      if (args.size() != 1 || args[0].kind != NodeKind::select || args[0].test_only)
        error_at(at, "has() takes one field selection, such as `has(a.b)`");
      Node s = std::move(args[0]);
      s.test_only = true;
      return s;
    }
    return call(std::move(fn), offset, std::move(args));
  }

  Node method(Node target, const Token& name, std::vector<Node> args) {
    const std::string& fn = name.text;
    std::uint32_t at = target.offset;
    if (fn == "all" || fn == "exists" || fn == "exists_one" || fn == "map" || fn == "filter") {
      bool macro = (args.size() == 2) || (fn == "map" && args.size() == 3);
      if (macro) return comprehension(std::move(target), name, std::move(args));
    }
    Node n = call(fn, at, {});
    n.has_target = true;
    n.kids.reserve(args.size() + 1);
    n.kids.push_back(std::move(target));
    for (auto& a : args) n.kids.push_back(std::move(a));
    return finish(std::move(n));
  }

  Node comprehension(Node range, const Token& name, std::vector<Node> args) {
    if (args[0].kind != NodeKind::ident || args[0].name.starts_with("."))
      error_at(name, fmt::format("{}() takes a simple variable name first", name.text));
    std::string var = args[0].name;
    if (var == accumulator) error_at(name, "the variable name is taken");
    std::uint32_t at = range.offset;
    std::string fn = name.text;
    auto acc = [&] { return ident(std::string(accumulator), at); };
    auto lit = [&](Value v) { return literal(std::move(v), at); };
    auto two = [&](const char* f, Node a, Node b) {
      std::vector<Node> v;
      v.push_back(std::move(a));
      v.push_back(std::move(b));
      return call(f, at, std::move(v));
    };
    auto one = [&](const char* f, Node a) {
      std::vector<Node> v;
      v.push_back(std::move(a));
      return call(f, at, std::move(v));
    };
    auto cond3 = [&](Node c, Node a, Node b) {
      std::vector<Node> v;
      v.push_back(std::move(c));
      v.push_back(std::move(a));
      v.push_back(std::move(b));
      return call("_?_:_", at, std::move(v));
    };
    auto list_of = [&](Node e) {
      Node l = node(NodeKind::list, at);
      l.kids.push_back(std::move(e));
      return l;
    };
    Node c = node(NodeKind::comprehension, at);
    c.iter_var = var;
    c.accu_var = std::string(accumulator);
    Node init, cond, step, result;
    if (fn == "all") {
      c.macro = Macro::all;
      init = lit(Value::boolean(true));
      cond = one("@not_strictly_false", acc());
      step = two("_&&_", acc(), std::move(args[1]));
      result = acc();
    } else if (fn == "exists") {
      c.macro = Macro::exists;
      init = lit(Value::boolean(false));
      cond = one("@not_strictly_false", one("!_", acc()));
      step = two("_||_", acc(), std::move(args[1]));
      result = acc();
    } else if (fn == "exists_one") {
      c.macro = Macro::exists_one;
      init = lit(Value::int_(0));
      cond = lit(Value::boolean(true));
      step = cond3(std::move(args[1]), two("_+_", acc(), lit(Value::int_(1))), acc());
      result = two("_==_", acc(), lit(Value::int_(1)));
    } else if (fn == "map" && args.size() == 2) {
      c.macro = Macro::map;
      init = node(NodeKind::list, at);
      cond = lit(Value::boolean(true));
      step = two("_+_", acc(), list_of(std::move(args[1])));
      result = acc();
    } else if (fn == "map") {
      c.macro = Macro::map_filter;
      init = node(NodeKind::list, at);
      cond = lit(Value::boolean(true));
      step = cond3(std::move(args[1]), two("_+_", acc(), list_of(std::move(args[2]))), acc());
      result = acc();
    } else {
      c.macro = Macro::filter;
      init = node(NodeKind::list, at);
      cond = lit(Value::boolean(true));
      step = cond3(std::move(args[1]), two("_+_", acc(), list_of(ident(var, at))), acc());
      result = acc();
    }
    c.kids.push_back(std::move(range));
    c.kids.push_back(std::move(init));
    c.kids.push_back(std::move(cond));
    c.kids.push_back(std::move(step));
    c.kids.push_back(std::move(result));
    return finish(std::move(c));
  }

  Lexer lex_;
  const ParseOptions& options_;
  Token tok_;
  std::uint32_t depth_ = 0;
  std::int64_t ids_ = 0;
  std::string_view source_;

 public:
  void set_source(std::string_view s) { source_ = s; }
};

std::string_view Parser::text_of(const Token& t) const {
  if (t.end > source_.size() || t.begin > t.end) return {};
  return source_.substr(t.begin, t.end - t.begin);
}

}  // namespace

Result<std::shared_ptr<const Ast>, std::vector<ParseError>> parse(std::string_view text,
                                                                  const ParseOptions& options) {
  std::size_t points = 0;
  for (unsigned char c : text) points += (c & 0xC0) != 0x80;
  if (points > options.max_code_points) {
    return err(std::vector<ParseError>{
        {fmt::format("the expression is longer than {} characters", options.max_code_points), 1, 1,
         0}});
  }
  if (!text::valid_utf8(text))
    return err(std::vector<ParseError>{{"the expression is not valid UTF-8", 1, 1, 0}});
  Parser p(text, options);
  p.set_source(text);
  try {
    Node root = p.parse_all();
    return std::make_shared<const Ast>(std::string(text), std::move(root));
  } catch (const Failure&) {
    return err(std::vector<ParseError>{p.error});
  }
}

std::string describe(const std::vector<ParseError>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{}:{}: {}", e.line, e.column, e.message);
  }
  return out;
}

}  // namespace velmo_core::cel
