/*
 * Runs a typesetting in a separate process and holds both ends of the exchange. At the start of
 * the program typeset_apart either serves one job and ends the process, or records how to start a
 * worker and returns. On the caller's side typeset_bounded writes the job as JSON, in_child runs
 * the worker under the deadline, and the worker's exit, output and error text are read back as a
 * Typeset or a Stopped. The recorded worker is the only state shared between calls, so
 * typeset_apart has to run before the first typesetting for it to be used.
 */
#include "velmo_core/pdf/worker.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "velmo_core/base64.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/memory.hpp"

namespace velmo_core::builtins::pdf {

namespace {

constexpr std::string_view kFlag = "--typeset-worker";

// A static inside the function exists from its first use, so it doesn't depend on the order in
// which the program's other statics are made.
std::optional<Worker>& children_slot() {
  static std::optional<Worker> slot;
  return slot;
}

json::Value problems_json(const Problems& list) {
  return findings::to_json(list);
}

// The reading side of Answer, whose keys must stay those that to_text(const Answer&) writes.
struct AnswerIn {
  std::optional<std::string> pdf;
  std::uint64_t pages = 0;
  Problems problems;
  Problems warnings;
};

}  // namespace

}  // namespace velmo_core::builtins::pdf

namespace velmo_core::json {
template <>
struct Read<builtins::pdf::Job> {
  static void read(Reader& r, builtins::pdf::Job& out) {
    r.record("Job", Unknown::skip, required("files", out.files), required("main", out.main),
             required("data", out.data));
  }
};
template <>
struct Read<builtins::pdf::AnswerIn> {
  static void read(Reader& r, builtins::pdf::AnswerIn& out) {
    // The three required fields let last_answer pass over a line that is valid JSON but not an
    // answer.
    r.record("Answer", Unknown::skip, optional("pdf", out.pdf), required("pages", out.pages),
             required("problems", out.problems), required("warnings", out.warnings));
  }
};
}  // namespace velmo_core::json

namespace velmo_core::builtins::pdf {

// The pointer stays good for the life of the process, since the slot is static and is not written
// again once filled.
const Worker* CHILDREN() {
  auto& slot = children_slot();
  return slot ? &*slot : nullptr;
}

std::string to_text(const Job& job) {
  json::Value files = json::Value::object();
  for (const auto& [path, text] : job.files) files[path] = text;
  json::Value v = json::Value::object();
  v["files"] = std::move(files);
  v["main"] = job.main;
  v["data"] = job.data;
  return json::dump(v);
}

std::string to_text(const Answer& answer) {
  json::Value v = json::Value::object();
  // A missing PDF is written as null rather than as an empty string, so the reader can tell
  // problems from a PDF.
  v["pdf"] = answer.pdf ? json::Value(*answer.pdf) : json::Value(nullptr);
  v["pages"] = answer.pages;
  v["problems"] = problems_json(answer.problems);
  v["warnings"] = problems_json(answer.warnings);
  std::string text = json::dump(v);
  // The break ends the answer's line, so output that follows it doesn't run into the JSON;
  // last_answer splits at these breaks.
  text += '\n';
  return text;
}

store::Error Stopped::error(std::string_view name) const {
  std::string n(name);
  if (auto* t = std::get_if<Time>(&why)) {
    return {store::Code::resource_exhausted, n + " took longer than " +
                                                 std::to_string(t->deadline.count()) +
                                                 "s to typeset: it was stopped"};
  }
  if (std::holds_alternative<Memory>(why)) {
    return {store::Code::resource_exhausted,
            n + " took more than 256 MB of memory to typeset: it was stopped"};
  }
  // Time and Memory have returned above, so the variant can only hold a Crash here.
  return store::Error::internal(n + ": the typesetting stopped (" + std::get<Crash>(why).text +
                                ")");
}

Result<void, std::string> serve_typesetting() {
  // Comes before the input is read, so that reading and parsing a large job falls under the cap as
  // well.
  memory::switch_on();
  // Reads until the input ends, so the caller must close its end before the worker starts to work.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad())
    return err(std::string("the template to typeset: the standard input can't be read"));
  auto job = json::from_text<Job>(input);
  if (!job) return err("the template to typeset: " + job.error().text());
  // No deadline is given here: the caller keeps the time and kills the whole worker.
  auto done = typeset_engine(std::move(job->files), job->main, std::move(job->data));
  if (!done) {
    // The host's own words, so the caller can tell memory from a crash.
    std::string text = done.error().text;
    if (done.error().kind == HostFailure::Kind::memory &&
        text.find("memory allocation of") == std::string::npos) {
      // The caller sees only the error text and looks for "memory allocation of" in it. When the
      // host's words lack that phrase it is put in front, or the stop would be reported as a
      // crash.
      text = "memory allocation of the engine's heap failed: " + text;
    }
    return err(std::move(text));
  }
  Answer answer;
  answer.warnings = std::move(done->warnings);
  if (auto* r = std::get_if<Rendered>(&done->outcome)) {
    answer.pdf = base64::encode(r->pdf);
    answer.pages = r->pages;
  } else {
    // Problems of the template are an answer like any other: the worker still succeeds and exits
    // with 0.
    answer.problems = std::move(std::get<Problems>(done->outcome));
  }
  std::string text = to_text(answer);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  if (!std::cout) return err(std::string("the answer can't be written"));
  return {};
}

// Must be called before the program does other work: in a worker it doesn't return.
void typeset_apart() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // The arguments in cmdline are each ended by a zero byte, and the first one is the program. For
  // "app\0--typeset-worker\0" the zeros are at 3 and 20, so the argument starts at 4 and is 16
  // characters long.
  std::size_t first = all.find('\0');
  if (first != std::string::npos) {
    std::size_t end = all.find('\0', first + 1);
    std::string_view arg = std::string_view(all).substr(
        first + 1, end == std::string::npos ? std::string::npos : end - first - 1);
    if (arg == kFlag) {
      auto served = serve_typesetting();
      if (!served) {
        std::string text = served.error() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
      }
      // The answer is out: the worker ends without taking the program's
      // libraries down one by one, whose exit handlers cost a cold
      // typesetting a millisecond or two.
      std::cout.flush();
      // _exit doesn't flush the C streams, so what is still buffered has to go out first.
      std::fflush(nullptr);
      _exit(served ? 0 : 1);
    }
  }
  std::error_code ec;
  // The link names the running executable itself, whatever name or path it was started by. If it
  // can't be read, the slot stays empty and typesetting falls back to this process.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::string text =
        "templates are typeset in this process, without limits: " + ec.message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  // A second call keeps the worker already recorded, so pointers from CHILDREN stay valid.
  if (!children_slot()) children_slot() = Worker{self.string(), {std::string(kFlag)}};
}

