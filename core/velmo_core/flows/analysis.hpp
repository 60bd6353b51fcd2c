#pragma once
// Reading and analysing flows without running them: steps from JSON with
// their problems at JSON pointers, walking every step, finding the CEL
// inside flow values, and what a flow reads, writes and calls. All pure;
// safe from any number of threads.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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

// The host an `http` step's url calls, when it can be told before the run.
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
