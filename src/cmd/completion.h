// Shell completion scripts generated from the command tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace cmd {

// The shells `completion` accepts, in this order.
const std::vector<std::string>& completionShells();

// The long help of the `completion` command with the root's name filled in.
std::string completionLongHelp(std::string_view rootName);

// The script for one of completionShells(): bash without descriptions, the
// others with them.
std::string completionScript(const CLI::App& root, std::string_view shell);

}  // namespace cmd
