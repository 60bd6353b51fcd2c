#include "velmo_core/model/builtin.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace velmo_core::model {
namespace {
constexpr std::array<std::string_view, 4> builtin_names = {"web", "llm", "mail", "whatsapp"};
}

std::string_view name(BuiltIn b) {
  return builtin_names[static_cast<std::size_t>(b)];
}

void to_json(json::Value& out, BuiltIn b) {
  out = std::string(name(b));
}

}  // namespace velmo_core::model

namespace velmo_core::json {

void Read<model::BuiltIn>::read(Reader& r, model::BuiltIn& out) {
  // Only the string form: a service is never written as {"web": null}.
  if (r.peek() != Token::string) r.invalid_type("a string");
  out = static_cast<model::BuiltIn>(r.variant(model::builtin_names));
}

}  // namespace velmo_core::json
