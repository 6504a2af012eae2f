#pragma once
// The environment snapshot: one flat record of the software and hardware a run
// used, stored in checkpoints and printed by `tavrin check-env`.
//
// This module stays free of the tensor library; the program that links LibTorch
// tells it what LibTorch reports through `set_tensor_probe`
// (quoril_tavrin/utils/envreport_torch.hpp holds that probe).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::utils {

/// What the tensor library reports of itself; every query may throw, and its message
/// then becomes the snapshot's "torch" value.
struct TensorProbe {
  std::function<std::string()> version;                        ///< Version text of the library.
  std::function<std::optional<std::string>()> cuda_version;    ///< CUDA it was built with; none without.
  std::function<std::optional<std::int64_t>()> cudnn_version;  ///< cuDNN version number, or none.
  std::function<bool()> cuda_available;                        ///< A usable CUDA device exists.
  std::function<std::string()> device_name;                    ///< Name of CUDA device 0.
  std::function<std::pair<int, int>()> device_capability;      ///< (major, minor) of device 0.
  std::function<std::uint64_t()> device_total_memory;          ///< Bytes of memory of device 0.
};

/// Installs the probe that `collect_env` asks and returns the one it replaces. A probe
/// without `version` (the default) stands for a program without the tensor library.
TensorProbe set_tensor_probe(TensorProbe probe);

/// The short revision of the source tree that `root` lies in (`git -C root rev-parse
/// --short HEAD`, run without a shell and killed after 5 seconds). An empty `root` means
/// the folder that holds this library's `quoril_tavrin` source folder. None when `git`
/// is missing, fails, runs out of time or prints nothing but white space. Never throws.
std::optional<std::string> git_sha(const std::filesystem::path& root = {});

/// The snapshot, keys in this order: "quoril_tavrin" (package version), "compiler",
/// "platform" (system, release and machine), "cpu" (model name or null), "git" (or null),
/// "torch" (version, or "unavailable: " and the failing query's message), then when the
/// tensor probe answers "cuda" and "cudnn" (text / integer or null) and, with a usable CUDA
/// device, "gpu", "capability" ("8.6") and "vram_gb" (GiB rounded to 2 decimals), then
/// "eigen", "opencv", "geos", "gdal", "proj": each library's version, "?" when it reports
/// none, null when asking fails.
/// Throws: OSError when the platform cannot be queried.
core::Json collect_env();

namespace detail {

/// Runs `argv` (argv[0] looked up on the search path, no shell) with standard input and
/// error on /dev/null and returns its standard output; none when it cannot be started
/// or is still running at `timeout` (it is killed then). The exit status is not consulted.
std::optional<std::string> run_captured(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout);

/// The folder `git_sha` asks about when given no root.
std::filesystem::path default_root();

}  // namespace detail

}  // namespace quoril_tavrin::utils
