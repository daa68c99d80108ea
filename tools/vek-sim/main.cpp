#include <unistd.h>

#include <iostream>

#include "vek/console/console.h"

int main(int argc, char** argv) {
  return vek::console::vekSimMain(argc, argv, std::cin, std::cout, std::cerr, isatty(0) != 0);
}
