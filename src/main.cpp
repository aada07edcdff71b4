// Process entry: the whole life of the program is lib::run.
#include <cstdio>
#include <string_view>

#include "shell/gtk/run.hpp"

int main(int argc, char** argv) {
  // An update starts the unpacked program this way to learn that it runs and which
  // version it is, before it is put in place.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(TESSORAY_VERSION);
    return 0;
  }
  tessoray::lib::run(argc, argv);
}
