// Step values: flow values evaluated against the run's variables, CEL
// compiled once per text and run under the run's bounds, and the variables
// themselves.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "velmo_core/cel/parser.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/flows/values.hpp"
#include "velmo_core/store/records/query.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::flows::run {

namespace {

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The text after the "=" of a CEL flow value, or none for any other value.
const std::string* cel_text(const json::Value& v) {
  if (!v.is_string()) return nullptr;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s.front() == '=' ? &s : nullptr;
}

// JSON texts may run longer than the size estimate (an escaped control
// character is 6 bytes for 1, a long number 24 for 8): the conversion is
// bounded that far above the limit, and the estimate decides.
constexpr std::uint64_t text_per_estimate = 8;

// The name and keys of a plain dotted name ("deal.title", spaces around it
// allowed); empty for any other text.
std::vector<std::string> plain_path(std::string_view expression) {
  std::string_view t = text::trim(expression);
  std::size_t dot = t.find('.');
  std::string_view head = t.substr(0, dot);
  if (!identifier(head)) return {};
  std::vector<std::string> path{std::string(head)};
  while (dot != std::string_view::npos) {
    std::size_t next = t.find('.', dot + 1);
    std::string_view element =
        t.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
    if (!identifier(element)) return {};
    path.emplace_back(element);
    dot = next;
  }
  return path;
}

// Whether `c` is what `values::from_json(j)` gives, as far as its kind and
// size tell. A variable's CEL value is its JSON's conversion; only `now` is
// bound as a timestamp beside its text, and its kind tells it.
bool same_shape(const cel::Value& c, const json::Value& j) {
  using cel::Kind;
  switch (j.type()) {
    case json::Value::value_t::null:
      return c.is(Kind::null);
    case json::Value::value_t::boolean:
      return c.is(Kind::boolean);
    case json::Value::value_t::number_integer:
      return c.is(Kind::int_) && c.as_int() == j.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return c.is(Kind::double_);
      return c.is(Kind::int_) && c.as_int() == static_cast<std::int64_t>(u);
    }
    case json::Value::value_t::number_float:
      return c.is(Kind::double_);
    case json::Value::value_t::string:
      return c.is(Kind::string) && c.as_string() == j.get_ref<const std::string&>();
    case json::Value::value_t::array:
      return c.is(Kind::list) && c.as_list().size() == j.size();
    case json::Value::value_t::object:
      return c.is(Kind::map) && c.as_map().entries.size() == j.size();
    case json::Value::value_t::binary:
      return c.is(Kind::bytes);
    default:
      return false;
  }
}

// The JSON of a result that converts back to itself, made as `to_json`
// makes it, into `out` (null): scalars and texts (uints come back as ints,
// maps with their keys sorted, times and bytes as texts). False when
// `to_json` must decide: a number JSON has not, a text longer than
// `max_bytes` as JSON, other kinds.
bool scalar_json(const cel::Value& v, std::uint64_t max_bytes, json::Value& out) {
  switch (v.kind()) {
    case cel::Kind::null:
      return true;
    case cel::Kind::boolean:
      out = v.as_bool();
      return true;
    case cel::Kind::int_:
      out = v.as_int();
      return true;
    case cel::Kind::double_:
      if (!std::isfinite(v.as_double())) return false;
      out = v.as_double();
      return true;
    case cel::Kind::string:
      if (v.as_string().size() + 2 > max_bytes) return false;
      out = std::string(v.as_string());
      return true;
    default:
      return false;
  }
}

// The estimate `size` gives of the JSON that `scalar_json` makes of `v`,
// into `out`; false when `scalar_json` would not make it.
bool scalar_size(const cel::Value& v, std::uint64_t max_bytes, std::uint64_t& out) {
  switch (v.kind()) {
    case cel::Kind::null:
    case cel::Kind::boolean:
    case cel::Kind::int_:
      out = 8;
      return true;
    case cel::Kind::double_:
      out = 8;
      return std::isfinite(v.as_double());
    case cel::Kind::string:
      out = v.as_string().size() + 2;
      return out <= max_bytes;
    default:
      return false;
  }
}

