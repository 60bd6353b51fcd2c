#pragma once
// A script's flow in memory: its steps, each of one kind with the kind's
// arguments. Arguments the run computes stay flow values (JSON, where a
// string starting with "=" is CEL); the interpreter evaluates them.
//
// Steps are made only by `flows::parse` (analysis.hpp). A step owns its kind
// and a kind owns its nested step lists; nothing is shared.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/model/problem.hpp"
#include "velmo_core/store/records/query.hpp"

namespace velmo_core::flows {

using Value = json::Value;
// Members in the order written.
using Map = std::vector<std::pair<std::string, Value>>;

struct Step;
using Steps = std::vector<Step>;

// ---- argument records (members in the order of their positional form) ----

struct One {
  std::string table;
  Value id;
};

struct Write {
  std::string table;
  std::optional<Value> id;  // `create` has none
  Value values;
};

struct Condition {
  std::string field;
  store::records::Operator op = store::records::Operator::eq;
  Value value;  // null when absent
};

struct Search {
  Value text;
  std::vector<std::string> fields;  // empty: every text field
};

struct List {
  std::string table;
  std::vector<Condition> where;
  std::optional<Search> search;
  std::vector<store::records::SortBy> sort;
  std::optional<Value> limit;
  std::optional<Value> offset;
};

struct Measure {
  store::records::Function function = store::records::Function::count;
  std::optional<std::string> field;
};

struct Aggregate {
  std::string table;
  std::vector<Condition> where;
  std::vector<std::string> group_by;
  std::vector<std::pair<std::string, Measure>> measures;  // in the order written
};

struct Http {
  std::optional<std::string> method;  // the interpreter sends GET without one
  Value url;
  Map headers;
  std::optional<Value> body;
  std::optional<std::string> auth;  // a secret's name
};

struct Log {
  std::optional<std::string> level;  // the interpreter logs at info without one
  Value message;
  std::optional<Value> fields;
};

// ---- kinds ----

// What a step does: 14 variants, in this order. `Other` holds the kinds
// whose arguments only their own services read.
struct Kind {
  struct If {
    std::string condition;  // the CEL after "="; empty when not CEL
    Steps then, otherwise;
  };
  struct ForEach {
    Value in;
    std::string as;
    Steps body;
  };
  struct Set {
    Map values;
  };
  struct Return {
    Value value;
  };
  struct Refuse {
    Value value;
  };
  struct Get {
    One args;
  };
  struct List {
    flows::List args;
  };
  struct Create {
    Write args;
  };
  struct Update {
    Write args;
  };
  struct Delete {
    One args;
  };
  struct Aggregate {
    flows::Aggregate args;
  };
  struct Http {
    flows::Http args;
  };
  struct Log {
    flows::Log args;
  };
  // scrape, ask, mail, whatsapp, excel, pdf, files, askFolder
  struct Other {
    std::string name;
    Map args;
  };

  std::variant<If, ForEach, Set, Return, Refuse, Get, List, Create, Update, Delete, Aggregate, Http,
               Log, Other>
      value;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // Its key in a step's JSON: "if", "forEach", ..., or an Other's name.
  std::string_view name() const;
  // Whether the kind writes records or sends or writes something outside
  // the run (before* flows may not).
  bool writes() const;
  // The built-in service the kind needs, if any.
  std::optional<builtins::BuiltIn> service() const;
};

struct Step {
  std::optional<std::string> id;
  Kind kind;
  std::optional<Steps> on_error;  // present (maybe empty) when written
};

// The 21 kind keys in the order the readers look for them.
inline constexpr std::string_view kind_keys[] = {
    "if",     "forEach", "set",      "return",    "refuse", "get",   "list",
    "create", "update",  "delete",   "aggregate", "http",   "log",   "scrape",
    "ask",    "mail",    "whatsapp", "excel",     "pdf",    "files", "askFolder"};

namespace step {

// Reads a kind's arguments as a T; on a reader failure appends the problem
// {at, message} and gives nothing.
template <class T>
std::optional<T> typed(std::string_view at, const Value& v, std::vector<model::Problem>& problems) {
  auto read = json::from_value<T>(v);
  if (!read.ok()) {
    problems.emplace_back(at, read.error().message);
    return std::nullopt;
  }
  return std::move(read).value();
}

}  // namespace step
}  // namespace velmo_core::flows

namespace velmo_core::json {

// Flow readers refuse a member they don't know, unlike the model's readers.
template <>
struct Read<flows::One> {
  static void read(Reader& r, flows::One& out);
};
template <>
struct Read<flows::Write> {
  static void read(Reader& r, flows::Write& out);
};
template <>
struct Read<flows::Condition> {
  static void read(Reader& r, flows::Condition& out);
};
template <>
struct Read<flows::Search> {
  static void read(Reader& r, flows::Search& out);
};
template <>
struct Read<flows::List> {
  static void read(Reader& r, flows::List& out);
};
template <>
struct Read<flows::Measure> {
  static void read(Reader& r, flows::Measure& out);
};
template <>
struct Read<flows::Aggregate> {
  static void read(Reader& r, flows::Aggregate& out);
};
template <>
struct Read<flows::Http> {
  static void read(Reader& r, flows::Http& out);
};
template <>
struct Read<flows::Log> {
  static void read(Reader& r, flows::Log& out);
};

}  // namespace velmo_core::json
