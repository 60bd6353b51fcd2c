/*
 * Fills the argument records of flow steps from JSON and answers questions about a step's kind.
 * Each read names the record and binds JSON members to fields as required, optional or defaulted;
 * a caller reaches it through json::from_value, as step::typed does, which turns a failure into a
 * problem. These readers check one record at a time and leave rules that depend on the step's kind
 * to others. Kind's methods then work on the finished variant, with no state beyond it.
 */
#include "velmo_core/flows/step.hpp"

#include "velmo_core/flows/kind_rules.hpp"

namespace velmo_core::json {

using json::defaulted;
using json::optional;
using json::required;

void Read<flows::One>::read(Reader& r, flows::One& out) {
  r.record("One", Unknown::refuse, required("table", out.table), required("id", out.id));
}

void Read<flows::Write>::read(Reader& r, flows::Write& out) {
  // Create and update share this record, so the reader can neither insist on an id nor forbid one.
  r.record("Write", Unknown::refuse, required("table", out.table), optional("id", out.id),
           required("values", out.values));
}

void Read<flows::Condition>::read(Reader& r, flows::Condition& out) {
  r.record("Condition", Unknown::refuse, required("field", out.field), required("op", out.op),
           defaulted("value", out.value));
}

void Read<flows::Search>::read(Reader& r, flows::Search& out) {
  r.record("Search", Unknown::refuse, required("text", out.text), defaulted("fields", out.fields));
}

void Read<flows::List>::read(Reader& r, flows::List& out) {
  r.record("List", Unknown::refuse, required("table", out.table), defaulted("where", out.where),
           optional("search", out.search), defaulted("sort", out.sort),
           optional("limit", out.limit), optional("offset", out.offset));
}

void Read<flows::Measure>::read(Reader& r, flows::Measure& out) {
  // The field isn't tied to the function here: a measure giving only its function reads, and field
  // stays nullopt.
  r.record("Measure", Unknown::refuse, required("function", out.function),
           optional("field", out.field));
}

void Read<flows::Aggregate>::read(Reader& r, flows::Aggregate& out) {
  // The JSON member is groupBy although the field is group_by; renaming the string would change
  // what flows may write.
  r.record("Aggregate", Unknown::refuse, required("table", out.table),
           defaulted("where", out.where), defaulted("groupBy", out.group_by),
           required("measures", out.measures));
}

void Read<flows::Http>::read(Reader& r, flows::Http& out) {
  r.record("Http", Unknown::refuse, optional("method", out.method), required("url", out.url),
           defaulted("headers", out.headers), optional("body", out.body),
           optional("auth", out.auth));
}

void Read<flows::Log>::read(Reader& r, flows::Log& out) {
  r.record("Log", Unknown::refuse, optional("level", out.level), required("message", out.message),
           optional("fields", out.fields));
}

}  // namespace velmo_core::json

namespace velmo_core::flows {
namespace {

// Inherits every lambda's call operator into one overload set, so std::visit picks the lambda by
// the alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view Kind::name() const {
  // There is no catch-all lambda, so a new alternative in Kind won't compile until it is named
  // here. The explicit return types matter: std::visit needs one common type, and o.name would
  // otherwise be returned as a std::string copy. For an Other named "mail" the view points into
  // that Other's own string, so it must not outlive the Kind or a change to it.
  return std::visit(Overload{
                        [](const If&) -> std::string_view { return "if"; },
                        [](const ForEach&) -> std::string_view { return "forEach"; },
                        [](const Set&) -> std::string_view { return "set"; },
                        [](const Return&) -> std::string_view { return "return"; },
                        [](const Refuse&) -> std::string_view { return "refuse"; },
                        [](const Get&) -> std::string_view { return "get"; },
                        [](const List&) -> std::string_view { return "list"; },
                        [](const Create&) -> std::string_view { return "create"; },
                        [](const Update&) -> std::string_view { return "update"; },
                        [](const Delete&) -> std::string_view { return "delete"; },
                        [](const Aggregate&) -> std::string_view { return "aggregate"; },
                        [](const Http&) -> std::string_view { return "http"; },
                        [](const Log&) -> std::string_view { return "log"; },
                        [](const Other& o) -> std::string_view { return o.name; },
                    },
                    value);
}

bool Kind::writes() const {
  return rules::writes(*this);
}

// Takes the whole kind because an Other's type alone doesn't tell "mail" from "pdf"; its name
// does.
std::optional<builtins::BuiltIn> Kind::service() const {
  return rules::service(*this);
}

}  // namespace velmo_core::flows
