#pragma once
// One template and its data turned into a PDF by the engine, and whatever
// the engine says about templates turned into the problems of the app's
// check, by file, line and severity.
//
// The template reads its data as `sys.inputs`: each markup file gets one
// first line that decodes the data (handed to the engine as one text input)
// into `sys`, so engine lines, counted from 0 in that text, are the
// template's own lines counted from 1; a diagnostic on that first line is
// about the data.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velmo_core/findings.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/pdf/host.hpp"
#include "velmo_core/pdf/templates.hpp"

namespace velmo_core::builtins::pdf {

// A typeset PDF.
struct Rendered {
  std::string pdf;
  std::uint64_t pages = 0;
  bool operator==(const Rendered&) const = default;
};

using Problems = std::vector<findings::Problem>;

// The PDF or the problems that stopped it, with the warnings in both cases.
struct Typeset {
  std::variant<Rendered, Problems> outcome;
  Problems warnings;
};

inline constexpr std::uint64_t kMaxPages = 1000;

// The first line of every markup file handed to the engine.
inline constexpr std::string_view kDataLine =
    "#let sys = (inputs: json(bytes(sys.inputs.at(\"velmo-data\"))), version: sys.version)\n";

// Typesets `main` of `files` with `data` (an object, or null for none).
// Fails only when the engine itself gave no answer.
Result<Typeset, HostFailure> typeset_engine(
    Files files, const std::string& main, json::Value data,
    std::optional<process::Duration> deadline = std::nullopt);

// The same where an engine failure is one more problem on `main`.
Typeset typeset(Files files, const std::string& main, json::Value data);

// One diagnostic of the host as a problem: the file without the engine's
// workspace, the line, the hints joined with "; ". `main` is where a
// diagnostic without a place goes; `prefixed` tells whether a path's text
// carried the data line.
findings::Problem problem(const json::Value& diagnostic, const std::string& main,
                          const Files& files);

// The syntax problems of markup files (path -> text), each reported as an
// error, in path order; one host for all of them, 10 s at most.
Problems syntax_all(const Files& markup);
Problems syntax(const std::string& path, const std::string& text);

// "the PDF wasn't made: {}" with the first 5 problems.
std::string say(const Problems& problems);

// The template part of the app's check: syntax, sample data, Base64 and
// fonts, without typesetting.
Problems check(const std::map<std::string, std::string>& definition);

}  // namespace velmo_core::builtins::pdf
