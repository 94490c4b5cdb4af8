// Helper programs the tests start themselves (ip, perl, openssl, SOCKS5
// servers): found on PATH and started without a shell; and shell command
// lines whose output a test reads (curl, openssl s_client, promtool).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

enum class Output { shown, discarded };

// Starts argv; the process id, or -1 when it could not be started. Discarded
// output (stdout and stderr) goes to /dev/null.
pid_t startProgram(std::vector<std::string> argv, Output output = Output::shown);

// Runs argv to its end; true when it exits with status 0.
bool runProgram(std::vector<std::string> argv, Output output = Output::shown);

struct ShellResult {
  int status = -1;  // -1 when the command did not exit by itself
  std::string out;  // what it wrote to standard output
};
// Runs the command line through sh to its end.
ShellResult runCommandLine(const std::string& command);

}  // namespace testing_support
