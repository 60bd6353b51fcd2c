// JSON Patch (RFC 6902) on app.json and on one block of it, our own over the
// ordered documents: nlohmann's `patch` words its failures without the
// operation's place, makes an object of a null parent, lets a value be moved
// into itself, and compares objects in key order where "test" must not.
//
// A patch is first read whole by the strict reader ("op" as a variant, the
// members each operation needs; others are passed over), then applied to a
// copy of the document one operation after the other; the first that fails
// ends it, and the copy is dropped.
//
// A patch is short, but "copy" doubles what it copies and a path may lead
// as deep as the patch spells it out: the document's size as app.json and
// its nesting are kept up to date as the operations go, each operation
// measured before it copies or adds, so that a patch never builds more than
// the model may be.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/tools/model.hpp"
#include "velmo_core/json/reader.hpp"

namespace api::tools::patching {

enum class Kind { add, remove, replace, move, copy, test };

// One operation as read: "from" only for move and copy, "value" only for
// add, replace and test (null is a value).
struct Operation {
  Kind kind = Kind::add;
  std::string path;
  std::string from;
  velmo_core::json::Value value;
};

}  // namespace api::tools::patching

namespace velmo_core::json {

template <>
struct Read<api::tools::patching::Operation> {
  static void read(Reader& r, api::tools::patching::Operation& out) {
    using api::tools::patching::Kind;
    static constexpr std::array<std::string_view, 6> kinds = {"add",  "remove", "replace",
                                                              "move", "copy",   "test"};
    if (r.peek() != Token::begin_object) r.invalid_type("internally tagged enum PatchOperation");
    // The tag is found wherever it stands among the members.
    std::optional<Value> tag;
    Value rest = Value::object();
    r.map([&](Reader& inner, const std::string& key) {
      if (key == "op") {
        tag = inner.value();
      } else {
        rest[key] = inner.value();
      }
    });
    if (!tag) r.fail("missing field `op`");
    auto kind = read_value<std::size_t>(
        *tag, [](Reader& inner, std::size_t& index) { index = inner.variant(kinds); });
    if (!kind.ok()) r.fail(kind.error().message);
    const Kind k = static_cast<Kind>(*kind);
    auto members = read_value<api::tools::patching::Operation>(
        rest, [k](Reader& inner, api::tools::patching::Operation& o) {
          switch (k) {
            case Kind::add:
            case Kind::replace:
            case Kind::test:
              inner.record("Operation", Unknown::skip, required("path", o.path),
                           required("value", o.value));
              break;
            case Kind::remove:
              inner.record("Operation", Unknown::skip, required("path", o.path));
              break;
            case Kind::move:
            case Kind::copy:
              inner.record("Operation", Unknown::skip, required("from", o.from),
                           required("path", o.path));
              break;
          }
        });
    if (!members.ok()) r.fail(members.error().message);
    out = std::move(*members);
    out.kind = k;
  }
};

}  // namespace velmo_core::json

namespace api::tools {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

using patching::Kind;
using patching::Operation;
using PointerTokens = std::vector<std::string>;

constexpr std::string_view path_invalid = "path is invalid";
constexpr std::string_view from_invalid = "\"from\" path is invalid";

// The reference tokens of a JSON pointer (RFC 6901), unescaped; none when
// the text is no pointer (no leading "/", a "~" not followed by 0 or 1).
std::optional<PointerTokens> pointer_tokens(std::string_view pointer) {
  PointerTokens out;
  if (pointer.empty()) return out;
  if (pointer.front() != '/') return std::nullopt;
  std::string token;
  for (std::size_t i = 1; i < pointer.size(); ++i) {
    const char c = pointer[i];
    if (c == '/') {
      out.push_back(std::move(token));
      token.clear();
    } else if (c == '~') {
      if (i + 1 == pointer.size()) return std::nullopt;
      const char escaped = pointer[++i];
      if (escaped == '0') {
        token += '~';
      } else if (escaped == '1') {
        token += '/';
      } else {
        return std::nullopt;
      }
    } else {
      token += c;
    }
  }
  out.push_back(std::move(token));
  return out;
}

// An array index as a pointer writes it: "0", or digits without a leading
// zero. "-" and anything else is no index.
std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || token.size() > 18) return std::nullopt;
  if (token.size() > 1 && token.front() == '0') return std::nullopt;
  std::size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The value the tokens lead to, or nullptr.
