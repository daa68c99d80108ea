#include <iostream>

#include "cli.h"

#ifdef _WIN32
#include <io.h>
#define VEK_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VEK_ISATTY(fd) isatty(fd)
#endif

int main(int argc, char** argv) {
  return vek::monitor::monitorMain(argc, argv, std::cout, std::cerr, VEK_ISATTY(2) != 0);
}
