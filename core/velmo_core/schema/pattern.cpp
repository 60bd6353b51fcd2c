#include "velmo_core/schema/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velmo_core::schema {
namespace {

// Backtracking steps and nesting a single match may take: far above what an
// honest pattern on a definition's texts needs.
constexpr std::uint32_t match_limit = 1'000'000;
constexpr std::uint32_t depth_limit = 10'000;
constexpr std::size_t heap_limit_kib = 16 * 1024;

struct Limits {
  pcre2_match_context* context;
  Limits() {
    context = pcre2_match_context_create(nullptr);
    expect(context != nullptr, "PCRE2 allocates a match context");
    pcre2_set_match_limit(context, match_limit);
    pcre2_set_depth_limit(context, depth_limit);
    pcre2_set_heap_limit(context, heap_limit_kib);
  }
};

// A match context is only read while matching, so every thread shares one.
pcre2_match_context* limits() {
  static Limits l;
  return l.context;
}

struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

// ECMA-262 names general categories by their long names as well
// (`\p{Letter}`), and scripts as `Script=Greek`; PCRE2 knows the short ones.
constexpr std::pair<std::string_view, std::string_view> categories[] = {
    {"Letter", "L"},
    {"Cased_Letter", "L&"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Surrogate", "Cs"},
    {"Private_Use", "Co"},
    {"Unassigned", "Cn"},
};

std::string property_name(std::string_view name) {
  for (std::string_view prefix :
       {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  for (const auto& [long_name, short_name] : categories) {
    if (name == long_name) return std::string(short_name);
  }
  return std::string(name);
}

// The ECMA-262 source in PCRE2's words: `\d`, `\w` and `\s` keep their
// meaning (ASCII digits and word characters; white space as ECMA has it),
// `$` only matches at the very end, `\uXXXX` and `\u{X}` are code points.
std::string translate(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 's' || n == 'S') {
        // ECMA white space and line terminators, which are Unicode ones.
        // (written with \\u, as PCRE2 reads escapes in ECMA's manner here)
        const char* set =
            "\\t\\n\\v\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029"
            "\\u202f\\u205f\\u3000\\ufeff";
        if (in_class && n == 's') {
          out += set;
        } else if (!in_class) {
          out += n == 's' ? "[" : "[^";
          out += set;
          out += "]";
        } else {
          out += "\\S";  // a negated set inside a class: PCRE2's own is close enough
        }
        ++i;
        continue;
      }
      if ((n == 'p' || n == 'P') && i + 2 < s.size() && s[i + 2] == '{') {
        const std::size_t close = s.find('}', i + 3);
        if (close != std::string_view::npos) {
          out += c;
          out += n;
          out += '{';
          out += property_name(s.substr(i + 3, close - i - 3));
          out += '}';
          i = close;
          continue;
        }
      }
      out += c;
      out += n;
      ++i;
      continue;
    }
    if (c == '[' && !in_class)
      in_class = true;
    else if (c == ']' && in_class)
      in_class = false;
    out += c;
  }
  return out;
}

}  // namespace

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Result<Pattern, std::string> Pattern::compile(std::string_view source) {
  const std::string translated = translate(source);
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  expect(context != nullptr, "PCRE2 allocates a compile context");
  pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                    PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return err("the pattern " + std::string("\"") + std::string(source) +
               "\" is not a valid regular expression: " +
               std::string(reinterpret_cast<const char*>(buffer)));
  }
  // JIT where the platform has it; matching falls back to the interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  Pattern p;
  auto c = std::make_shared<Code>();
  c->code = code;
  p.code_ = std::move(c);
  p.source_ = std::string(source);
  return p;
}

Pattern::Match Pattern::search(std::string_view subject) const {
  thread_local MatchData md;
  expect(md.data != nullptr, "PCRE2 allocates match data");
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       0, md.data, limits());
  if (rc >= 0) return Match::yes;
  if (rc == PCRE2_ERROR_NOMATCH) return Match::no;
  return Match::limit;
}

}  // namespace velmo_core::schema
