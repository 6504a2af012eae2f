// The one thread setting of every verb.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quoril_tavrin/core/threads.hpp"

namespace quoril_tavrin::core {
namespace {

// Sets or clears an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may no longer hold it after
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Puts back the old value, or removes the variable if it was not set before.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ThreadSetting, ReadsOmpNumThreadsElseTheAvailableProcessors) {
  const int cpus = available_cpus();
  ASSERT_GE(cpus, 1);
  const struct {
    const char* value;
    int expected;  // 0: the available processors
  } cases[] = {{"3", 3}, {"6,2", 6}, {"1", 1}, {nullptr, 0}, {"", 0},
               {"0", 0}, {"-2", 0}, {"four", 0}, {"4x", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const ScopedEnv env("OMP_NUM_THREADS", c.value);
    // A list such as 6,2 counts by its first number, while 4x is refused as a whole.
    EXPECT_EQ(thread_setting(), c.expected ? c.expected : cpus);
  }
}

}  // namespace
}  // namespace quoril_tavrin::core
