// The test program is also its own typesetting worker: started with
// "--typeset-worker" it serves one job and exits, as the desktop program
// does, so the tests typeset through real workers.
#include <gtest/gtest.h>

#include "velmo_core/pdf/worker.hpp"

int main(int argc, char** argv) {
  velmo_core::builtins::pdf::typeset_apart();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
