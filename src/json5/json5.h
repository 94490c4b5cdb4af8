// A JSON5 decoder producing Boost.JSON values: comments, trailing commas,
// unquoted and single-quoted keys, single-quoted and multi-line strings, hex
// numbers, leading or trailing decimal points, explicit plus signs, Infinity
// and NaN. Errors name the line and column (both counted from 1, columns in
// bytes) where the input went wrong.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace json5 {

// Called for every object member with the keys leading to it (its own key
// last) and the member value's source text, exactly as written.
using MemberHook = std::function<void(std::span<const std::string> path, std::string_view raw)>;

base::Result<boost::json::value> parse(std::string_view text, const MemberHook& hook = {});

}  // namespace json5
