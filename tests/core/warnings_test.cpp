/*
 * Checks that a scoped capture takes over warnings and then hands them back to the earlier sink.
 */
#include "quoril_tavrin/core/warnings.hpp"

#include <gtest/gtest.h>

namespace quoril_tavrin::core {
namespace {

TEST(Warnings, CaptureCollectsInOrderAndRestoresPreviousSink) {
  std::vector<std::string> outer;
  WarningSink before = set_warning_sink([&](const std::string& m) { outer.push_back(m); });
  {
    ScopedWarningCapture capture;
    warn("first");
    warn("second");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first", "second"}));
  }
  warn("after");
  EXPECT_EQ(outer, std::vector<std::string>{"after"});
  // The test's sink refers to the local vector outer, so it must not stay installed after the
  // test.
  set_warning_sink(before);
}

}  // namespace
}  // namespace quoril_tavrin::core
