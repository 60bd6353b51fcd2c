/*
 * Hands the process's arguments to `velmocli::main` and exits with its code.
 */
#include "velmocli/velmocli.hpp"

int main(int argc, char** argv) {
  return velmocli::main(argc, argv);
}
