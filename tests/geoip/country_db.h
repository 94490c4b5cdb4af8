// Generates the tests' country database with the MaxMind DB writer for Perl.
//   1.2.3.0/24     country DE
//   9.9.9.0/24     country FR, registered country DE
//   5.6.7.0/24     registered country US only
//   2001:db8::/32  country JP
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace testing_support {

// Writes the database to out; false when the generator failed.
inline bool makeCountryDB(const std::string& out) {
  std::string script = VELMORIC_TESTS_DIR "/geoip/make_country_db.pl";
  char* argv[] = {const_cast<char*>("perl"), script.data(), const_cast<char*>(out.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "perl", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