// The members of an object in their order, as a vector.
json::Value::object_t::Container& members_of(json::Value& object) {
  return static_cast<json::Value::object_t::Container&>(object.get_ref<json::Value::object_t&>());
}
const json::Value::object_t::Container& members_of(const json::Value& object) {
  return static_cast<const json::Value::object_t::Container&>(
      object.get_ref<const json::Value::object_t&>());
}

// What tells a structured value apart from every other while it lives: its
// container, which stays where it is when the value moves.
const void* container_of(const json::Value& v) {
  if (v.is_array()) return &v.get_ref<const json::Value::array_t&>();
  return &v.get_ref<const json::Value::object_t&>();
}

}  // namespace

// The run's variables as CEL sees them: the scopes walked innermost first,
// nothing copied.
class Interpreter::Variables final : public cel::Activation {
 public:
  explicit Variables(const Interpreter& in) : in_(in) {}

  ~Variables() override {
    for (std::size_t i = 0; i < used_; ++i) kept(i)->~Value();
  }
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

  const cel::Value* find(std::string_view name) const override {
    const std::size_t dot = dot_in(name);
    // Only a name bound with a dot in it is a variable of that name.
    if (dot == std::string_view::npos || in_.dotted_) {
      if (const Slot* slot = variable(name)) return &slot->as_cel();
    }
    if (dot == std::string_view::npos) return nullptr;
    return field(name.substr(0, dot), name.substr(dot + 1));
  }
  const cel::Functions* functions() const override { return &values::functions(); }
  // Qualified names are asked for whole, so that `field` may answer them.
  bool dotted() const override { return true; }

 private:
  const Slot* variable(std::string_view name) const { return in_.bound(name); }

  // Where a dot is in a name; npos for none. Names are short: a loop costs
  // less than the library's call.
  static std::size_t dot_in(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '.') return i;
    }
    return std::string_view::npos;
  }

  // A small scalar that a qualified name reads in a variable not converted
  // yet ("item.amount"), converted on its own: a loop's item read field by
  // field is never converted whole. None otherwise: the evaluation then
  // reads the variable, converted whole once, and selects the field itself,
  // with the same value or the same error.
  const cel::Value* field(std::string_view root, std::string_view path) const {
    if (used_ == kept_most) return nullptr;
    const Slot* slot = variable(root);
    if (!slot || !slot->later) return nullptr;
    const json::Value* at = &slot->value();
    for (;;) {
      const std::size_t dot = dot_in(path);
      const std::string_view key = path.substr(0, dot);
      if (!at->is_object()) return nullptr;
      const json::Value* found = nullptr;
      for (const auto& [k, v] : members_of(*at)) {
        if (cel::same_text(k, key)) {
          found = &v;
          break;
        }
      }
      if (!found) return nullptr;
      at = found;
      if (dot == std::string_view::npos) break;
      path = path.substr(dot + 1);
    }
    // Texts that a value holds in itself: a longer one, read again and
    // again, is better converted once with its variable.
    if (at->is_structured() || at->is_binary() ||
        (at->is_string() && at->get_ref<const std::string&>().size() > inline_text)) {
      return nullptr;
    }
    return new (kept(used_++)) cel::Value(values::scalar_from_json(*at));
  }

  cel::Value* kept(std::size_t i) const {
    return std::launder(reinterpret_cast<cel::Value*>(kept_ + i * sizeof(cel::Value)));
  }

  static constexpr std::size_t inline_text = 14;
  // The values `field` converted live as long as the evaluation. They are
  // made in place when needed: an evaluation that reads none makes none.
  static constexpr std::size_t kept_most = 8;
  const Interpreter& in_;
  mutable std::size_t used_ = 0;
  alignas(cel::Value) mutable unsigned char kept_[kept_most * sizeof(cel::Value)];
};

Tried<json::Value> Interpreter::eval(std::string_view at, const json::Value& v) {
  return eval(Where(at), v);
}

Tried<json::Value> Interpreter::eval(const Where& at, const json::Value& v) {
  VELMO_TRY(auto got, evaluate(at, v, false));
  return std::move(got.json);
}

Tried<Slot> Interpreter::slot(const Where& at, const json::Value& v) {
  return evaluate(at, v, true);
}

