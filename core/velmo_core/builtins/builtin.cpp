#include "velmo_core/builtins/builtin.hpp"

namespace velmo_core::builtins {
namespace {
constexpr std::array<std::string_view, 4> names = {"web", "llm", "mail", "whatsapp"};
}

std::string_view name(BuiltIn b) {
  return names[static_cast<std::size_t>(b)];
}

void to_json(json::Value& out, BuiltIn b) {
  out = std::string(name(b));
}

}  // namespace velmo_core::builtins

namespace velmo_core::json {

void Read<builtins::BuiltIn>::read(Reader& r, builtins::BuiltIn& out) {
  static constexpr std::array<std::string_view, 4> names = {"web", "llm", "mail", "whatsapp"};
  // Only the string form: a service is never written as {"web": null}.
  if (r.peek() != Token::string) r.invalid_type("a string");
  out = static_cast<builtins::BuiltIn>(r.variant(names));
}

}  // namespace velmo_core::json
