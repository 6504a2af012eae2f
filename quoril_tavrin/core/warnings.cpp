/*
 * Holds one process-wide function that receives warning texts and lets callers swap it under a
 * mutex. The swap hands back the previous function, which a scoped capture keeps and reinstalls
 * when it ends.
 */
#include "quoril_tavrin/core/warnings.hpp"

#include <iostream>
#include <mutex>

namespace quoril_tavrin::core {

namespace {

void default_sink(const std::string& message) { std::cerr << "warning: " << message << "\n"; }

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

WarningSink& current_sink() {
  static WarningSink sink = default_sink;
  return sink;
}

}  // namespace

void warn(const std::string& message) {
  WarningSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  // Runs on a copy after the lock is released, so a sink may itself warn or install another sink.
  sink(message);
}

WarningSink set_warning_sink(WarningSink sink) {
  std::lock_guard lock(sink_mutex());
  WarningSink previous = current_sink();
  current_sink() = sink ? std::move(sink) : WarningSink(default_sink);
  return previous;
}

ScopedWarningCapture::ScopedWarningCapture() {
  previous_ = set_warning_sink([this](const std::string& m) { messages_.push_back(m); });
}

ScopedWarningCapture::~ScopedWarningCapture() { set_warning_sink(std::move(previous_)); }

}  // namespace quoril_tavrin::core
