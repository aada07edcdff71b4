// Process entry: the whole life of the program is lib::run.
#include "shell/gtk/run.hpp"

int main(int argc, char** argv) { tessoray::lib::run(argc, argv); }
