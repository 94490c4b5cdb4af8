// The velmoric executable under test (VELMORIC_EXE) as a child process, and
// the certificate its server presents, for the end-to-end tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "program.h"
#include "temp_dir.h"

namespace testing_support {

struct VelmoricOptions {
  std::string netns{};                // run inside this network namespace (ip netns exec)
  std::vector<std::string> prefix{};  // a program that runs the executable (prlimit, setpriv with their options)
  std::vector<std::string> env{};     // entries in front of the test's environment
  bool debugLog = false;              // records of level debug too
};

// `velmoric <mode> -c <config>` with its output in a file; stopped and
// checked when the object goes (see stopChecked). It never checks for
// updates, and the update and country database URLs point at a closed local
// port, so a test never reaches beyond this machine whatever its
// configuration asks for.
class VelmoricProcess : public CheckedProcess {
 public:
  VelmoricProcess(const std::string& mode, const std::string& config, std::string logPath,
                  const VelmoricOptions& options = {})
      : CheckedProcess(commandLine(mode, config, options), environment(options.env), std::move(logPath)) {}

  // Waits (bounded) until the log holds the text; gives up early once the
  // process has ended without it.
  bool waitLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      if (!running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log().find(text) != std::string::npos;
  }

 private:
  static std::vector<std::string> commandLine(const std::string& mode, const std::string& config,
                                              const VelmoricOptions& options) {
    std::vector<std::string> argv;
    if (!options.netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", options.netns};
    argv.insert(argv.end(), options.prefix.begin(), options.prefix.end());
    argv.insert(argv.end(), {VELMORIC_EXE, mode, "-c", config});
    if (options.debugLog) argv.insert(argv.end(), {"--log-level", "debug"});
    return argv;
  }

  static std::vector<std::string> environment(std::vector<std::string> env) {
    env.insert(env.end(), {"VELMORIC_NO_CHECK=1", "VELMORIC_UPDATE_URL=http://127.0.0.1:9/",
                           "VELMORIC_MMDB_URL=http://127.0.0.1:9/"});
    return environmentWith(std::move(env));
  }
};

// A self-signed certificate for velmoric.test in dir (cert.pem, key.pem), for
// the server to present and the client to trust; extraNames are more
// subjectAltName entries in openssl's form ("IP:127.0.0.1"). openssl's
// output when it failed, empty when it succeeded.
inline std::string writeServerCertificate(const TempDir& dir, const std::string& extraNames = "") {
  const std::string names = "DNS:velmoric.test" + (extraNames.empty() ? "" : "," + extraNames);
  auto r = runCommandLine(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=velmoric.test "
      "-addext subjectAltName=" +
      names + " -keyout '" + dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' 2>&1");
  return r.status == 0 ? "" : "openssl: " + r.out;
}

}  // namespace testing_support
