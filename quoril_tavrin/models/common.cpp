#include "quoril_tavrin/models/common.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/threads.hpp"

namespace quoril_tavrin::models {

namespace {

bool autocast_enabled(c10::DeviceType type) {
  switch (type) {
    case c10::DeviceType::CPU: return at::autocast::is_cpu_enabled();
    case c10::DeviceType::CUDA: return at::autocast::is_enabled();
    case c10::DeviceType::XPU: return at::autocast::is_xpu_enabled();
    default: return false;
  }
}

void set_autocast_enabled(c10::DeviceType type, bool on) {
  switch (type) {
    case c10::DeviceType::CPU: at::autocast::set_cpu_enabled(on); break;
    case c10::DeviceType::CUDA: at::autocast::set_enabled(on); break;
    case c10::DeviceType::XPU: at::autocast::set_xpu_enabled(on); break;
    default: break;
  }
}

bool has_autocast_state(c10::DeviceType type) {
  return type == c10::DeviceType::CPU || type == c10::DeviceType::CUDA ||
         type == c10::DeviceType::XPU;
}

}  // namespace

AutocastOff::AutocastOff(c10::DeviceType device_type) : device_type_(device_type) {
  if (!has_autocast_state(device_type_)) return;
  has_state_ = true;
  previous_ = autocast_enabled(device_type_);
  set_autocast_enabled(device_type_, false);
  // Nesting is counted like the Python context manager does, so that the
  // outermost context still owns the cast cache.
  at::autocast::increment_nesting();
}

AutocastOff::~AutocastOff() {
  if (!has_state_) return;
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  set_autocast_enabled(device_type_, previous_);
}

at::Tensor scaled_dot_product_attention(const at::Tensor& q, const at::Tensor& k,
                                        const at::Tensor& v, const at::Tensor& keep_mask,
                                        double dropout_p) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  // Scaling q instead of the scores touches Nq x head_dim numbers, not Nq x S.
  at::Tensor scores = at::matmul(q * scale, k.transpose(-2, -1));
  if (keep_mask.defined()) {
    scores = at::where(keep_mask, scores, -std::numeric_limits<double>::infinity());
  }
  at::Tensor attn = at::softmax(scores, -1);
  if (keep_mask.defined()) {
    // The mask is a broadcast view, so this test is cheap; the fix-up pass over the
    // weights runs only when some query really has nothing to look at.
    const at::Tensor has_key = keep_mask.any(-1, /*keepdim=*/true);
    if (!has_key.all().item<bool>()) attn = at::where(has_key, attn, 0.0);
  }
  if (dropout_p > 0.0) attn = at::dropout(attn, dropout_p, /*train=*/true);
  return at::matmul(attn, v);
}

std::array<std::int64_t, 3> unpack_shape3(const at::Tensor& t) {
  const auto rank = t.dim();
  if (rank < 3) {
    throw core::ValueError("not enough values to unpack (expected 3, got " +
                           std::to_string(rank) + ")");
  }
  if (rank > 3) throw core::ValueError("too many values to unpack (expected 3)");
  return {t.size(0), t.size(1), t.size(2)};
}

void set_cpu_threads(int n) {
  n = std::max(1, n);
  at::set_num_threads(n);
  // Looked up at run time: LibTorch reaches OpenBLAS through the system's BLAS, and the
  // library is not linked against OpenBLAS itself.
  using SetThreads = void (*)(int);
  if (auto* set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(1);
  }
}

int available_cpus() { return core::available_cpus(); }

void default_cpu_threads() {
  if (std::getenv("OMP_NUM_THREADS") || std::getenv("OPENBLAS_NUM_THREADS")) return;
  set_cpu_threads(std::min(available_cpus(), 32));
}

void retain_freed_memory() {
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES"}) {
    if (std::getenv(name) != nullptr) return;
  }
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

at::Tensor valid_slot_tensor(const LabelSpace& labelspace, std::int64_t p_max) {
  const auto& mask = labelspace.valid_slot_mask();
  const auto rows = static_cast<std::int64_t>(mask.rows());
  const auto cols = static_cast<std::int64_t>(mask.cols());
  at::Tensor t = at::zeros({rows, cols}, at::kBool);
  auto acc = t.accessor<bool, 2>();
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) acc[r][c] = mask(r, c);
  }
  if (cols < p_max) t = at::cat({t, at::zeros({rows, p_max - cols}, at::kBool)}, 1);
  return t;
}

}  // namespace quoril_tavrin::models
