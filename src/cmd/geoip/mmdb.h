// Obtaining the country database at start-up: open the file, downloading it
// first when it does not exist.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "geoip/reader.h"

namespace geoip {

// Receives the loader's info-level progress records (message and fields);
// the runners forward them to the process logger.
using LogFields = std::vector<std::pair<std::string, std::string>>;
using InfoLogFunc = std::function<void(std::string_view message, const LogFields& fields)>;

// Opens the database at path. When the path does not exist it is first
// downloaded from url with downloadMMDB, logging "GeoLite2 database not
// found, downloading..." before and "GeoLite2 database downloaded" (field
// "file") after. Any other failure to query the path is returned as is.
base::Task<base::Result<std::shared_ptr<const geoip::Reader>>> loadMMDBReader(std::string path, std::string url,
                                                                              InfoLogFunc logInfo = {});

// GETs url over HTTP or HTTPS (system trust store, redirects followed, no
// time-out) and stores the body at path. A status outside 2xx is an error.
// The body goes to a temporary file beside path that replaces it only once
// the whole body has been written, so a failed download never leaves a
// partial or error-page file behind.
base::Task<base::Error> downloadMMDB(std::string path, std::string url);

}  // namespace geoip
