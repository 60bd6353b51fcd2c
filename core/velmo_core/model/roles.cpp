/*
 * Fills the role and access types from JSON and names the operations. A `Role` reads its `tables`
 * as a map of `TableRule`, and each rule in turn reads its `ops` through `Read<Op>` and its
 * `fields` through `Read<RuleFields>`.
 */
#include "velmo_core/model/roles.hpp"

#include <array>

namespace velmo_core::model {
namespace {
// Indexed by the enum's value, so the order must follow `Op`.
constexpr std::array<std::string_view, 4> op_names = {"read", "create", "update", "delete"};
}

std::string_view op_name(Op op) {
  return op_names[static_cast<std::size_t>(op)];
}

}  // namespace velmo_core::model

namespace velmo_core::json {

void Read<model::Op>::read(Reader& r, model::Op& out) {
  // The position found becomes the `Op`: "update" is at 2, which is `Op::update`. A new operation
  // needs the same place here, in `op_names` and in the enum.
  static constexpr std::array<std::string_view, 4> names = {"read", "create", "update", "delete"};
  out = static_cast<model::Op>(r.variant(names));
}

void Read<model::RuleFields>::read(Reader& r, model::RuleFields& out) {
  r.record("RuleFields", Unknown::skip, defaulted("hidden", out.hidden),
           defaulted("readOnly", out.read_only));
}

void Read<model::TableRule>::read(Reader& r, model::TableRule& out) {
  r.record("TableRule", Unknown::skip, required("ops", out.ops), optional("filter", out.filter),
           defaulted("fields", out.fields));
}

void Read<model::Role>::read(Reader& r, model::Role& out) {
  r.record("Role", Unknown::skip, optional("label", out.label), defaulted("admin", out.admin),
           defaulted("scriptsOnly", out.scripts_only), required("tables", out.tables));
}

void Read<model::Access>::read(Reader& r, model::Access& out) {
  r.record("Access", Unknown::skip, optional("signedIn", out.signed_in),
           optional("public", out.public_));
}

}  // namespace velmo_core::json
