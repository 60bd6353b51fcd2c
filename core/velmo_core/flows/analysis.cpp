#include "velmo_core/flows/analysis.hpp"

#include <algorithm>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/expr/expr.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/scripts.hpp"

namespace velmo_core::flows {
namespace {

std::string kinds_list() {
  std::string out;
  for (std::string_view k : kind_keys) {
    if (!out.empty()) out += ", ";
    out += "`";
    out += k;
    out += "`";
  }
  return out;
}

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A nested list of steps: read when it is an array, else empty.
Steps nested(const Value* v, const std::string& at, std::vector<model::Problem>& problems) {
  if (!v || !v->is_array()) return {};
  Parsed inner = parse(at, *v);
  problems.insert(problems.end(), std::make_move_iterator(inner.problems.begin()),
                  std::make_move_iterator(inner.problems.end()));
  return std::move(inner.steps);
}

std::optional<Map> map_of(const std::string& at, const Value& v,
                          std::vector<model::Problem>& problems) {
  return step::typed<Map>(at, v, problems);
}

std::optional<Kind> read_kind(std::string_view key, const std::string& kp, const Value& v,
                              std::vector<model::Problem>& problems) {
  if (key == "if") {
    Kind::If k;
    const Value* condition = member(v, "condition");
    if (condition && condition->is_string()) {
      const std::string& text = condition->get_ref<const std::string&>();
      if (!text.empty() && text[0] == '=') k.condition = text.substr(1);
    }
    k.then = nested(member(v, "then"), pointer(kp, "then"), problems);
    k.otherwise = nested(member(v, "else"), pointer(kp, "else"), problems);
    return Kind{std::move(k)};
  }
  if (key == "forEach") {
    Kind::ForEach k;
    if (const Value* in = member(v, "in")) k.in = *in;
    if (const Value* as = member(v, "as"); as && as->is_string()) k.as = as->get<std::string>();
    k.body = nested(member(v, "do"), pointer(kp, "do"), problems);
    return Kind{std::move(k)};
  }
  if (key == "set") {
    auto m = map_of(kp, v, problems);
    if (!m) return std::nullopt;
    return Kind{Kind::Set{std::move(*m)}};
  }
  if (key == "return") return Kind{Kind::Return{v}};
  if (key == "refuse") return Kind{Kind::Refuse{v}};
  auto wrap = [](auto&& args, auto tag) -> std::optional<Kind> {
    if (!args) return std::nullopt;
    using K = decltype(tag);
    return Kind{K{std::move(*args)}};
  };
  if (key == "get") return wrap(step::typed<One>(kp, v, problems), Kind::Get{});
  if (key == "delete") return wrap(step::typed<One>(kp, v, problems), Kind::Delete{});
  if (key == "create") return wrap(step::typed<Write>(kp, v, problems), Kind::Create{});
  if (key == "update") return wrap(step::typed<Write>(kp, v, problems), Kind::Update{});
  if (key == "list") return wrap(step::typed<List>(kp, v, problems), Kind::List{});
  if (key == "aggregate") return wrap(step::typed<Aggregate>(kp, v, problems), Kind::Aggregate{});
  if (key == "http") return wrap(step::typed<Http>(kp, v, problems), Kind::Http{});
  if (key == "log") return wrap(step::typed<Log>(kp, v, problems), Kind::Log{});
  auto m = map_of(kp, v, problems);
  if (!m) return std::nullopt;
  return Kind{Kind::Other{std::string(key), std::move(*m)}};
}

void parse_item(const std::string& p, const Value& item, Parsed& out) {
  if (!item.is_object()) {
    out.problems.emplace_back(p, "a step is an object");
    return;
  }
  std::vector<std::string_view> found;
  for (std::string_view k : kind_keys) {
    if (item.contains(k)) found.push_back(k);
  }
  if (found.empty()) {
    out.problems.emplace_back(p, "a step needs its kind, one key among " + kinds_list());
    return;
  }
  if (found.size() > 1) {
    out.problems.emplace_back(p, "a step has one kind: `" + std::string(found[0]) + "` and `" +
                                     std::string(found[1]) +
                                     "` are two steps, one after the other");
    return;
  }
  Step step;
  if (const Value* id = member(item, "id"); id && id->is_string()) step.id = id->get<std::string>();
  if (const Value* on_error = member(item, "onError")) {
    step.on_error = nested(on_error, pointer(p, "onError"), out.problems);
  }
  const std::string kp = pointer(p, found[0]);
  auto kind = read_kind(found[0], kp, *member(item, found[0]), out.problems);
  if (!kind) return;
  step.kind = std::move(*kind);
  out.steps.push_back(std::move(step));
}

}  // namespace

Parsed parse(std::string_view at, const std::vector<Value>& items) {
  Parsed out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    parse_item(std::string(at) + "/" + std::to_string(i), items[i], out);
  }
  return out;
}

