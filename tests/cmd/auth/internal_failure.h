// The verdict of an authentication provider that could not do its work, for
// the authentication tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "cmd/auth/verdict.h"

namespace testutil {

// Refused with "internal error" for the client, and the failure kept for the
// log with the given message and a cause.
inline testing::AssertionResult failedInternally(const auth::Verdict& v, std::string_view message) {
  if (v.ok) return testing::AssertionFailure() << "admitted";
  if (v.msg != "internal error") return testing::AssertionFailure() << "refused with \"" << v.msg << "\"";
  if (!v.failure) return testing::AssertionFailure() << "no failure kept";
  if (v.failure->message != message) return testing::AssertionFailure() << "failure \"" << v.failure->message << "\"";
  if (!v.failure->error.failed()) return testing::AssertionFailure() << "failure without a cause";
  return testing::AssertionSuccess();
}

}  // namespace testutil
