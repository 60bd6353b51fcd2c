#pragma once
// The documents a schema may name without any network: the draft 2020-12
// meta-schema and its vocabulary meta-schemas.

#include <span>
#include <string_view>

namespace velmo_core::schema {

struct Builtin {
  std::string_view uri;   // the address it is known by, without a fragment
  std::string_view text;  // its JSON text
};

// Every built-in document, the meta-schema first.
std::span<const Builtin> builtins();

}  // namespace velmo_core::schema