Tried<Slot> Interpreter::evaluate(const Where& at, const json::Value& v, bool with_cel) {
  // Flow values are the script's own JSON, which the reader bounds in depth:
  // this recursion is as deep as the script's text.
  if (const std::string* s = cel_text(v)) {
    const std::string_view text = std::string_view(*s).substr(1);
    Expression& e = expression(text);
    if (!e.path.empty()) {
      if (auto plain = read(e, with_cel)) return std::move(*plain);
    }
    VELMO_TRY(auto value, cel(at, text, e));
    return slot_of(at, std::move(value), with_cel);
  }
  if (v.is_structured()) {
    Build b{at};
    VELMO_TRY(auto out, build(at, v, b));
    return with_cel ? Slot::of(std::move(out)) : Slot{std::move(out), cel::Value()};
  }
  return with_cel ? Slot::of(v) : Slot{v, cel::Value()};
}

Tried<json::Value> Interpreter::build(const Where& at, const json::Value& v, Build& b) {
  if (const std::string* s = cel_text(v)) {
    b.evaluated = true;
    const std::string_view text = std::string_view(*s).substr(1);
    Expression& e = expression(text);
    if (!e.path.empty()) {
      // A plain name's value is copied as it is counted: one past the room
      // left stops the copy there.
      if (auto found = find(e, false)) {
        json::Value out;
        if (!copy_within(*found->json, limits.bytes, b.bytes, out)) {
          return err(oversize(b.whole.text()));
        }
        return out;
      }
    }
    VELMO_TRY(auto value, cel(at, text, e));
    std::uint64_t bytes = 0;
    VELMO_TRY(auto got, slot_of(at, std::move(value), false, &bytes));
    if (auto over = grow(b, bytes)) return err(std::move(*over));
    return std::move(got.json);
  }
  if (v.is_array()) {
    const auto& from = v.get_ref<const json::Value::array_t&>();
    if (auto over = grow(b, 2 + from.size())) return err(std::move(*over));
    json::Value out(json::Value::value_t::array);
    auto& items = out.get_ref<json::Value::array_t&>();
    items.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      VELMO_TRY(auto item, build(Where(at, i), from[i], b));
      items.push_back(std::move(item));
    }
    return out;
  }
  if (v.is_object()) {
    if (auto over = grow(b, 2)) return err(std::move(*over));
    json::Value out(json::Value::value_t::object);
    // The keys come from an object: none repeats, so they go straight in.
    auto& members = members_of(out);
    members.reserve(v.size());
    for (const auto& [key, member] : members_of(v)) {
      if (auto over = grow(b, key.size() + 3)) return err(std::move(*over));
      VELMO_TRY(auto item, build(Where(at, key), member, b));
      members.emplace_back(key, std::move(item));
    }
    return out;
  }
  const std::uint64_t bytes = v.is_string() ? v.get_ref<const std::string&>().size() + 2 : 8;
  if (auto over = grow(b, bytes)) return err(std::move(*over));
  return v;
}

std::optional<Failure> Interpreter::grow(Build& b, std::uint64_t n) const {
  b.bytes += n;
  if (b.evaluated && b.bytes > limits.bytes) return oversize(b.whole.text());
  return std::nullopt;
}

Tried<Slot> Interpreter::slot_of(const Where& at, cel::Value value, bool with_cel,
                                 std::uint64_t* bytes) {
  json::Value simple;
  if (scalar_json(value, limits.bytes * text_per_estimate, simple)) {
    if (auto over = scalar_over(at, simple)) return err(std::move(*over));
    if (bytes) *bytes = simple.is_string() ? simple.get_ref<const std::string&>().size() + 2 : 8;
    return Slot{std::move(simple), with_cel ? std::move(value) : cel::Value()};
  }
  auto converted = values::to_json(value, limits.bytes * text_per_estimate);
  if (!converted) {
    if (converted.error().too_large) return err(oversize(at.text()));
    return err(Failure::invalid(at.text(), std::move(converted).error().message));
  }
  Slot out{std::move(converted).value(), cel::Value(), nullptr, with_cel};
  if (!bytes) {
    VELMO_CHECK(within(at, out.json));
  } else {
    // The conversion is bounded: so is this walk.
    *bytes = size(out.json);
    if (*bytes > limits.bytes) return err(oversize(at.text()));
  }
  return out;
}

