#pragma once
// Each typesetting runs in a fresh copy of the program's own executable,
// started with the single argument "--typeset-worker": one Job as JSON on
// its standard input, one Answer as a JSON line on its standard output,
// under the memory cap. The caller's side feeds the job, kills the worker at
// its deadline and tells a stop by time, by memory and by a crash apart.
//
// The worker leads a process group of its own: the engine host it starts is
// in that group, so a kill at the deadline takes both (the host's death
// signal covers a worker that dies any other way).

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmo_core/pdf/process.hpp"
#include "velmo_core/pdf/typeset.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins::pdf {

// How to start a worker.
struct Worker {
  std::string program;
  std::vector<std::string> args;  // exactly {"--typeset-worker"}
};

// The process's worker, set once by typeset_apart; none typesets in the
// calling process, without the memory cap (the engine's host is still
// killed at the deadline).
const Worker* CHILDREN();

struct Job {
  Files files;
  std::string main;
  json::Value data;
};
// {"files", "main", "data"}, compact.
std::string to_text(const Job& job);

struct Answer {
  std::optional<std::string> pdf;  // Base64
  std::uint64_t pages = 0;
  Problems problems;
  Problems warnings;
};
// {"pdf", "pages", "problems", "warnings"}, compact, and a line break.
std::string to_text(const Answer& answer);

// Why a typesetting ended without an outcome.
struct Stopped {
  struct Time {
    std::chrono::seconds deadline;
  };
  struct Memory {};
  struct Crash {
    std::string text;
  };
  std::variant<Time, Memory, Crash> why;

  // The message for the user about the template `name`: resource-exhausted
  // for time and memory, internal for a crash.
  store::Error error(std::string_view name) const;
};

// First call of the program: in a worker (first argument exactly
// "--typeset-worker") it serves the job and exits 0, or 1 with the reason
// on standard error; elsewhere it records the worker and returns.
void typeset_apart();

// The worker's life: the cap on, the job in, the answer out.
Result<void, std::string> serve_typesetting();

// The outcome of one typesetting, or why it stopped.
using Bounded = std::variant<Typeset, Stopped>;

// How a worker ended, its output and the end of its error. An output past
// kMaxAnswer kills the worker: a crash.
struct Child {
  std::variant<process::Exit, Stopped> end;
  std::string out;
  std::string err;
};
Child in_child(const Worker& worker, const std::string& job, process::Duration deadline);

// Typesets in a worker with `deadline`; blocks its thread.
Bounded typeset_bounded(Files files, const std::string& main, json::Value data,
                        std::chrono::seconds deadline);
// The same with a given worker (none: in this process).
Bounded typeset_bounded_with(const Worker* worker, Files files, const std::string& main,
                             json::Value data, std::chrono::seconds deadline);

}  // namespace velmo_core::builtins::pdf
