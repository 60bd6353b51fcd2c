#pragma once
// One child process fed a request on its standard input and read to the end
// of its standard output and error, with an optional deadline and an
// optional bound on its output. Three short threads carry the pipes; the
// caller's thread waits on the child's process descriptor until it ends, the
// deadline comes or the output reader finds more than the bound, kills it
// then (its whole process group when it leads one) and always reaps it, so
// no zombie and no pipe outlives a call.
//
// States: started -> running (awaited) -> ended by itself | killed at the
// deadline | killed past its output's bound | killed when its state can't
// be read -> reaped -> pipe threads joined. Every path through `run` ends in
// the last state.

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmo_core::builtins::pdf::process {

using Duration = std::chrono::steady_clock::duration;

struct Spawn {
  std::string program;
  std::vector<std::string> args;  // after the program's name
  // The whole environment of the child ("NAME=value"); none inherits ours.
  std::optional<std::vector<std::string>> env;
  // The child leads a process group of its own, so that a kill reaches
  // every process it started.
  bool group_leader = false;
  // The engine's confinement: killed when its parent dies, its data capped,
  // no Internet sockets and no io_uring.
  bool sandbox = false;
  // The most bytes of standard output kept: one more is read, then the
  // child is killed. None: all of it.
  std::optional<std::size_t> out_limit;
  // Standard error kept whole, as it came (neither cut to its last 4,096
  // bytes nor trimmed nor re-encoded), up to this many bytes: one more is
  // read, then the child is killed as for `out_limit`. None: its tail.
  std::optional<std::size_t> err_whole;
};

// How a child that ran ended.
struct Exit {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal's number
  bool core = false;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string text() const;
};

struct Ran {
  // overflowed: its standard output passed `out_limit` (or its standard
  // error `err_whole`), and it was killed.
  enum class End { exited, timed_out, failed, overflowed };
  End end = End::failed;
  Exit exit;             // when exited
  std::string failure;   // when failed: the system's words
  bool started = false;  // whether the child ran at all
  pid_t pid = 0;
  std::string out;  // all of its standard output; empty when overflowed
  // The last 4,096 bytes of its standard error, trimmed, as UTF-8; with
  // `err_whole`, all of it as it came (empty when overflowed).
  std::string err;
};

// The data cap of a sandboxed child, in bytes.
inline constexpr std::uint64_t kSandboxData = 304ull << 20;

// Runs the child to its end. Never throws; a child that can't start is
// End::failed with "its process can't start, {program}: {system text}".
Ran run(const Spawn& spawn, const std::string& input, std::optional<Duration> deadline);

}  // namespace velmo_core::builtins::pdf::process
