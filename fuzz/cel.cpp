// CEL: the model's parse and static check of an expression, then its compiled
// program run on a few bound variables, with and without constant folding,
// under small bounds of cost, list and string size.

#include <optional>
#include <string>

#include "fuzz.hpp"
#include "velmo_core/cel/program.hpp"
#include "velmo_core/expr/expr.hpp"
#include "velmo_core/flows/values.hpp"
#include "velmo_core/json/reader.hpp"

namespace cel = velmo_core::cel;
namespace expr = velmo_core::expr;
namespace json = velmo_core::json;
namespace values = velmo_core::flows::values;
using velmo_fuzz::check;

namespace {

// Two tables: orders (name, total, customer -> customers) and customers.
class Tables final : public expr::Tables {
 public:
  // The outer optional tells whether the table has the field, the inner one which table it refers
  // to. So orders.customer gives "customers", orders.total gives an engaged optional holding an
  // empty one, and orders.color gives nullopt. A plain field returned as nullopt would read as
  // unknown.
  std::optional<std::optional<std::string>> field(std::string_view table,
                                                  std::string_view field) const override {
    if (table == "orders") {
      if (field == "customer") return std::optional<std::string>("customers");
      if (field == "name" || field == "total" || field == "id") {
        return std::optional<std::string>();
      }
    }
    if (table == "customers" && (field == "name" || field == "id")) {
      return std::optional<std::string>();
    }
    return std::nullopt;
  }
};

// Built once, on the first call, and shared by every later input, so nothing in it may depend on
// the input being run.
const cel::Bindings& bindings() {
  static const cel::Bindings b = [] {
    cel::Bindings b(&values::functions());
    auto record = json::parse(
        R"({"id":"a1","name":"Ada","total":12.5,"count":3,"tags":["x","y"],"customer":{"id":"c1","name":"Bo"}})");
    b.set("record", values::from_json(*record));
    auto user = json::parse(R"({"id":"u1","email":"u@example.com","roles":["admin"]})");
    b.set("user", values::from_json(*user));
    b.set("now", cel::Value::timestamp({1'700'000'000, 0}));
    b.set("n", cel::Value::int_(-7));
    b.set("u", cel::Value::uint(7));
    b.set("d", cel::Value::double_(0.5));
    b.set("s", cel::Value::string("héllo wörld"));
    // The length is given because the first byte is NUL: built from the bare literal, the string
    // would be empty.
    b.set("b", cel::Value::bytes(std::string("\x00\xff", 2)));
    return b;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = velmo_fuzz::text(data, size);

  auto parsed = expr::Expr::parse(text);
  if (!parsed.ok()) {
    check(!parsed.error().message.empty(), "a parse failure says why");
    // The position may equal the size, for a failure at the very end of the text.
    check(parsed.error().position <= size, "a parse failure stands within the text");
    return 0;
  }
  const Tables tables;
  // The scope is wider than the bindings: screen and item are declared here for the check, but
  // bindings() sets neither.
  expr::Scope scope;
  scope.record = true;
  scope.record_table = "orders";
  scope.user = true;
  scope.now = true;
  scope.screen = std::vector<std::string_view>{"id", "mode"};
  scope.screen_record = "customers";
  scope.record_variables = {{"item", "orders"}};
  scope.plain_variables = {"n", "u", "d", "s", "b"};
  // Findings don't end the run. An expression the check objects to is still compiled and
  // evaluated, so evaluation has to cope with it too.
  for (const auto& finding : parsed->check(scope, tables)) (void)finding.text();

  cel::Limits limits;
  limits.max_cost = 100'000;
  limits.max_list = 10'000;
  limits.max_string = 1 << 16;
  for (bool fold : {true, false}) {
    const cel::Program program = cel::Program::compile(parsed->root(), {.fold_constants = fold});
    const cel::Value result = program.evaluate(bindings(), limits);
    // An error is an ordinary outcome here; only a real value is turned into JSON. The folded and
    // unfolded results are not compared.
    if (!result.is_error()) (void)values::to_json(result, 1 << 20);
  }
  return 0;
}
