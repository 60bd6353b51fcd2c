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
// the model may be. Nor does it work more than a few times the model: every
// value it measures or copies, every member its look-ups pass and its
// inserts shift, counts against one budget for the whole patch, taken before
// the work is done.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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

constexpr std::string_view too_large = "the model would be larger than 8 MiB as app.json";
constexpr std::string_view too_deep = "the model would nest deeper than 127 levels";
constexpr std::string_view too_much =
    "the patch would go through more than 32 MiB of the model: split it";

// The work of the whole patch, in bytes of the model's text gone through
// (values the patch gives cost what the patch itself does, and are free):
// each value of the document measured, copied or taken away costs its text, each member of
// an object or array passed over in a look-up or shifted by an insert or a
// removal the shortest line a member has. Each operation takes its share
// before it does the work, so a patch stops at its budget, not after it.
class Work {
 public:
  // A member passed over.
  static constexpr std::size_t member = 4;

  // Takes `bytes`; false, now and for every later call, once that would
  // pass the patch's share.
  bool take(std::size_t bytes) {
    if (spent_ || bytes > left_) {
      spent_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  void spend() { spent_ = true; }
  bool spent() const { return spent_; }
  std::size_t left() const { return left_; }

 private:
  std::size_t left_ = patch_work_limit;
  bool spent_ = false;
};

// The member of an object under a key: the ordered object finds it by
// going through its members, which costs them all (taken before the search).
Value* member_of(Value& object, const std::string& key, Work& work) {
  auto& items = object.get_ref<Value::object_t&>();
  if (!work.take(items.size() * Work::member)) return nullptr;
  auto found = items.find(key);
  return found == items.end() ? nullptr : &found->second;
}

// The value the tokens lead to, or nullptr (also once the work is spent).
Value* pointer_target(Value& document, std::span<const std::string> tokens, Work& work) {
  Value* at = &document;
  for (const std::string& token : tokens) {
    if (at->is_object()) {
      at = member_of(*at, token, work);
      if (!at) return nullptr;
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

// The parent of the place the tokens name, or nullptr for the root or a
// place that isn't there.
Value* parent_of(Value& document, const PointerTokens& tokens, Work& work) {
  if (tokens.empty()) return nullptr;
  return pointer_target(document, std::span(tokens).first(tokens.size() - 1), work);
}

// Adds (or, for an object's member, replaces) the value under `parent` at
// the last token; an array takes it before the index, or at its end for
// "-". False when the place can't take it, or the work is spent.
bool add_at(Value& parent, const std::string& last, Value value, Work& work) {
  if (parent.is_object()) {
    auto& items = parent.get_ref<Value::object_t&>();
    if (!work.take((items.size() + 1) * Work::member)) return false;
    items[last] = std::move(value);
    return true;
  }
  if (!parent.is_array()) return false;
  auto& items = parent.get_ref<Value::array_t&>();
  if (last == "-") {
    items.push_back(std::move(value));
    return true;
  }
  auto index = array_index(last);
  if (!index || *index > items.size()) return false;
  if (!work.take((items.size() - *index) * Work::member)) return false;
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
  return true;
}

// Takes the member at the last token out of `parent`, where the look-up
// found it. False when the work is spent.
bool remove_at(Value& parent, const std::string& last, Work& work) {
  if (parent.is_object()) {
    auto& items = parent.get_ref<Value::object_t&>();
    // Found again, and the members after it shifted.
    if (!work.take(items.size() * Work::member)) return false;
    items.erase(items.find(last));
    return true;
  }
  auto& items = parent.get_ref<Value::array_t&>();
  const std::size_t index = *array_index(last);
  if (!work.take((items.size() - index) * Work::member)) return false;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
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
    // Member by member in key order: an ordered object finds a key by
    // going through its members, which for two wide objects would take the
    // square of their width.
    auto by_key = [](const Value& v) {
      std::vector<std::pair<std::string_view, const Value*>> out;
      out.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), &it.value());
      std::sort(out.begin(), out.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      return out;
    };
    const auto x = by_key(a), y = by_key(b);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].first != y[i].first || !same_json(*x[i].second, *y[i].second)) return false;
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

// The size of a value's text as it stands at depth 0, found by a walk that
// stops once it passes `cap` bytes (none then).
std::optional<TextSize> walked(const Value& value, std::size_t cap);

// The value measured for the work it costs to go through: none, and the
// work spent, when the patch's share can't pay for it.
std::optional<TextSize> measure(const Value& value, Work& work) {
  auto size = walked(value, work.left());
  if (!size || !work.take(size->bytes)) {
    work.spend();
    return std::nullopt;
  }
  return size;
}

// The document's size as app.json while the patch applies, kept by what each
// operation adds and takes away. A member costs its line: the indent, the
// key, the value and the ",\n" after it.
class Growth {
 public:
  explicit Growth(const Value& document) : bytes_(text_size(document).bytes + 1) {}

  // What a value of `size` costs standing at the tokens, under `parent`
  // (none for the root).
  static std::size_t cost(const Value* parent, const PointerTokens& tokens, const TextSize& size) {
    const std::size_t depth = tokens.size();
    std::size_t line = size.bytes + 2 * depth * size.lines;
    if (!parent) return line;
    line += 2 * depth + 2;
    if (parent->is_object()) line += text_size(Value(tokens.back())).bytes + 2;
    return line;
  }
  // The reason a value of `size` can't stand at the tokens, or none.
  static std::optional<std::string_view> fits(const PointerTokens& tokens, const TextSize& size) {
    if (tokens.size() + size.depth > model_depth_limit) return too_deep;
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
  // A new document in place of the whole.
  std::optional<std::string_view> whole(std::size_t added) { return change(added, bytes_ - 1); }

 private:
  std::size_t bytes_;
};

// Puts a value of `size` at the tokens, once the place, the growth and the
// work allow it: `make` gives the value only then, so that a copy refused
// is never made.
template <class Make>
std::optional<std::string_view> put(Value& document, Growth& growth, Work& work,
                                    const PointerTokens& tokens, const TextSize& size,
                                    Make&& make) {
  if (auto reason = Growth::fits(tokens, size)) return reason;
  if (tokens.empty()) {
    if (auto reason = growth.whole(Growth::cost(nullptr, tokens, size))) return reason;
    document = make();
    return std::nullopt;
  }
  Value* parent = parent_of(document, tokens, work);
  if (!parent) return work.spent() ? too_much : path_invalid;
  // The member it takes the place of, when an object has one of the key.
  std::size_t replaced = 0;
  if (parent->is_object()) {
    if (const Value* old = member_of(*parent, tokens.back(), work)) {
      auto old_size = measure(*old, work);
      if (!old_size) return too_much;
      replaced = Growth::cost(parent, tokens, *old_size);
    } else if (work.spent()) {
      return too_much;
    }
  }
  if (auto reason = growth.change(Growth::cost(parent, tokens, size), replaced)) return reason;
  if (!add_at(*parent, tokens.back(), make(), work)) return work.spent() ? too_much : path_invalid;
  return std::nullopt;
}

// One operation on the document: none when it applied, else its reason.
std::optional<std::string_view> apply_one(Value& document, Growth& growth, Work& work,
                                          Operation& o) {
  auto path = pointer_tokens(o.path);
  // A look-up that found nothing because the work ran out says so.
  auto missing = [&](std::string_view reason) { return work.spent() ? too_much : reason; };
  switch (o.kind) {
    case Kind::add: {
      if (!path) return path_invalid;
      // A value the patch gives costs what the patch itself does: only
      // what the document holds counts as work.
      const TextSize size = text_size(o.value);
      return put(document, growth, work, *path, size, [&] { return std::move(o.value); });
    }
    case Kind::remove: {
      if (!path || path->empty()) return path_invalid;
      Value* parent = parent_of(document, *path, work);
      Value* target = parent ? pointer_target(*parent, std::span(*path).last(1), work) : nullptr;
      if (!target) return missing(path_invalid);
      auto size = measure(*target, work);
      if (!size) return too_much;
      const std::size_t removed = Growth::cost(parent, *path, *size);
      if (!remove_at(*parent, path->back(), work)) return too_much;
      (void)growth.change(0, removed);
      return std::nullopt;
    }
    case Kind::replace: {
      Value* target = path ? pointer_target(document, *path, work) : nullptr;
      if (!target) return missing(path_invalid);
      const TextSize size = text_size(o.value);
      if (auto reason = Growth::fits(*path, size)) return reason;
      if (path->empty()) {
        if (auto reason = growth.whole(Growth::cost(nullptr, *path, size))) return reason;
      } else {
        auto old_size = measure(*target, work);
        if (!old_size) return too_much;
        const Value* parent = parent_of(document, *path, work);
        if (!parent) return too_much;
        if (auto reason = growth.change(Growth::cost(parent, *path, size),
                                        Growth::cost(parent, *path, *old_size))) {
          return reason;
        }
      }
      *target = std::move(o.value);
      return std::nullopt;
    }
    case Kind::test: {
      const Value* target = path ? pointer_target(document, *path, work) : nullptr;
      if (!target) return missing(path_invalid);
      if (!same_json(*target, o.value)) return "value did not match";
      return std::nullopt;
    }
    case Kind::move: {
      auto from = pointer_tokens(o.from);
      Value* source = from ? pointer_target(document, *from, work) : nullptr;
      if (!source) return missing(from_invalid);
      if (!path) return path_invalid;
      if (moved_inside(*from, *path)) return "cannot move the value inside itself";
      // A value moved to where it stands stays there.
      if (*from == *path) return std::nullopt;
      // Deeper down, its lines take a longer indent. (`from` is not the
      // root: the root holds every other place.)
      auto size = measure(*source, work);
      if (!size) return too_much;
      if (auto reason = Growth::fits(*path, *size)) return reason;
      Value* from_parent = parent_of(document, *from, work);
      const Value* parent = parent_of(document, *path, work);
      if (!from_parent || work.spent()) return too_much;
      const std::size_t removed = Growth::cost(from_parent, *from, *size);
      if (parent && (parent->is_array() || parent->is_object())) {
        if (auto reason = growth.change(Growth::cost(parent, *path, *size), removed)) {
          return reason;
        }
      }
      Value moved = std::move(*source);
      if (!remove_at(*from_parent, from->back(), work)) return too_much;
      // Found again: taking the value out may have moved its new parent.
      Value* landing = parent_of(document, *path, work);
      if (!landing) return missing(path_invalid);
      if (!add_at(*landing, path->back(), std::move(moved), work)) return missing(path_invalid);
      return std::nullopt;
    }
    case Kind::copy: {
      auto from = pointer_tokens(o.from);
      const Value* source = from ? pointer_target(document, *from, work) : nullptr;
      if (!source) return missing(from_invalid);
      if (!path) return path_invalid;
      auto size = measure(*source, work);
      // The copy costs its text again.
      if (!size || !work.take(size->bytes)) return too_much;
      return put(document, growth, work, *path, *size, [&] { return Value(*source); });
    }
  }
  return path_invalid;
}

std::optional<TextSize> walked(const Value& value, std::size_t cap) {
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
    std::size_t depth;  // how many arrays and objects hold it within `value`
  };
  TextSize out;
  // A walk of its own, not a recursion: the value may be as deep as a patch
  // made it.
  std::vector<At> stack{{&value, 0}};
  while (!stack.empty()) {
    if (out.bytes > cap) return std::nullopt;
    const At at = stack.back();
    stack.pop_back();
    const Value& v = *at.node;
    if (v.is_string()) {
      out.bytes += string_bytes(v.get_ref<const std::string&>());
    } else if (v.is_array() || v.is_object()) {
      out.depth = std::max(out.depth, at.depth + 1);
      const std::size_t n = v.size();
      if (n == 0) {
        out.bytes += 2;
        continue;
      }
      // "[\n", each item's indent, ",\n" between items, "\n", the closing
      // indent and "]"; each of its n + 1 lines two bytes longer a level
      // further down.
      out.bytes += 2 + n * 2 * (at.depth + 1) + (n - 1) * 2 + 1 + 2 * at.depth + 1;
      out.lines += n + 1;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.is_object()) out.bytes += string_bytes(it.key()) + 2;
        stack.push_back({&*it, at.depth + 1});
      }
    } else if (v.is_boolean()) {
      out.bytes += v.get<bool>() ? 4 : 5;
    } else if (v.is_null()) {
      out.bytes += 4;
    } else {
      out.bytes += v.dump().size();
    }
  }
  if (out.bytes > cap) return std::nullopt;
  return out;
}

}  // namespace

TextSize text_size(const Value& value, std::size_t depth) {
  TextSize out = *walked(value, std::numeric_limits<std::size_t>::max());
  out.bytes += 2 * depth * out.lines;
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
  Work work;
  for (std::size_t i = 0; i < operations->size(); ++i) {
    Operation& o = (*operations)[i];
    if (auto reason = apply_one(document, growth, work, o)) {
      return vc::err("the patch doesn't apply: operation '/" + std::to_string(i) +
                     "' failed at path '" + o.path + "': " + std::string(*reason));
    }
  }
  return document;
}

}  // namespace api::tools
