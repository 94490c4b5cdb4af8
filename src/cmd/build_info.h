// Values fixed when the executable is built.
#pragma once

#include <string_view>

namespace cmd {

extern const std::string_view appVersion;
extern const std::string_view appDate;
extern const std::string_view appCommit;
// The project's licence, printed by the `license` flag.
extern const std::string_view licenseText;
// Where the update check finds the latest-release record.
extern const std::string_view defaultUpdateURL;
// Default of the `mmdb-url` setting.
extern const std::string_view defaultMMDBURL;
// The certificate authority ACME talks to unless told otherwise.
extern const std::string_view defaultACMEDirectory;

}  // namespace cmd
