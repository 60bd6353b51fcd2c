#pragma once
// Another program run to its end, the way the tests and the benchmarks call
// their peers (Python's libraries, LibreOffice): its output read whole, its
// exit awaited.

#include <string>
#include <vector>

namespace velmo_testing {

struct Ran {
  std::string out;  // its standard output (with its standard error, if asked)
  bool ok = false;  // it ran and exited 0
};

// Runs argv[0] (looked up on the PATH) with the rest as its arguments,
// reading its standard output to the end; `with_errors` reads its standard
// error into the same text. Blocks until the program ends.
Ran run_program(const std::vector<std::string>& argv, bool with_errors = false);

}  // namespace velmo_testing
