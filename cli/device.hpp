#pragma once
// The --device option of the verbs that run a model: one default and one help for all.

#include <string>

#include <torch/cuda.h>

#include "cli/checks.hpp"

namespace quoril_tavrin::cli {

/// Adds --device to `cmd`, storing the name given (cpu, cuda or cuda:N) in `device`; left
/// empty, `device_or_default` picks the default.
inline CLI::Option* add_device_option(CLI::App& cmd, std::string& device) {
  return cmd
      .add_option("--device", device,
                  "cpu, cuda or cuda:N [default: cuda when a CUDA device is available, else "
                  "cpu]")
      ->check(device_name());
}

/// The device name given, or the default: cuda when a CUDA device is available, else cpu.
inline std::string device_or_default(const std::string& given) {
  if (!given.empty()) return given;
  return torch::cuda::is_available() ? "cuda" : "cpu";
}

}  // namespace quoril_tavrin::cli