std::optional<Failure> Interpreter::scalar_over(const Where& at, const json::Value& simple) const {
  // `size` of a scalar, as `within` would find it.
  const std::uint64_t size =
      simple.is_string() ? simple.get_ref<const std::string&>().size() + 2 : 8;
  if (size > limits.bytes) return oversize(at.text());
  return std::nullopt;
}

std::optional<Failure> Interpreter::assign_one(const Where& at, const std::string& name,
                                               const json::Value& value) {
  const Where here(at, name);
  const std::string* s = cel_text(value);
  Expression* e = s ? &expression(std::string_view(*s).substr(1)) : nullptr;
  if (!e || !e->path.empty() || !e->program) {
    Tried<Slot> v = slot(here, value);
    if (!v) return std::move(v).error();
    set(name, std::move(*v));
    return std::nullopt;
  }
  // A compiled CEL text, the most common value a loop sets: its result goes
  // straight into the variable, with no slot made and moved in between.
  cel::Value got = e->program->evaluate(Variables(*this), cel_limits_);
  if (got.is_error()) return cel_failure(here, std::string_view(*s).substr(1), got);
  std::uint64_t size = 0;
  if (!scalar_size(got, limits.bytes * text_per_estimate, size)) {
    Tried<Slot> v = slot_of(here, std::move(got), true);
    if (!v) return std::move(v).error();
    set(name, std::move(*v));
    return std::nullopt;
  }
  // A scalar is checked as `scalar_over` checks its JSON, and kept as CEL:
  // its JSON is what `scalar_json` makes, made when first read.
  if (size > limits.bytes) return oversize(here.text());
  Slot* slot = bound(name);
  if (!slot) {
    slot = &add(name);
  } else if (!slot->json.is_null()) {
    keep_lent(*slot);
    if (slot->json.is_structured()) dispose(slot->json);
    slot->json = nullptr;
  }
  slot->cel = std::move(got);
  slot->lent = nullptr;
  slot->later = false;
  slot->unmade = true;
  return std::nullopt;
}

void Slot::make_json() const {
  // `unmade` is only set on a scalar that `scalar_size` took, which
  // `scalar_json` takes whatever its bound.
  unmade = false;
  scalar_json(cel, std::numeric_limits<std::uint64_t>::max(), json);
}

Expression& Interpreter::expression(std::string_view text) {
  // A step's text is met again and again at the same place: one comparison
  // of the text finds it. The map's keys and values never move.
  auto& recent = recent_[(reinterpret_cast<std::uintptr_t>(text.data()) >> 4) % recent_.size()];
  if (recent.first && cel::same_text(*recent.first, text)) return *recent.second;
  auto found = programs.find(text);
  if (found == programs.end()) {
    Expression e;
    e.path = plain_path(text);
    found = programs.emplace(std::string(text), std::move(e)).first;
  }
  recent = {&found->first, &found->second};
  return found->second;
}

std::optional<json::Value> Interpreter::named(std::string_view expression) const {
  Expression e;
  e.path = plain_path(expression);
  if (e.path.empty()) return std::nullopt;
  auto got = read(e, false);
  if (!got) return std::nullopt;
  return std::move(got->json);
}

std::optional<Interpreter::Found> Interpreter::find(const Expression& e, bool with_cel) const {
  const Slot* slot = bound(e.path.front());
  if (!slot) return std::nullopt;
  const json::Value* at = &slot->value();
  // The same walk over the CEL value, so the part read needs no conversion.
  // A variable not yet converted has no CEL value to walk: what is read of
  // it is converted on its own.
  const cel::Value* as_cel = with_cel && !slot->later ? &slot->cel : nullptr;
  for (std::size_t i = 1; i < e.path.size(); ++i) {
    const std::string& key = e.path[i];
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
    if (as_cel) as_cel = as_cel->is(cel::Kind::map) ? as_cel->as_map().find(key) : nullptr;
  }
  return Found{slot, at, as_cel};
}

