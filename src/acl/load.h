// Building the engine from a rule file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "acl/engine.h"
#include "base/result.h"
#include "base/task.h"
#include "geoip/reader.h"

namespace acl {

// Opens the country database; called at most once per load, at the first
// country rule, and never for a file without one.
using GeoIPLoadFunc = std::function<base::Task<base::Result<std::shared_ptr<const geoip::Reader>>>()>;

// The longest line a rule file may have, line end included.
inline constexpr std::size_t maxLineBytes = 65536;

// Reads the rule file at path into a new engine (default verdict proxy).
// Both functions are required. Any bad line fails the whole load with that
// line's error.
base::Task<base::Result<std::shared_ptr<Engine>>> LoadFromFile(std::string path, ResolveFunc resolveIPAddr,
                                                               GeoIPLoadFunc geoIPLoader);

}  // namespace acl
