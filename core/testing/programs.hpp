#pragma once
// Another program run to its end, the way the tests and the benchmarks call
// their peers (Python's libraries, LibreOffice): its output read whole, its
// exit awaited.

#include <sys/types.h>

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

// The `sqlite3` command (on the PATH) holding a read transaction open on a
// database, as a backup tool or a viewer of another program would: from
// `begin` until `end`, or until it is dropped.
class HeldRead {
 public:
  explicit HeldRead(const std::string& file);
  ~HeldRead();
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;
  // Begins the transaction and reads `query` in it: the first line it gave
  // (empty when the command is not there or failed).
  std::string begin(const std::string& query);
  // Ends the command and waits for it.
  void end();

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace velmo_testing
