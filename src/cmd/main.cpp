#include <string>
#include <vector>

#include "cmd/app.h"

int main(int argc, char** argv) { return cmd::main(cmd::fakeFlags(std::vector<std::string>(argv, argv + argc))); }
