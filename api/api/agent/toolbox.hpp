#pragma once
// The assistant's tools: what it is offered and how it uses one. The
// assistant asks `one_app` and `tools` once per answer and `call` once per
// tool use; it knows nothing of who carries a call out.

#include <string>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::agent {

// What a tool use gives back: the tool's JSON result and whether the result
// reports a failure the assistant should read as data.
struct Outcome {
  velmo_core::json::Value value;
  bool failed = false;

  bool operator==(const Outcome&) const = default;
};

class Toolbox {
 public:
  virtual ~Toolbox() = default;
  // The definitions offered, each {name, title, description, inputSchema},
  // in the order shown to the model; a new list at each call.
  virtual std::vector<velmo_core::json::Value> tools() const = 0;
  // Carries out one tool use. The task borrows the toolbox: its holder keeps
  // it until the task ends. Every failure is an outcome marked failed.
  virtual velmo_core::runtime::Task<Outcome> call(std::string name,
                                                  velmo_core::json::Value arguments) const = 0;
  // Whether every call acts on one app, which the toolbox supplies itself.
  virtual bool one_app() const = 0;
};

}  // namespace api::agent
