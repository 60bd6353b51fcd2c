// Redaction and masking walk the value with a stack of their own rather than
// by recursion: details come from scripts and outside answers, and a deeply
// nested value must not be able to exhaust the caller's stack. Each node is
// changed in place, which is safe for the others: replacing a member's value
// moves no other member. The text forms walk the same way.
//
// The text written here must be byte for byte what nlohmann's dump (compact,
// UTF-8 kept, bad UTF-8 replaced) gives, since that is the stored format: the
// plain cases are written here, and every case that is rare and fiddly (a
// string with bad UTF-8, binary, a discarded value) is handed to that dump.

#include "velmo_core/logs/redact.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "velmo_core/text.hpp"

namespace velmo_core::logs {

namespace {

// The key without "-" and "_", lower-cased with the full Unicode mapping.
std::string folded(std::string_view key) {
  std::string kept;
  kept.reserve(key.size());
  for (char c : key) {
    if (c != '-' && c != '_') kept.push_back(c);
  }
  return text::lower(kept);
}

// Whether a folded key holds one of the words. "proxyauthorization" holds
// "authorization" and "setcookie" holds "cookie", so seven looks decide all
// nine.
bool holds_secret_word(std::string_view f) {
  if (f.size() < 5) return false;  // the shortest word, "token"
  auto at = [&f](std::size_t i, std::string_view word) { return f.substr(i, word.size()) == word; };
  for (std::size_t i = 0; i + 5 <= f.size(); ++i) {
    switch (f[i]) {
      case 'a':
        if (at(i, "authorization") || at(i, "apikey")) return true;
        break;
      case 'c':
        if (at(i, "cookie")) return true;
        break;
      case 'p':
        if (at(i, "password") || at(i, "privatekey")) return true;
        break;
      case 's':
        if (at(i, "secret")) return true;
        break;
      case 't':
        if (at(i, "token")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Walks every node of `root`; `visit(node, stack)` handles one node and
// pushes the children it wants walked.
template <class Visit>
void walk(json::Value& root, Visit&& visit) {
  std::vector<json::Value*> stack{&root};
  while (!stack.empty()) {
    json::Value* node = stack.back();
    stack.pop_back();
    visit(*node, stack);
  }
}

// ---- Text ----

// The length of the well-formed UTF-8 sequence at `i` (whose first byte is
// not ASCII), or 0 for a bad one: the forms of the Unicode standard, which
// are also what the stored format's dump accepts.
std::size_t sequence(std::string_view s, std::size_t i) {
  const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
  };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(byte(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return in(byte(i + 1), lo, hi) && in(byte(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(byte(i + 1), lo, hi) && in(byte(i + 2), 0x80, 0xBF) && in(byte(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// The text being written: a buffer of its own, written byte by byte without
// a call per byte, over either kind of string.
class Text {
 public:
  // Writes after what `s` holds; `done` leaves `s` with exactly the text.
  template <class S>
  explicit Text(S& s)
      : s_(&s),
        resize_([](void* at, std::size_t n) -> char* {
          S& str = *static_cast<S*>(at);
          str.resize(n);
          return str.data();
        }),
        n_(s.size()) {
    size_ = n_ + 256;
    p_ = resize_(s_, size_);
  }
  void put(char c) {
    if (n_ == size_) grow(1);
    p_[n_++] = c;
  }
  void put(std::string_view v) {
    if (v.empty()) return;
    if (v.size() > size_ - n_) grow(v.size());
    std::memcpy(p_ + n_, v.data(), v.size());
    n_ += v.size();
  }
  std::size_t size() const { return n_; }
  // Drops what was written after the first `n` bytes.
  void cut(std::size_t n) { n_ = n; }
  void done() { resize_(s_, n_); }

 private:
  void grow(std::size_t more) {
    size_ = std::max(size_ * 2, n_ + more);
    p_ = resize_(s_, size_);
  }
  void* s_;
  char* (*resize_)(void*, std::size_t);
  char* p_;
  std::size_t n_;
  std::size_t size_;
};

// How each byte stands in a JSON string: 0 as itself, 1 escaped, 2 the
// start of a multi-byte sequence (or a bad byte).
constexpr std::array<unsigned char, 256> byte_kinds = [] {
  std::array<unsigned char, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = 1;
  kinds['"'] = 1;
  kinds['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = 2;
  return kinds;
}();

// A JSON string of well-formed UTF-8, escaped as the stored format escapes
// it; false (and nothing written) for bad UTF-8.
bool escaped(Text& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Most strings are plain: they are checked first and copied at once.
  while (i < n && byte_kinds[p[i]] == 0) ++i;
  if (i == n) {
    out.put('"');
    out.put(s);
    out.put('"');
    return true;
  }
  const std::size_t start = out.size();
  out.put('"');
  std::size_t run = 0;  // the first byte not yet copied
  while (i < n) {
    const unsigned char c = p[i];
    const unsigned char kind = byte_kinds[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      const std::size_t length = sequence(s, i);
      if (length == 0) {
        out.cut(start);
        return false;
      }
      i += length;
      continue;
    }
    out.put(s.substr(run, i - run));
    switch (c) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\f':
        out.put("\\f");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\r':
        out.put("\\r");
        break;
      case '\t':
        out.put("\\t");
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        const char code[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.put(std::string_view(code, sizeof code));
      }
    }
    run = ++i;
  }
  out.put(s.substr(run));
  out.put('"');
  return true;
}

// Any value through nlohmann's own dump, bad UTF-8 replaced.
void dumped(Text& out, const json::Value& v) {
  out.put(v.dump(-1, ' ', false, json::Value::error_handler_t::replace));
}

void string_text(Text& out, std::string_view s) {
  if (!escaped(out, s)) dumped(out, json::Value(std::string(s)));
}

// A scalar (or an empty container, or anything rare); false when its text
// doesn't give it back.
bool scalar_text(Text& out, const json::Value& v, bool redacting) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out.put("null");
      return true;
    case json::Value::value_t::boolean:
      out.put(v.get<bool>() ? "true" : "false");
      return true;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: {
      std::array<char, 24> digits;
      auto end = v.is_number_unsigned()
                     ? std::to_chars(digits.begin(), digits.end(), v.get<std::uint64_t>()).ptr
                     : std::to_chars(digits.begin(), digits.end(), v.get<std::int64_t>()).ptr;
      out.put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
      return true;
    }
    case json::Value::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out.put("null");
        return false;
      }
      std::array<char, 64> digits;
      char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), d);
      out.put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
      return true;
    }
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (redacting && s.size() > string_limit) {
        string_text(out, truncate(s, string_limit));
      } else {
        string_text(out, s);
      }
      return true;
    }
    case json::Value::value_t::object:
      out.put("{}");
      return true;
    case json::Value::value_t::array:
      out.put("[]");
      return true;
    default:  // binary, discarded
      dumped(out, v);
      return false;
  }
}

// One open container of the walk and the index of its next member.
struct Frame {
  const json::Value* node;
  std::size_t next;
};

// A stack whose first few items stay in place, so that walking the usual
// shallow details costs no allocation.
template <class T, std::size_t N = 16>
class Stack {
 public:
  bool empty() const { return size_ == 0; }
  T& back() { return size_ <= N ? near_[size_ - 1] : far_.back(); }
  void push_back(T item) {
    if (size_ < N) {
      near_[size_] = item;
    } else {
      far_.push_back(item);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > N) far_.pop_back();
    --size_;
  }

 private:
  std::array<T, N> near_;  // only the first size_ are set
  std::vector<T> far_;
  std::size_t size_ = 0;
};

template <class S>
bool text_of(const json::Value& root, bool redacting, S& into) {
  if (root.is_null()) return true;
  bool faithful = true;
  Text out(into);
  Stack<Frame> stack;
  const json::Value* v = &root;
  for (;;) {
    // Write `v`: a whole scalar, or the opening of a container.
    if (v->is_object() && !v->empty()) {
      out.put('{');
      stack.push_back({v, 0});
    } else if (v->is_array() && !v->empty()) {
      out.put('[');
      stack.push_back({v, 0});
    } else if (!scalar_text(out, *v, redacting)) {
      faithful = false;
    }
    // Find the next value to write, closing what is finished.
    v = nullptr;
    while (!v && !stack.empty()) {
      Frame& f = stack.back();
      if (f.node->is_object()) {
        const auto& members = f.node->get_ref<const json::Value::object_t&>();
        if (f.next == members.size()) {
          out.put('}');
          stack.pop_back();
          continue;
        }
        if (f.next > 0) out.put(',');
        const auto& [key, member] = *(members.begin() + static_cast<std::ptrdiff_t>(f.next++));
        if (!escaped(out, key)) {
          dumped(out, json::Value(key));
          faithful = false;
        }
        out.put(':');
        if (redacting && secret(key)) {
          out.put("\"[redacted]\"");
        } else {
          v = &member;
        }
      } else {
        const auto& elements = f.node->get_ref<const json::Value::array_t&>();
        if (f.next == elements.size()) {
          out.put(']');
          stack.pop_back();
          continue;
        }
        if (f.next > 0) out.put(',');
        v = &elements[f.next++];
      }
    }
    if (!v) {
      out.done();
      return faithful;
    }
  }
}

// ---- Masking the text ----

constexpr std::size_t npos = std::string_view::npos;

// The end of the JSON string that opens at `i`, or npos.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// The end of the value that starts at `i`, or npos.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return npos;
}

// The key that the inside of a JSON string stands for; false for an escape
// that the writer above never makes.
bool unescaped(std::string_view inside, std::string& key) {
  key.clear();
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (c != '\\') {
      key.push_back(c);
      continue;
    }
    if (++i == inside.size()) return false;
    switch (inside[i]) {
      case '"':
      case '\\':
        key.push_back(inside[i]);
        break;
      case 'b':
        key.push_back('\b');
        break;
      case 'f':
        key.push_back('\f');
        break;
      case 'n':
        key.push_back('\n');
        break;
      case 'r':
        key.push_back('\r');
        break;
      case 't':
        key.push_back('\t');
        break;
      case 'u': {
        if (inside.size() - i <= 4) return false;
        unsigned code = 0;
        const char* first = inside.data() + i + 1;
        auto [end, ec] = std::from_chars(first, first + 4, code, 16);
        if (ec != std::errc() || end != first + 4 || code >= 0x20) return false;
        key.push_back(static_cast<char>(code));
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string truncate(std::string text, std::size_t limit) {
  const std::size_t length = text.size();
  if (length <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026 (truncated, ";
  text += std::to_string(length);
  text += " bytes)";
  return text;
}

bool secret(std::string_view key) {
  // Nearly every key is short ASCII, lowered here by hand (for ASCII the full
  // Unicode mapping is A-Z to a-z) without building a text.
  std::array<char, 64> buffer;
  std::size_t n = 0;
  if (key.size() <= buffer.size()) {
    bool ascii = true;
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      if (c == '-' || c == '_') continue;
      buffer[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (ascii) return holds_secret_word(std::string_view(buffer.data(), n));
  }
  return holds_secret_word(folded(key));
}

json::Value redact(json::Value value) {
  walk(value, [](json::Value& node, std::vector<json::Value*>& stack) {
    if (node.is_string()) {
      auto& s = node.get_ref<std::string&>();
      if (s.size() > string_limit) s = truncate(std::move(s), string_limit);
    } else if (node.is_array()) {
      for (auto& element : node) stack.push_back(&element);
    } else if (node.is_object()) {
      for (auto& [key, member] : node.items()) {
        if (secret(key)) {
          member = std::string(redacted);
        } else {
          stack.push_back(&member);
        }
      }
    }
  });
  return value;
}

json::Value mask(json::Value value, const std::vector<std::string>& names) {
  if (names.empty()) return value;
  walk(value, [&names](json::Value& node, std::vector<json::Value*>& stack) {
    if (node.is_array()) {
      for (auto& element : node) stack.push_back(&element);
    } else if (node.is_object()) {
      for (auto& [key, member] : node.items()) {
        bool named = false;
        for (const auto& name : names) {
          if (key == name) {
            named = true;
            break;
          }
        }
        if (named && !member.is_null()) {
          member = std::string(sensitive);
        } else {
          stack.push_back(&member);
        }
      }
    }
  });
  return value;
}

bool append_text(const json::Value& value, bool redacting, std::string& out) {
  return text_of(value, redacting, out);
}

bool append_text(const json::Value& value, bool redacting, Chars& out) {
  return text_of(value, redacting, out);
}

DetailsText redacted_text(const json::Value& value) {
  DetailsText t;
  t.faithful = text_of(value, true, t.text);
  return t;
}

DetailsText compact_text(const json::Value& value) {
  DetailsText t;
  t.faithful = text_of(value, false, t.text);
  return t;
}

Masked mask_text(std::string_view t, const std::vector<std::string>& names, std::string& out) {
  if (names.empty()) return Masked::unchanged;
  Stack<char> in_object;  // the open containers (1 for an object), innermost last
  std::string key;
  std::size_t i = 0;
  std::size_t copied = 0;  // the bytes of `t` already in `out`
  bool changed = false;
  enum class At { value, key, after };
  At at = At::value;
  for (;;) {
    switch (at) {
      case At::value: {
        if (i >= t.size()) return Masked::unreadable;
        const char c = t[i];
        if (c == '{' || c == '[') {
          const bool object = c == '{';
          if (i + 1 < t.size() && t[i + 1] == (object ? '}' : ']')) {
            i += 2;
            at = At::after;
          } else {
            in_object.push_back(object ? 1 : 0);
            ++i;
            at = object ? At::key : At::value;
          }
        } else {
          i = value_end(t, i);
          if (i == npos) return Masked::unreadable;
          at = At::after;
        }
        break;
      }
      case At::key: {
        if (i >= t.size() || t[i] != '"') return Masked::unreadable;
        const std::size_t end = string_end(t, i);
        if (end == npos || end >= t.size() || t[end] != ':') return Masked::unreadable;
        std::string_view k = t.substr(i + 1, end - i - 2);
        if (k.find('\\') != npos) {
          if (!unescaped(k, key)) return Masked::unreadable;
          k = key;
        }
        bool hide = false;
        for (const auto& name : names) {
          if (k == name) {
            hide = true;
            break;
          }
        }
        i = end + 1;
        // A null stays null, as `mask` leaves it.
        if (hide && t.substr(i, 4) != "null") {
          const std::size_t value = value_end(t, i);
          if (value == npos) return Masked::unreadable;
          if (!changed) out.reserve(t.size());
          out.append(t.data() + copied, i - copied);
          out += "\"[sensitive]\"";
          copied = value;
          changed = true;
          i = value;
          at = At::after;
        } else {
          at = At::value;
        }
        break;
      }
      case At::after: {
        if (in_object.empty()) {
          if (i != t.size()) return Masked::unreadable;
          if (!changed) return Masked::unchanged;
          out.append(t.data() + copied, t.size() - copied);
          return Masked::masked;
        }
        if (i >= t.size()) return Masked::unreadable;
        if (t[i] == ',') {
          ++i;
          at = in_object.back() ? At::key : At::value;
        } else if (t[i] == (in_object.back() ? '}' : ']')) {
          ++i;
          in_object.pop_back();
        } else {
          return Masked::unreadable;
        }
        break;
      }
    }
  }
}

}  // namespace velmo_core::logs
