// Checks of a base::Result that fail the one test, never the binary: a
// success where a failure was expected is reported with its value instead of
// crashing on .error().
//
//   EXPECT_FAILS_WITH(ReadSessionRecord(paths, "sess_short"), "invalid session id");
//
//   EXPECT_FAILS_AS(store.GetMessage(ctx, "beta.bot", id), ErrMessageNotFound);
//   EXPECT_FAILS_WITH_ERRNO(readRegularFileNoFollow(link), ELOOP);
//
// ErrorText gives the message of a failure and "<no error>" for a success,
// for tables whose cases name the expected message or none.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace pellmorbus::testing {

template <class T>
::testing::AssertionResult FailsWith(const base::Result<T>& r, std::string_view message) {
  if (r.has_value()) {
    ::testing::AssertionResult out = ::testing::AssertionFailure();
    out << "succeeded where it should fail with \"" << message << "\"";
    if constexpr (!std::is_void_v<T>) out << "; the value: " << ::testing::PrintToString(*r);
    return out;
  }
  if (r.error().Message() != message) {
    return ::testing::AssertionFailure() << "failed with \"" << r.error().Message() << "\", not \"" << message
                                         << "\"";
  }
  return ::testing::AssertionSuccess();
}

// A failure whose error is, or wraps, target (base::Is).
template <class T>
::testing::AssertionResult FailsAs(const base::Result<T>& r, const base::Error& target) {
  if (r.has_value()) {
    ::testing::AssertionResult out = ::testing::AssertionFailure();
    out << "succeeded where it should fail with \"" << target.Message() << "\"";
    if constexpr (!std::is_void_v<T>) out << "; the value: " << ::testing::PrintToString(*r);
    return out;
  }
  if (!base::Is(r.error(), target)) {
    return ::testing::AssertionFailure() << "failed with \"" << r.error().Message() << "\", which is not \""
                                         << target.Message() << "\"";
  }
  return ::testing::AssertionSuccess();
}

// A failure whose error carries the system error errnum (base::HasErrno).
template <class T>
::testing::AssertionResult FailsWithErrno(const base::Result<T>& r, int errnum) {
  if (r.has_value()) {
    ::testing::AssertionResult out = ::testing::AssertionFailure();
    out << "succeeded where it should fail with errno " << errnum;
    if constexpr (!std::is_void_v<T>) out << "; the value: " << ::testing::PrintToString(*r);
    return out;
  }
  if (!base::HasErrno(r.error(), errnum)) {
    return ::testing::AssertionFailure() << "failed with \"" << r.error().Message() << "\", not errno " << errnum;
  }
  return ::testing::AssertionSuccess();
}

inline std::string ErrorText(const base::Error& e) { return e ? e.Message() : "<no error>"; }
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

}  // namespace pellmorbus::testing

#define EXPECT_FAILS_WITH(expr, message) EXPECT_TRUE(::pellmorbus::testing::FailsWith((expr), (message)))
#define ASSERT_FAILS_WITH(expr, message) ASSERT_TRUE(::pellmorbus::testing::FailsWith((expr), (message)))
#define EXPECT_FAILS_AS(expr, target) EXPECT_TRUE(::pellmorbus::testing::FailsAs((expr), (target)))
#define EXPECT_FAILS_WITH_ERRNO(expr, errnum) EXPECT_TRUE(::pellmorbus::testing::FailsWithErrno((expr), (errnum)))
