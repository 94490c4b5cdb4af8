// A network interface as the platform names it.
#pragma once

#include <string>

namespace net {

struct Interface {
  int index = 0;
  std::string name;
};

}  // namespace net