std::optional<Slot> Interpreter::read(const Expression& e, bool with_cel) const {
  auto found = find(e, with_cel);
  if (!found) return std::nullopt;
  Slot out{copy(*found->json), cel::Value()};
  if (with_cel) {
    if (found->cel && same_shape(*found->cel, *found->json)) {
      out.cel = *found->cel;
    } else {
      out.later = true;
    }
  }
  return out;
}

Tried<Interpreter::Loop> Interpreter::loop_list(const Where& at, const Kind::ForEach& step) {
  const Where in_at(at, "in");
  Loop loop;
  const json::Value* list = nullptr;
  const Slot* owner = nullptr;
  if (const std::string* s = cel_text(step.in)) {
    Expression& e = expression(std::string_view(*s).substr(1));
    if (!e.path.empty()) {
      if (auto found = find(e, true)) {
        list = found->json;
        owner = found->slot;
        if (found->cel && same_shape(*found->cel, *list)) loop.cel = *found->cel;
      }
    }
  }
  if (!list) {
    VELMO_TRY(auto made, slot(in_at, step.in));
    loop.made = std::move(made);
    list = &loop.made.json;
    loop.cel = loop.made.cel;
  }
  if (!list->is_array()) {
    return err(Failure::invalid(
        in_at.text(), fmt::format("a loop goes through a list, not {}", kind_name(*list))));
  }
  if (list->size() > limits.items) {
    return err(Failure::limit(in_at.text(), fmt::format("{} items: a loop goes through {} at most",
                                                        list->size(), limits.items)));
  }
  // Without the list as CEL, each item is converted in its round, when
  // the body reads it: the list is never converted whole.
  if (!loop.cel.is(cel::Kind::list) || loop.cel.as_list().size() != list->size()) {
    loop.cel = cel::Value();
  }
  loop.items = &list->get_ref<const json::Value::array_t&>();
  // A borrowed list lives in a variable that the body may set: the lend
  // keeps it. A variable that is itself a loop's item lives in that loop's
  // list, which outlives this loop.
  if (owner && !owner->lent) {
    lends_.push_back({container_of(owner->json), json::Value()});
    loop.lends = true;
  }
  open_scope();
  variables.emplace_back(step.as, Slot{});
  loop.slot = variables.size() - 1;
  return loop;
}

void Interpreter::round(Loop& loop, std::size_t i) {
  Slot& item = variables[loop.slot].second;
  // The body may have set the loop's variable to a value of its own.
  dispose(item.json);
  if (loop.cel.is(cel::Kind::list)) {
    item = Slot{json::Value(), loop.cel.as_list()[i], &(*loop.items)[i]};
  } else {
    item = Slot{json::Value(), cel::Value(), &(*loop.items)[i], true};
  }
}

void Interpreter::end_loop(Loop& loop) {
  close_scope();
  if (loop.lends) {
    dispose(lends_.back().kept);
    lends_.pop_back();
  }
  dispose(loop.made.json);
}

void Interpreter::keep_lent(Slot& slot) {
  if (lends_.empty() || slot.lent || !slot.json.is_structured()) return;
  const void* root = container_of(slot.json);
  // The outermost lend holds it: the loops inside it end first.
  for (Lend& lend : lends_) {
    if (lend.root == root) {
      lend.kept = std::move(slot.json);
      slot.json = nullptr;
      return;
    }
  }
}

Tried<cel::Value> Interpreter::cel(std::string_view at, std::string_view text) {
  return cel(Where(at), text, expression(text));
}

Tried<cel::Value> Interpreter::cel(const Where& at, std::string_view text) {
  return cel(at, text, expression(text));
}

Tried<cel::Value> Interpreter::cel(const Where& at, std::string_view text, Expression& e) {
  if (!e.program) {
    auto ast = cel::parse(text);
    if (!ast) {
      return err(Failure::invalid(
          at.text(), fmt::format("`{}` is not valid CEL: {}", text, cel::describe(ast.error()))));
    }
    e.program.emplace(cel::Program::compile(**ast));
  }
  cel::Value v = e.program->evaluate(Variables(*this), cel_limits_);
  if (!v.is_error()) return v;
  return err(cel_failure(at, text, v));
}

