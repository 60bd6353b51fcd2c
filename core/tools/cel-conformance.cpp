// Runs the shared CEL conformance cases: cel-conformance FILE...
// Prints each failing case (name, expression, expected, got) and closes with
// "N passed, N failed". Exit status 0 only when nothing failed.

#include <fmt/format.h>
#include <cstdio>
#include <map>
#include <string>

#include "tests/cel/notation.hpp"
#include "velmo_core/cel/parser.hpp"
#include "velmo_core/cel/program.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/value.hpp"

using namespace velmo_core;

namespace {

// Cases the system does not meet on purpose, by "file/section/name", with
// the reason. Only for features the system does not need.
const std::map<std::string, std::string> known_gaps = {};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cel-conformance FILE...\n");
    return 2;
  }
  int passed = 0, failed = 0, skipped = 0;
  for (int i = 1; i < argc; ++i) {
    auto text = files::read_all(argv[i]);
    if (!text.ok()) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      return 2;
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
    // array, so it leaves by the same exit as a file that holds, say, an object. Status 2 ends the
    // whole run without totals.
    auto doc = json::Value::parse(*text, nullptr, false);
    if (!doc.is_array()) {
      std::fprintf(stderr, "%s: not a list of cases\n", argv[i]);
      return 2;
    }
    for (const auto& c : doc) {
      std::string id =
          fmt::format("{}/{}/{}", c.value("file", ""), c.value("section", ""), c.value("name", ""));
      std::string expr = c.value("expr", "");
      if (known_gaps.count(id)) {
        ++skipped;
        continue;
      }
      const auto& expect = c["expect"];
      // Only the presence of "error" counts: the text under it is never compared, so a parse error
      // or any evaluation error meets the case.
      bool want_error = expect.contains("error");
      std::string got;
      bool ok = false;
      cel::Bindings bindings;
      bool bad_case = false;
      for (const auto& [name, v] : c["bindings"].items()) {
        auto value = cel::notation::read(v);
        if (!value)
          bad_case = true;
        else
          bindings.set(name, *value);
      }
      auto ast = cel::parse(expr);
      // Tested first, so that a binding that can't be read fails the case even when an error was
      // expected: ok stays false.
      if (bad_case) {
        got = "(a binding the runner cannot read)";
      } else if (!ast.ok()) {
        got = "parse error: " + cel::describe(ast.error());
        ok = want_error;
      } else {
        auto program = cel::Program::compile(**ast);
        cel::Value v = program.evaluate(bindings);
        got = cel::debug(v);
        if (want_error) {
          ok = v.is_error();
        } else {
          // An expectation the notation can't read leaves want empty and ok false, so the case
          // counts as failed instead of being passed over.
          auto want = cel::notation::read(expect);
          ok = want && cel::notation::same(*want, v);
        }
      }
      if (ok) {
        ++passed;
      } else {
        ++failed;
        std::printf("FAIL %s\n  expr:     %s\n  expected: %s\n  got:      %s\n", id.c_str(),
                    expr.c_str(), json::dump(expect).c_str(), got.c_str());
      }
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  if (skipped) std::printf("(%d known gaps not run)\n", skipped);
  // Skipped cases have no say in the status: 10 passed, 0 failed and 2 skipped exits 0, while a
  // single failure gives 1.
  return failed == 0 ? 0 : 1;
}
