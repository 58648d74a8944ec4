#include <string>
#include <vector>

#include "driver/morlavine_new.h"

#ifndef MORLAVINE_VERSION
#define MORLAVINE_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_program(args, MORLAVINE_VERSION);
}