Parsed parse(std::string_view at, const Value& items) {
  Parsed out;
  if (!items.is_array()) return out;
  std::size_t i = 0;
  for (const Value& item : items)
    parse_item(std::string(at) + "/" + std::to_string(i++), item, out);
  return out;
}

void walk(std::string_view at, const Steps& steps,
          const std::function<void(const std::string&, const Step&)>& visit) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string p = std::string(at) + "/" + std::to_string(i);
    visit(p, step);
    const std::string kp = pointer(p, step.kind.name());
    if (const auto* k = step.kind.as<Kind::If>()) {
      walk(pointer(kp, "then"), k->then, visit);
      walk(pointer(kp, "else"), k->otherwise, visit);
    } else if (const auto* k = step.kind.as<Kind::ForEach>()) {
      walk(pointer(kp, "do"), k->body, visit);
    }
    if (step.on_error) walk(pointer(p, "onError"), *step.on_error, visit);
  }
}

void cel_in(std::string_view at, const Value& value,
            std::vector<std::pair<std::string, std::string_view>>& out) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '=') out.emplace_back(std::string(at), std::string_view(s).substr(1));
  } else if (value.is_array()) {
    std::size_t n = 0;
    for (const Value& item : value) cel_in(std::string(at) + "/" + std::to_string(n++), item, out);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) cel_in(pointer(at, key), item, out);
  }
}

std::string pointer(std::string_view at, std::string_view key) {
  std::string out(at);
  out += '/';
  out += json::pointer_token(key);
  return out;
}

std::optional<std::string> host(const Value& url) {
  if (!url.is_string()) return std::nullopt;
  const std::string& text = url.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::string literal;
  const bool cel = text[0] == '=';
  if (cel) {
    auto parsed = expr::Expr::parse(std::string_view(text).substr(1));
    if (!parsed.ok()) return std::nullopt;
    // Follow the left operands of a concatenation down to its first part.
    const cel::Node* node = &parsed->root();
    while (node->kind == cel::NodeKind::call && node->name == "_+_" && !node->has_target &&
           node->kids.size() == 2) {
      node = &node->kids[0];
    }
    if (node->kind != cel::NodeKind::literal || node->value.kind() != cel::Kind::string) {
      return std::nullopt;
    }
    literal = std::string(node->value.as_string());
  } else {
    literal = text;
  }
  constexpr std::string_view scheme = "https://";
  if (literal.size() < 8 || literal.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  const std::size_t start = scheme.size();
  const std::size_t end = std::min(literal.find_first_of("/?#", start), literal.size());
  std::string_view authority = std::string_view(literal).substr(start, end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const std::size_t colon = authority.find(':');
  const bool port = colon != std::string_view::npos;
  std::string_view name = authority.substr(0, colon);
  if (name.empty()) return std::nullopt;
  // A literal that ends with its host may be continued by the next operand.
  if (cel && !port && end == literal.size()) return std::nullopt;
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Touches Touches::of(const Steps& steps) {
  Touches t;
  walk("", steps, [&](const std::string&, const Step& step) {
    const Kind& k = step.kind;
    if (const auto* s = k.as<Kind::Get>()) t.reads.insert(s->args.table);
    if (const auto* s = k.as<Kind::List>()) t.reads.insert(s->args.table);
    if (const auto* s = k.as<Kind::Aggregate>()) t.reads.insert(s->args.table);
    if (const auto* s = k.as<Kind::Create>()) t.writes.insert(s->args.table);
    if (const auto* s = k.as<Kind::Update>()) t.writes.insert(s->args.table);
    if (const auto* s = k.as<Kind::Delete>()) t.writes.insert(s->args.table);
    if (const auto* s = k.as<Kind::Http>()) {
      if (auto h = host(s->args.url)) {
        t.hosts.insert(std::move(*h));
      } else {
        t.computed_hosts = true;
      }
    }
    if (auto service = k.service();
        service && std::find(t.services.begin(), t.services.end(), *service) == t.services.end()) {
      t.services.push_back(*service);
    }
  });
  std::sort(t.services.begin(), t.services.end());
  return t;
}

Value Touches::to_json() const {
  Value out = Value::object();
  out["reads"] = Value(std::vector<std::string>(reads.begin(), reads.end()));
  out["writes"] = Value(std::vector<std::string>(writes.begin(), writes.end()));
  out["hosts"] = Value(std::vector<std::string>(hosts.begin(), hosts.end()));
  out["computedHosts"] = computed_hosts;
  Value services_json = Value::array();
  for (builtins::BuiltIn b : services) services_json.push_back(std::string(builtins::name(b)));
  out["services"] = std::move(services_json);
  return out;
}

}  // namespace velmo_core::flows

namespace velmo_core::model {

std::optional<flows::Steps> Script::flow() const {
  if (!steps) return std::nullopt;
  return flows::parse("/steps", *steps).steps;
}

}  // namespace velmo_core::model