Failure Interpreter::cel_failure(const Where& at, std::string_view text,
                                 const cel::Value& v) const {
  switch (v.stop()) {
    case cel::Stop::none:
      return Failure::invalid(at.text(), fmt::format("`{}`: {}", text, v.message()));
    case cel::Stop::time:
      return overtime(at.text());
    case cel::Stop::list:
    case cel::Stop::string:
      return oversize(at.text());
    case cel::Stop::cost:
      break;
  }
  // The cost budget is a bound too: no `onError` can make the value cheaper.
  return Failure::limit(at.text(), fmt::format("`{}`: {}", text, v.message()));
}

Tried<std::string> Interpreter::text(std::string_view at, const json::Value& v) {
  return text(Where(at), v);
}

Tried<std::string> Interpreter::text(const Where& at, const json::Value& v) {
  VELMO_TRY(auto got, eval(at, v));
  if (!got.is_string()) {
    return err(
        Failure::invalid(at.text(), fmt::format("a text is needed here, not {}", kind_name(got))));
  }
  return std::move(got.get_ref<std::string&>());
}

Tried<json::Value> Interpreter::values(std::string_view at, const json::Value& v) {
  VELMO_TRY(auto got, eval(at, v));
  if (!got.is_object()) {
    return err(Failure::invalid(
        std::string(at),
        fmt::format("a record's values are an object of its fields, not {}", kind_name(got))));
  }
  return got;
}

Tried<json::Value> Interpreter::id(std::string_view at, const json::Value& v) {
  VELMO_TRY(auto got, eval(at, v));
  if (!got.is_number() && !got.is_string()) {
    return err(Failure::invalid(
        std::string(at),
        fmt::format("a record's id is a text or a number, not {}", kind_name(got))));
  }
  return got;
}

Tried<json::Value> Interpreter::conditions(std::string_view at,
                                           const std::vector<Condition>& where) {
  json::Value out = json::Value::array();
  for (std::size_t i = 0; i < where.size(); ++i) {
    const Condition& c = where[i];
    VELMO_TRY(auto value, eval(fmt::format("{}/where/{}/value", at, i), c.value));
    json::Value one = json::Value::object();
    one["field"] = c.field;
    one["op"] = store::records::name(c.op);
    one["value"] = std::move(value);
    out.push_back(std::move(one));
  }
  return out;
}

void Interpreter::bind(std::string_view name, json::Value v) {
  bind(name, Slot::of(std::move(v)));
}

void Interpreter::set(std::string_view name, json::Value v) {
  set(name, Slot::of(std::move(v)));
}

void Interpreter::bind(std::string_view name, Slot&& v) {
  for (std::size_t i = scope_starts.back(); i < variables.size(); ++i) {
    if (cel::same_text(variables[i].first, name)) {
      replace(variables[i].second, v);
      return;
    }
  }
  add(name, std::move(v));
}

const Slot* Interpreter::bound(std::string_view name) const {
  for (auto v = variables.rbegin(); v != variables.rend(); ++v) {
    if (cel::same_text(v->first, name)) return &v->second;
  }
  return nullptr;
}

Slot* Interpreter::bound(std::string_view name) {
  return const_cast<Slot*>(std::as_const(*this).bound(name));
}

void Interpreter::set(std::string_view name, Slot&& v) {
  if (Slot* slot = bound(name)) return replace(*slot, v);
  add(name, std::move(v));
}

void Interpreter::add(std::string_view name, Slot&& v) {
  add(name) = std::move(v);
}

Slot& Interpreter::add(std::string_view name) {
  // Names are short: a loop over them costs less than the library's search.
  if (!dotted_ && std::any_of(name.begin(), name.end(), [](char c) { return c == '.'; })) {
    dotted_ = true;
  }
  return variables
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
      .second;
}

void Interpreter::replace(Slot& slot, Slot& v) {
  keep_lent(slot);
  // Swapped, not assigned: the old value goes with `v`, and no value moves
  // through a temporary on the way.
  slot.json.swap(v.json);
  slot.cel = std::move(v.cel);
  slot.lent = v.lent;
  slot.later = v.later;
  slot.unmade = v.unmade;
}

}  // namespace velmo_core::flows::run
