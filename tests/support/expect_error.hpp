#pragma once
// Checks that a call throws an error of one kind with one exact message.

#include <string>

#include <gtest/gtest.h>

namespace quoril_tavrin::testing {

template <class Error, class Fn>
::testing::AssertionResult throws_with(Fn&& fn, const std::string& message) {
  try {
    fn();
  } catch (const Error& e) {
    if (e.what() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "message was \"" << e.what() << "\", expected \""
                                         << message << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "threw another kind: " << e.what();
  }
  return ::testing::AssertionFailure() << "nothing thrown, expected \"" << message << "\"";
}

}  // namespace quoril_tavrin::testing

namespace quoril_tavrin::testing {

/// Expects `fn` to throw `Error` with exactly `message`.
template <class Error, class Fn>
void expect_error(Fn&& fn, const std::string& message) {
  EXPECT_TRUE(throws_with<Error>(std::forward<Fn>(fn), message));
}

}  // namespace quoril_tavrin::testing
