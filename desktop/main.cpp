// velmo-desktop: the desktop program.

#include "desktop/startup/setup.hpp"

int main(int argc, char** argv) { return desktop::main(argc, argv); }
