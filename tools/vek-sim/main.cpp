#include <unistd.h>

#include <iostream>
#include <string_view>

#include "vek/console/console.h"
#include "vek/server/server.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "serve")
    return vek::server::serveMain(argc - 1, argv + 1, std::cout, std::cerr);
  return vek::console::vekSimMain(argc, argv, std::cin, std::cout, std::cerr, isatty(0) != 0);
}
