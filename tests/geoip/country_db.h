// Generates the tests' country database with the MaxMind DB writer for Perl.
//   1.2.3.0/24     country DE
//   9.9.9.0/24     country FR, registered country DE
//   5.6.7.0/24     registered country US only
//   2001:db8::/32  country JP
#pragma once

#include <string>

#include "support/program.h"

namespace testing_support {

// Writes the database to out; false when the generator failed.
inline bool makeCountryDB(const std::string& out) {
  return runProgram({"perl", VELMORIC_TESTS_DIR "/geoip/make_country_db.pl", out});
}

}  // namespace testing_support
