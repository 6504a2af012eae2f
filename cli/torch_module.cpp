// The model-verb module's own part: what loading it sets up, and the tensor probe that
// check-env asks for.

#include "quoril_tavrin/models/common.hpp"
#include "quoril_tavrin/utils/envreport_torch.hpp"

namespace {

// The model verbs run with the thread default of this machine and keep freed tensor memory
// for reuse, set once when the program loads the module.
const bool threads_set = [] {
  quoril_tavrin::models::default_cpu_threads();
  quoril_tavrin::models::retain_freed_memory();
  return true;
}();

}  // namespace

/// Makes the program's environment snapshot report this module's LibTorch.
extern "C" __attribute__((visibility("default"))) void qt_install_tensor_probe() {
  quoril_tavrin::utils::install_libtorch_probe();
}