Value* pointer_target(Value& document, std::span<const std::string> tokens) {
  Value* at = &document;
  for (const std::string& token : tokens) {
    if (at->is_object()) {
      auto found = at->find(token);
      if (found == at->end()) return nullptr;
      at = &*found;
    } else if (at->is_array()) {
      auto index = array_index(token);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// Adds (or, for an object's member, replaces) the value at the tokens; an
// array takes it before the index, or at its end for "-".
bool add_at(Value& document, const PointerTokens& tokens, Value value) {
  if (tokens.empty()) {
    document = std::move(value);
    return true;
  }
  Value* parent = pointer_target(document, std::span(tokens).first(tokens.size() - 1));
  if (!parent) return false;
  const std::string& last = tokens.back();
  if (parent->is_object()) {
    (*parent)[last] = std::move(value);
    return true;
  }
  if (!parent->is_array()) return false;
  auto& items = parent->get_ref<Value::array_t&>();
  if (last == "-") {
    items.push_back(std::move(value));
    return true;
  }
  auto index = array_index(last);
  if (!index || *index > items.size()) return false;
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
  return true;
}

bool remove_at(Value& document, const PointerTokens& tokens) {
  if (tokens.empty()) return false;
  Value* parent = pointer_target(document, std::span(tokens).first(tokens.size() - 1));
  if (!parent) return false;
  if (parent->is_object()) {
    auto found = parent->find(tokens.back());
    if (found == parent->end()) return false;
    parent->erase(found);
    return true;
  }
  if (!parent->is_array()) return false;
  auto index = array_index(tokens.back());
  if (!index || *index >= parent->size()) return false;
  parent->erase(*index);
  return true;
}

// Two numbers are equal by value, whatever their kinds: 1, 1.0 and 1e0.
bool same_number(const Value& a, const Value& b) {
  auto integer = [](const Value& v) -> __int128 {
    return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                  : static_cast<__int128>(v.get<std::int64_t>());
  };
  if (!a.is_number_float() && !b.is_number_float()) return integer(a) == integer(b);
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  const double d = a.is_number_float() ? a.get<double>() : b.get<double>();
  const Value& whole = a.is_number_float() ? b : a;
  // A double holds an integer exactly only when it is one, within range.
  if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 ||
      d >= 18446744073709551616.0) {
    return false;
  }
  return static_cast<__int128>(d) == integer(whole);
}

// JSON equality as "test" sees it: objects by their members in any order,
// arrays element by element, numbers by value.
bool same_json(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Whether `inner` names a place strictly inside `outer`.
bool moved_inside(const PointerTokens& outer, const PointerTokens& inner) {
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

constexpr std::string_view too_large = "the model would be larger than 8 MiB as app.json";
constexpr std::string_view too_deep = "the model would nest deeper than 127 levels";

// The document's size as app.json while the patch applies, kept by what each
// operation adds and takes away. A member costs its line: the indent, the
// key, the value and the ",\n" after it.
class Growth {
 public:
  explicit Growth(const Value& document) : bytes_(text_size(document).bytes + 1) {}

  // What the value costs standing at the tokens, under `parent` (none for
  // the root).
  static std::size_t cost(const Value* parent, const PointerTokens& tokens, const Value& value) {
    const std::size_t depth = tokens.size();
    std::size_t line = text_size(value, depth).bytes;
    if (!parent) return line;
    line += 2 * depth + 2;
    if (parent->is_object()) line += text_size(Value(tokens.back())).bytes + 2;
    return line;
  }
  // The reason the value can't stand at the tokens, or none.
  static std::optional<std::string_view> fits(const PointerTokens& tokens, const Value& value) {
    if (tokens.size() + text_size(value, tokens.size()).depth > model_depth_limit) return too_deep;
    return std::nullopt;
  }
  // Takes `added` bytes in place of `removed`; refused past the limit, when
  // the document grows.
  std::optional<std::string_view> change(std::size_t added, std::size_t removed) {
    const std::size_t after = bytes_ - std::min(bytes_, removed) + added;
    if (after > bytes_ && after > model_text_limit) return too_large;
    bytes_ = after;
    return std::nullopt;
  }

 private:
  std::size_t bytes_;
};

// The parent of the place the tokens name, or nullptr for the root or a
// place that isn't there.
const Value* parent_of(Value& document, const PointerTokens& tokens) {
  if (tokens.empty()) return nullptr;
  return pointer_target(document, std::span(tokens).first(tokens.size() - 1));
}

// What an add at the tokens takes away: the member it replaces, or for the
// root the whole document.
std::size_t replaced_cost(Value& document, const PointerTokens& tokens) {
  if (tokens.empty()) return text_size(document).bytes;
  const Value* parent = parent_of(document, tokens);
  if (!parent || !parent->is_object()) return 0;
  auto found = parent->find(tokens.back());
  return found == parent->end() ? 0 : Growth::cost(parent, tokens, *found);
}

// Measures an add of the value at the tokens before it is made.
std::optional<std::string_view> measure_add(Value& document, Growth& growth,
                                            const PointerTokens& tokens, const Value& value) {
  if (auto reason = Growth::fits(tokens, value)) return reason;
  const Value* parent = parent_of(document, tokens);
  return growth.change(Growth::cost(parent, tokens, value), replaced_cost(document, tokens));
}

// One operation on the document: none when it applied, else its reason.
std::optional<std::string_view> apply_one(Value& document, Growth& growth, Operation& o) {
  auto path = pointer_tokens(o.path);
  switch (o.kind) {
    case Kind::add:
      if (!path) return path_invalid;
      if (auto reason = measure_add(document, growth, *path, o.value)) return reason;
      if (!add_at(document, *path, std::move(o.value))) return path_invalid;
      return std::nullopt;
    case Kind::remove: {
      const Value* target = path ? pointer_target(document, *path) : nullptr;
      if (!target) return path_invalid;
      const std::size_t removed = Growth::cost(parent_of(document, *path), *path, *target);
      if (!remove_at(document, *path)) return path_invalid;
      (void)growth.change(0, removed);
      return std::nullopt;
    }
    case Kind::replace: {
      Value* target = path ? pointer_target(document, *path) : nullptr;
      if (!target) return path_invalid;
      if (auto reason = Growth::fits(*path, o.value)) return reason;
      const Value* parent = parent_of(document, *path);
      if (auto reason = growth.change(Growth::cost(parent, *path, o.value),
                                      Growth::cost(parent, *path, *target))) {
        return reason;
      }
      *target = std::move(o.value);
      return std::nullopt;
    }
    case Kind::test: {
      const Value* target = path ? pointer_target(document, *path) : nullptr;
      if (!target) return path_invalid;
      if (!same_json(*target, o.value)) return "value did not match";
      return std::nullopt;
    }
    case Kind::move: {
      auto from = pointer_tokens(o.from);
      Value* source = from ? pointer_target(document, *from) : nullptr;
      if (!source) return from_invalid;
      if (!path) return path_invalid;
      if (moved_inside(*from, *path)) return "cannot move the value inside itself";
      // A value moved to where it stands stays there.
      if (*from == *path) return std::nullopt;
      // Deeper down, its lines take a longer indent.
      if (auto reason = Growth::fits(*path, *source)) return reason;
      const Value* parent = parent_of(document, *path);
      const std::size_t removed = Growth::cost(parent_of(document, *from), *from, *source);
      if (parent && (parent->is_array() || parent->is_object())) {
        if (auto reason = growth.change(Growth::cost(parent, *path, *source), removed)) {
          return reason;
        }
      }
      Value moved = std::move(*source);
      vc::expect(remove_at(document, *from), "the source was found");
      if (!add_at(document, *path, std::move(moved))) return path_invalid;
      return std::nullopt;
    }
    case Kind::copy: {
      auto from = pointer_tokens(o.from);
      const Value* source = from ? pointer_target(document, *from) : nullptr;
      if (!source) return from_invalid;
      if (!path) return path_invalid;
      if (auto reason = measure_add(document, growth, *path, *source)) return reason;
      if (!add_at(document, *path, *source)) return path_invalid;
      return std::nullopt;
    }
  }
  return path_invalid;
}

}  // namespace

TextSize text_size(const Value& value, std::size_t depth) {
  // The bytes of a string as the text escapes it, quotes included.
  auto string_bytes = [](std::string_view s) {
    std::size_t n = 2;
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        n += 2;
      } else if (u < 0x20) {
        n += 6;
      } else {
        n += 1;
      }
    }
    return n;
  };
  struct At {
    const Value* node;
    std::size_t depth;  // where it stands, for the indent
    std::size_t level;  // how many arrays and objects hold it within `value`
  };
  TextSize out;
  // A walk of its own, not a recursion: the value may be as deep as a patch
  // made it.
  std::vector<At> stack{{&value, depth, 0}};
  while (!stack.empty()) {
    const At at = stack.back();
    stack.pop_back();
    const Value& v = *at.node;
    if (v.is_string()) {
      out.bytes += string_bytes(v.get_ref<const std::string&>());
    } else if (v.is_array() || v.is_object()) {
      out.depth = std::max(out.depth, at.level + 1);
      const std::size_t n = v.size();
      if (n == 0) {
        out.bytes += 2;
        continue;
      }
      // "[\n", each item's indent, ",\n" between items, "\n", the closing
      // indent and "]".
      out.bytes += 2 + n * 2 * (at.depth + 1) + (n - 1) * 2 + 1 + 2 * at.depth + 1;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.is_object()) out.bytes += string_bytes(it.key()) + 2;
        stack.push_back({&*it, at.depth + 1, at.level + 1});
      }
    } else if (v.is_boolean()) {
      out.bytes += v.get<bool>() ? 4 : 5;
    } else if (v.is_null()) {
      out.bytes += 4;
    } else {
      out.bytes += v.dump().size();
    }
  }
  return out;
}

vc::Result<void, std::string> within_limits(const Value& document) {
  const TextSize size = text_size(document);
  if (size.depth > model_depth_limit) return vc::err(std::string(too_deep));
  if (size.bytes + 1 > model_text_limit) return vc::err(std::string(too_large));
  return {};
}

vc::Result<Value, std::string> patched(Value document, const Value& patch) {
  if (patch.is_array() && patch.size() > patch_operations_limit) {
    return vc::err("the patch has more than " + std::to_string(patch_operations_limit) +
                   " operations: split it");
  }
  auto operations = vc::json::from_value<std::vector<Operation>>(patch);
  if (!operations) {
    return vc::err("patch is not a JSON Patch (RFC 6902): " + operations.error().text());
  }
  Growth growth(document);
  for (std::size_t i = 0; i < operations->size(); ++i) {
    Operation& o = (*operations)[i];
    if (auto reason = apply_one(document, growth, o)) {
      return vc::err("the patch doesn't apply: operation '/" + std::to_string(i) +
                     "' failed at path '" + o.path + "': " + std::string(*reason));
    }
  }
  return document;
}

}  // namespace api::tools
