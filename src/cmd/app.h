// The command tree: root `velmoric` with `client`, `server`, `completion` and
// `help`, the persistent settings, and the run handlers up to the hand-over
// to a runner.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// Gives every argument that is one hyphen followed by at least two ASCII
// letters a second hyphen, so -config works like --config; -c, -h and -v
// stay short flags.
std::vector<std::string> fakeFlags(std::vector<std::string> args);

// Runs the program with its argument list (program path first, already
// rewritten). Returns the exit status when the chosen command returns; the
// client and server commands end the process themselves.
int main(std::vector<std::string> args);

// The root's about text and version text.
std::string aboutText();
std::string versionText();

}  // namespace cmd
