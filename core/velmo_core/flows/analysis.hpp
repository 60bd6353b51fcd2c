#pragma once
// Reading and analysing flows without running them: steps from JSON with
// their problems at JSON pointers, walking every step, finding the CEL
// inside flow values, and what a flow reads, writes and calls. All pure;
// safe from any number of threads.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmo_core/flows/step.hpp"

namespace velmo_core::flows {

struct Parsed {
  Steps steps;
  std::vector<model::Problem> problems;  // in the order found
};

// Reads the list at pointer `at`. A malformed step is left out (its
// problems kept) and the reading goes on with the next item.
Parsed parse(std::string_view at, const std::vector<Value>& items);
Parsed parse(std::string_view at, const Value& items);

// ---- a flow read in place ----
//
// The same steps for readers that only look, such as the model check, which
// reads every flow of an app at every check: each text and value is a view
// into the items `borrowed::parse` was given, which must outlive the steps.
// It reads as `parse` reads, with the same problems in the same order.
namespace borrowed {

using Map = std::vector<std::pair<std::string_view, const Value*>>;

struct Step;
using Steps = std::vector<Step>;

struct One {
  std::string_view table;
  const Value* id = nullptr;
};

struct Write {
  std::string_view table;
  std::optional<const Value*> id;
  const Value* values = nullptr;
};

struct Condition {
  std::string_view field;
  store::records::Operator op = store::records::Operator::eq;
  const Value* value = nullptr;  // none when absent: null
};

struct Search {
  const Value* text = nullptr;
  std::vector<std::string_view> fields;
};

struct SortBy {
  std::string_view field;
  store::records::Direction direction = store::records::Direction::asc;
};

struct List {
  std::string_view table;
  std::vector<Condition> where;
  std::optional<Search> search;
  std::vector<SortBy> sort;
  std::optional<const Value*> limit;
  std::optional<const Value*> offset;
};

struct Measure {
  store::records::Function function = store::records::Function::count;
  std::optional<std::string_view> field;
};

struct Aggregate {
  std::string_view table;
  std::vector<Condition> where;
  std::vector<std::string_view> group_by;
  std::vector<std::pair<std::string_view, Measure>> measures;
};

struct Http {
  std::optional<std::string_view> method;
  const Value* url = nullptr;
  Map headers;
  std::optional<const Value*> body;
  std::optional<std::string_view> auth;
};

struct Log {
  std::optional<std::string_view> level;
  const Value* message = nullptr;
  std::optional<const Value*> fields;
};

// flows::Kind's variants in its order, with the same names.
struct Kind {
  struct If {
    std::string_view condition;
    Steps then, otherwise;
  };
  struct ForEach {
    const Value* in = nullptr;  // none when absent: null
    std::string_view as;
    Steps body;
  };
  struct Set {
    Map values;
  };
  struct Return {
    const Value* value = nullptr;
  };
  struct Refuse {
    const Value* value = nullptr;
  };
  struct Get {
    One args;
  };
  struct List {
    borrowed::List args;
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
    borrowed::Aggregate args;
  };
  struct Http {
    borrowed::Http args;
  };
  struct Log {
    borrowed::Log args;
  };
  struct Other {
    std::string_view name;
    Map args;
  };

  std::variant<If, ForEach, Set, Return, Refuse, Get, List, Create, Update, Delete, Aggregate, Http,
               Log, Other>
      value;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // As flows::Kind's.
  std::string_view name() const;
  bool writes() const;
  std::optional<builtins::BuiltIn> service() const;
};

struct Step {
  std::optional<std::string_view> id;
  Kind kind;
  std::optional<Steps> on_error;
};

struct Parsed {
  Steps steps;
  std::vector<model::Problem> problems;
};

Parsed parse(std::string_view at, const std::vector<Value>& items);

}  // namespace borrowed

// Visits every step depth first in document order: a step, its branches or
// body, its error steps, then the next step.
void walk(std::string_view at, const Steps& steps,
          const std::function<void(const std::string& pointer, const Step& step)>& visit);

// Appends (pointer, CEL text after "=") for every CEL string inside `value`.
// The texts are views into `value`'s strings.
void cel_in(std::string_view at, const Value& value,
            std::vector<std::pair<std::string, std::string_view>>& out);

// `at` extended by one member name, "~" written "~0" and "/" written "~1".
std::string pointer(std::string_view at, std::string_view key);

// The host an `http` step's url calls, when it can be told before the run:
// of an https address, or of a concatenation whose first literal already
// ends the address's authority, as the run's URL parser reads it (so the
// host an admin allows is the one the run calls).
std::optional<std::string> host(const Value& url);

// What a flow touches.
struct Touches {
  std::set<std::string> reads;   // byte order
  std::set<std::string> writes;  // byte order
  std::set<std::string> hosts;   // byte order, lower case
  bool computed_hosts = false;
  std::vector<builtins::BuiltIn> services;  // each once: web, llm, mail, whatsapp

  static Touches of(const Steps& steps);
  // {"reads", "writes", "hosts", "computedHosts", "services"}, in this order.
  Value to_json() const;
  bool operator==(const Touches&) const = default;
};

}  // namespace velmo_core::flows
