#pragma once
// The built-in services as the services themselves name them. The set is the
// model's (a script declares it in its `services`); its order is fixed: the
// order in which lists of services are told.

#include <array>

#include "velmo_core/model/builtin.hpp"

namespace velmo_core::builtins {

using model::BuiltIn;
using model::name;

inline constexpr std::array<BuiltIn, 4> all = {BuiltIn::web, BuiltIn::llm, BuiltIn::mail,
                                               BuiltIn::whatsapp};

}  // namespace velmo_core::builtins
