#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/app.h"
#include "cmd/settings.h"

int main(int argc, char** argv) {
  int status = cmd::main(cmd::fakeFlags(std::vector<std::string>(argv, argv + argc)));
  // Only commands that start no runner come back here. Without the update
  // check no thread of ours is left, and the process ends as any does.
  if (cmd::processSettings().boolean("no-check")) return status;
  // The update check may still be running on its own thread: leave without
  // tearing down the resolver and logger it uses. Its result is only a log
  // record, so it is not waited for.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
