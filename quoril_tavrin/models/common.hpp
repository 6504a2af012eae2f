#pragma once
// Pieces shared by the model modules: the autocast guard behind every fp32
// island, the one implementation of scaled dot-product attention, and the
// shape unpacking that refuses tensors of the wrong rank.

#include <array>
#include <cstdint>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::models {

/// Switches mixed-precision autocast off for one device type while the guard lives, and
/// restores the previous state when it ends, also when an exception passes through.
/// Device types without an autocast state (anything but CPU, CUDA and XPU) are left alone.
class AutocastOff {
 public:
  explicit AutocastOff(c10::DeviceType device_type);
  explicit AutocastOff(const c10::Device& device) : AutocastOff(device.type()) {}
  ~AutocastOff();

  AutocastOff(const AutocastOff&) = delete;
  AutocastOff& operator=(const AutocastOff&) = delete;

 private:
  c10::DeviceType device_type_;
  bool has_state_ = false;
  bool previous_ = false;
};

/// Multi-head scaled dot-product attention, softmax(q k^T / sqrt(head_dim)) v, on
/// q (B, H, Nq, head_dim), k and v (B, H, S, head_dim).
/// `keep_mask`: undefined, or a boolean mask broadcast against (B, H, Nq, S), true = may attend.
/// A query that may attend to no key at all gets a zero output row (and zero gradients)
/// instead of the NaN that a softmax over nothing but -inf gives.
/// `dropout_p`: dropout probability of the attention weights, 0..1; 0 disables dropout.
/// Runs in the caller's precision; returns (B, H, Nq, head_dim).
at::Tensor scaled_dot_product_attention(const at::Tensor& q, const at::Tensor& k,
                                        const at::Tensor& v, const at::Tensor& keep_mask = {},
                                        double dropout_p = 0.0);

/// The three sizes of a 3-D tensor.
/// Throws: ValueError "not enough values to unpack (expected 3, got n)" for a lower rank and
/// "too many values to unpack (expected 3)" for a higher one.
std::array<std::int64_t, 3> unpack_shape3(const at::Tensor& t);

/// Sets LibTorch's intra-op pool to `n` threads (at least 1) and, when LibTorch runs on
/// OpenBLAS, OpenBLAS's own pool to one thread. Both pools spin while they wait, so two
/// pools of `n` threads fight each other on every matrix product; with one pool driving
/// everything the forward pass is faster at every batch size (bench/README.md).
void set_cpu_threads(int n);

/// The processors this process may use: its CPU affinity, bounded by a cgroup CPU quota
/// (cpu.max) when one is set.
int available_cpus();

/// `set_cpu_threads` with one thread per available processor, at most 32 (beyond that the
/// per-operator synchronisation outweighs the work at this model's sizes), unless
/// OMP_NUM_THREADS or OPENBLAS_NUM_THREADS already say otherwise; for programs at start-up.
void default_cpu_threads();

/// Makes the C allocator keep the memory of freed tensors for the next ones: blocks up to
/// 32 MiB (glibc's largest setting) come from the heap instead of fresh mappings, and the
/// heap is given back to the system only when more than 1 GiB at its top is free. A training
/// step or forward pass allocates and frees the same large activations every time; without
/// this each of them is a new mapping whose pages the kernel faults in and zeroes again.
/// Leaves the allocator alone when MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or
/// GLIBC_TUNABLES is set; for programs at start-up.
void retain_freed_memory();

/// The label space's valid-slot mask as a bool tensor, widened with false columns to
/// `p_max` columns.
at::Tensor valid_slot_tensor(const LabelSpace& labelspace, std::int64_t p_max);

}  // namespace quoril_tavrin::models
