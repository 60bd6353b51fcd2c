#pragma once
// The `roles` and `access` sections: what the members of each role may do on
// each table, and which role a user gets who has none assigned. Everything
// is refused unless a role allows it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/model/map.hpp"

namespace velmo_core::model {

enum class Op { read, create, update, delete_ };

// "read", "create", "update", "delete".
std::string_view op_name(Op op);

// The fields restricted for a role on one table.
struct RuleFields {
  std::vector<std::string> hidden;     // never returned, filtered, sorted on or written
  std::vector<std::string> read_only;  // seen, not written
};

// What a role may do on one table.
struct TableRule {
  std::vector<Op> ops;                // in document order; anything not listed is refused
  std::optional<std::string> filter;  // CEL over `record`, `user` and `now`
  RuleFields fields;
};

struct Role {
  std::optional<std::string> label;
  bool admin = false;         // gives and takes the app's roles
  bool scripts_only = false;  // for `runAs` only: never assigned to a user
  Map<TableRule> tables;      // by table name, or "*" for every table
};

// The roles of users with none assigned; none gives no access.
struct Access {
  std::optional<std::string> signed_in;
  std::optional<std::string> public_;  // visitors who are not signed in
};

}  // namespace velmo_core::model

namespace velmo_core::json {
template <>
struct Read<model::Op> {
  static void read(Reader& r, model::Op& out);
};
template <>
struct Read<model::RuleFields> {
  static void read(Reader& r, model::RuleFields& out);
};
template <>
struct Read<model::TableRule> {
  static void read(Reader& r, model::TableRule& out);
};
template <>
struct Read<model::Role> {
  static void read(Reader& r, model::Role& out);
};
template <>
struct Read<model::Access> {
  static void read(Reader& r, model::Access& out);
};
}  // namespace velmo_core::json
