#pragma once
// The LibTorch side of the environment snapshot, for programs that link the
// tensor library: `install_libtorch_probe()` before `collect_env()`.
// Only code built against LibTorch may include this header.

#include <stdexcept>
#include <string>

#include <ATen/Context.h>
#include <torch/cuda.h>
#include <torch/version.h>

#include "quoril_tavrin/utils/envreport.hpp"

namespace quoril_tavrin::utils {

/// A probe that answers from the linked LibTorch. Device details need the CUDA headers,
/// which a CPU build of this program lacks; there the device queries fail with a message.
inline TensorProbe libtorch_probe() {
  TensorProbe probe;
  probe.version = [] { return std::string(TORCH_VERSION); };
  probe.cuda_version = []() -> std::optional<std::string> {
    if (!at::globalContext().hasCUDART()) return std::nullopt;
    // CUDART numbers its versions 1000 * major + 10 * minor.
    const long v = at::detail::getCUDAHooks().versionCUDART();
    return std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10);
  };
  probe.cudnn_version = []() -> std::optional<std::int64_t> {
    if (!at::globalContext().hasCuDNN()) return std::nullopt;
    return static_cast<std::int64_t>(at::globalContext().versionCuDNN());
  };
  probe.cuda_available = [] { return torch::cuda::is_available(); };
  const auto no_device_api = []() -> std::runtime_error {
    return std::runtime_error("this program was built without the CUDA device API");
  };
  probe.device_name = [no_device_api]() -> std::string { throw no_device_api(); };
  probe.device_capability = [no_device_api]() -> std::pair<int, int> { throw no_device_api(); };
  probe.device_total_memory = [no_device_api]() -> std::uint64_t { throw no_device_api(); };
  return probe;
}

/// Makes `collect_env` report the linked LibTorch.
inline void install_libtorch_probe() { set_tensor_probe(libtorch_probe()); }

}  // namespace quoril_tavrin::utils
