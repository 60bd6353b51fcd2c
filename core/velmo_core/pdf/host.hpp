#pragma once
// The typesetting engine runs in a Node program beside ours (typeset/host.js
// next to the executable): one request in, one JSON line out. This is its
// one launcher, which takes from it everything a template must not reach:
// the network (no Internet sockets), the caller's environment (proxies,
// NODE_OPTIONS), the user's fonts and packages (an empty home and a font
// configuration that names one missing folder), and more than its share of
// memory (a data limit; V8's heap is capped too). It dies with its parent.

#include <optional>
#include <string>

#include "velmo_core/json/value.hpp"
#include "velmo_core/pdf/process.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::builtins::pdf {

// Why the engine gave no answer.
struct HostFailure {
  enum class Kind { time, memory, crash };
  Kind kind = Kind::crash;
  std::string text;
};

// The most bytes of an answer read from the engine host or the worker. The
// worker forms its answer under its 256 MB cap beside the PDF, its Base64
// and the host's answer, so none it can make honestly comes near this; a
// child that writes more is killed, and the typesetting fails.
inline constexpr std::size_t kMaxAnswer = 64ull << 20;

// The node command and the host script, found once per process: node on
// the PATH, host.js in the typeset/ folder beside the running executable.
struct Engine {
  std::string node;
  std::string script;
};
Result<Engine, std::string> engine();

// Whether a host's standard error tells of memory running out (the data
// limit's "memory allocation of" or V8's heap limit).
bool out_of_memory(std::string_view err);

// How a host is started: the engine under its confinement, with an
// environment of its own whose home and font configuration live in
// `scratch` (a private folder made for that host).
process::Spawn host_spawn(const Engine& engine, const std::string& scratch);

// Sends `request` to a fresh host and reads its answer; blocks until the
// host ends, or until `deadline` passes (then it is killed).
Result<json::Value, HostFailure> ask(const json::Value& request,
                                     std::optional<process::Duration> deadline);

}  // namespace velmo_core::builtins::pdf
