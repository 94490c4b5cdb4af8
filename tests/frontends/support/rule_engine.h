// Access-control engines for the front-ends' tests, loaded from rule text
// through the production loader.
#pragma once

#include <memory>
#include <string>

#include "acl/engine.h"

namespace testing_support {

// An engine for the given rule lines, written to path first. Every name
// resolves to 127.0.0.1 except "unresolvable.test", which fails with "no
// such host"; there is no country database.
std::shared_ptr<acl::Engine> ruleEngine(const std::string& rules, const std::string& path);

}  // namespace testing_support