// Output and error text are passed on only for a worker that ended by itself; in the other cases
// `end` holds a Stopped and both strings stay empty.
Child in_child(const Worker& worker, const std::string& job, process::Duration deadline) {
  process::Spawn spawn;
  spawn.program = worker.program;
  spawn.args = worker.args;
  spawn.group_leader = true;
  spawn.out_limit = kMaxAnswer;
  process::Ran ran = process::run(spawn, job, deadline);
  Child child;
  switch (ran.end) {
    case process::Ran::End::exited:
      child.end = ran.exit;
      child.out = std::move(ran.out);
      child.err = std::move(ran.err);
      break;
    case process::Ran::End::timed_out:
      // The cast cuts off parts of a second: a deadline of 1500 ms is reported as 1s.
      child.end =
          Stopped{Stopped::Time{std::chrono::duration_cast<std::chrono::seconds>(deadline)}};
      break;
    case process::Ran::End::overflowed:
      child.end = Stopped{Stopped::Crash{"its answer is larger than 64 MB"}};
      break;
    case process::Ran::End::failed:
      child.end = Stopped{Stopped::Crash{ran.failure}};
      break;
  }
  return child;
}

namespace {

// Looks through the lines from the last to the first and takes the first that reads as an answer,
// so other output before or after it does no harm. In "x\n{A}\n" the empty piece after the last
// break is skipped, then "{A}" is tried.
std::optional<AnswerIn> last_answer(const std::string& out) {
  std::size_t end = out.size();
  while (true) {
    // At 0 nothing is left to search, and `end - 1` would wrap around and start the search again
    // from the end.
    std::size_t start = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
    std::size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view piece = std::string_view(out).substr(from, end - from);
    if (!piece.empty()) {
      auto read = json::from_text<AnswerIn>(piece);
      if (read) return std::move(*read);
    }
    if (start == std::string::npos) return std::nullopt;
    end = start;
  }
}

}  // namespace

// The same outcomes come from both ways: without a worker they follow from the kind of
// HostFailure, with one from the exit and the error text.
Bounded typeset_bounded_with(const Worker* worker, Files files, const std::string& main,
                             json::Value data, std::chrono::seconds deadline) {
  if (!worker) {
    // No worker to kill at the deadline: the engine's host is killed there.
    auto done = typeset_engine(std::move(files), main, std::move(data), deadline);
    if (done) return std::move(*done);
    switch (done.error().kind) {
      case HostFailure::Kind::time:
        return Stopped{Stopped::Time{deadline}};
      case HostFailure::Kind::memory:
        return Stopped{Stopped::Memory{}};
      case HostFailure::Kind::crash:
        break;
    }
    return Stopped{Stopped::Crash{done.error().text}};
  }
  std::string job = to_text(Job{std::move(files), main, std::move(data)});
  Child child = in_child(*worker, job, deadline);
  if (auto* stopped = std::get_if<Stopped>(&child.end)) return std::move(*stopped);
  const auto& exit = std::get<process::Exit>(child.end);
  // An exit with 0 but no readable answer goes on to the checks below and is reported as a stop
  // too.
  if (!exit.signaled && exit.code == 0) {
    if (auto answer = last_answer(child.out)) {
      if (answer->pdf) {
        auto pdf = base64::decode(*answer->pdf);
        if (!pdf) return Stopped{Stopped::Crash{"its PDF: not in base64"}};
        return Typeset{Rendered{std::move(*pdf), answer->pages}, std::move(answer->warnings)};
      }
      return Typeset{std::move(answer->problems), std::move(answer->warnings)};
    }
  }
  // Tested before the general case, so that running out of memory gets its own message to the user
  // instead of an internal error.
  if (child.err.find("memory allocation of") != std::string::npos)
    return Stopped{Stopped::Memory{}};
  // A crash carries how the worker ended and, if it wrote any, its error text after a colon.
  std::string text = exit.text();
  if (!child.err.empty()) text += ": " + child.err;
  return Stopped{Stopped::Crash{std::move(text)}};
}

Bounded typeset_bounded(Files files, const std::string& main, json::Value data,
                        std::chrono::seconds deadline) {
  return typeset_bounded_with(CHILDREN(), std::move(files), main, std::move(data), deadline);
}

}  // namespace velmo_core::builtins::pdf
