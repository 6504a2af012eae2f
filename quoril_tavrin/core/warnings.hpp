#pragma once
// The process-wide sink of runtime warnings. Default: one line on stderr.

#include <functional>
#include <string>
#include <vector>

namespace quoril_tavrin::core {

/// Receives each warning's text.
using WarningSink = std::function<void(const std::string& message)>;

/// Issues a runtime warning through the installed sink.
void warn(const std::string& message);

/// Installs `sink` (an empty function restores the default) and returns the previous one.
WarningSink set_warning_sink(WarningSink sink);

/// Collects every warning issued during its lifetime, then restores the previous sink.
class ScopedWarningCapture {
 public:
  ScopedWarningCapture();
  ~ScopedWarningCapture();
  ScopedWarningCapture(const ScopedWarningCapture&) = delete;
  ScopedWarningCapture& operator=(const ScopedWarningCapture&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
  WarningSink previous_;
};

}  // namespace quoril_tavrin::core
