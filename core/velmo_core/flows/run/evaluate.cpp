// Step values: flow values evaluated against the run's variables, CEL
// compiled once per text and run under the run's bounds, and the variables
// themselves.

#include <fmt/format.h>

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

}  // namespace

// The run's variables as CEL sees them: the scopes walked innermost first,
// nothing copied.
class Interpreter::Variables final : public cel::Activation {
 public:
  explicit Variables(const Interpreter& in) : in_(in) {}

  const cel::Value* find(std::string_view name) const override {
    for (auto scope = in_.scopes.rbegin(); scope != in_.scopes.rend(); ++scope) {
      for (const auto& [n, slot] : *scope) {
        if (cel::same_text(n, name)) return &slot.cel;
      }
    }
    return nullptr;
  }
  const cel::Functions* functions() const override { return &values::functions(); }
  bool dotted() const override { return in_.dotted_; }

 private:
  const Interpreter& in_;
};

Tried<json::Value> Interpreter::eval(std::string_view at, const json::Value& v) {
  // Flow values are the script's own JSON, which the reader bounds in depth:
  // this recursion is as deep as the script's text.
  if (const std::string* s = cel_text(v)) {
    std::string_view expression = std::string_view(*s).substr(1);
    if (auto plain = named(expression)) return std::move(*plain);
    auto value = cel(at, expression);
    if (!value) return err(std::move(value).error());
    auto converted = values::to_json(*value, limits.bytes * text_per_estimate);
    if (!converted) {
      if (converted.error().too_large) return err(oversize(std::string(at)));
      return err(Failure::invalid(std::string(at), std::move(converted).error().message));
    }
    VELMO_CHECK(within(at, *converted));
    return std::move(converted).value();
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    std::string item_at(at);
    item_at += '/';
    const std::size_t base = item_at.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      item_at.resize(base);
      item_at += std::to_string(i);
      VELMO_TRY(auto item, eval(item_at, v[i]));
      out.push_back(std::move(item));
    }
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, member] : v.items()) {
      VELMO_TRY(auto item, eval(flows::pointer(at, key), member));
      out[key] = std::move(item);
    }
    return out;
  }
  return v;
}

std::optional<json::Value> Interpreter::named(std::string_view expression) const {
  std::string_view t = text::trim(expression);
  std::size_t dot = t.find('.');
  std::string_view head = t.substr(0, dot);
  if (!identifier(head)) return std::nullopt;
  std::vector<std::string_view> path;
  while (dot != std::string_view::npos) {
    std::size_t next = t.find('.', dot + 1);
    std::string_view element =
        t.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
    if (!identifier(element)) return std::nullopt;
    path.push_back(element);
    dot = next;
  }
  const Slot* slot = nullptr;
  for (auto scope = scopes.rbegin(); scope != scopes.rend() && !slot; ++scope) {
    for (const auto& [n, s] : *scope) {
      if (n == head) {
        slot = &s;
        break;
      }
    }
  }
  if (!slot) return std::nullopt;
  const json::Value* at = &slot->json;
  for (std::string_view element : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(element);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return copy(*at);
}

Tried<cel::Value> Interpreter::cel(std::string_view at, std::string_view expression) {
  auto found = programs.find(expression);
  if (found == programs.end()) {
    auto ast = cel::parse(expression);
    if (!ast) {
      return err(Failure::invalid(
          std::string(at),
          fmt::format("`{}` is not valid CEL: {}", expression, cel::describe(ast.error()))));
    }
    found = programs.emplace(std::string(expression), cel::Program::compile(**ast)).first;
  }
  cel::Value v = found->second.evaluate(Variables(*this), cel_limits_);
  if (!v.is_error()) return v;
  switch (v.stop()) {
    case cel::Stop::none:
      return err(
          Failure::invalid(std::string(at), fmt::format("`{}`: {}", expression, v.message())));
    case cel::Stop::time:
      return err(overtime(std::string(at)));
    case cel::Stop::list:
    case cel::Stop::string:
      return err(oversize(std::string(at)));
    case cel::Stop::cost:
      break;
  }
  // The cost budget is a bound too: no `onError` can make the value cheaper.
  return err(Failure::limit(std::string(at), fmt::format("`{}`: {}", expression, v.message())));
}

Tried<std::string> Interpreter::text(std::string_view at, const json::Value& v) {
  VELMO_TRY(auto got, eval(at, v));
  if (!got.is_string()) {
    return err(Failure::invalid(std::string(at),
                                fmt::format("a text is needed here, not {}", kind_name(got))));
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
  if (name.find('.') != std::string_view::npos) dotted_ = true;
  Scope& scope = scopes.back();
  for (auto& [n, slot] : scope) {
    if (n == name) {
      slot = Slot::of(std::move(v));
      return;
    }
  }
  scope.emplace_back(std::string(name), Slot::of(std::move(v)));
}

void Interpreter::set(std::string_view name, json::Value v) {
  for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
    for (auto& [n, slot] : *scope) {
      if (n == name) {
        slot = Slot::of(std::move(v));
        return;
      }
    }
  }
  bind(name, std::move(v));
}

}  // namespace velmo_core::flows::run
