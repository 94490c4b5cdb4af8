#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/app.h"

int main(int argc, char** argv) {
  int status = cmd::main(cmd::fakeFlags(std::vector<std::string>(argv, argv + argc)));
  // The update check may still be running on its own thread: leave without
  // tearing down the objects it uses, as every other end of the process does.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
