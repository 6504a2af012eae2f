/*
 * Checks the small helpers the models share: the autocast guard, masked attention, thread settings
 * and shape unpacking. Autocast flags and the thread count outlive a single test, so the tests
 * that change them put them back before they end. The attention test uses inputs whose result can
 * be worked out by hand.
 */
#include "quoril_tavrin/models/common.hpp"

#include <dlfcn.h>
#include <sched.h>

#include <cstdlib>
#include <stdexcept>

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::throws_with;

TEST(AutocastOff, RestoresThePreviousStateOnExitAndOnError) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before);
    at::autocast::set_cpu_enabled(before);
    {
      const AutocastOff guard(torch::Device(torch::kCPU));
      EXPECT_FALSE(at::autocast::is_cpu_enabled());
      {
        const AutocastOff nested(c10::DeviceType::CPU);
        EXPECT_FALSE(at::autocast::is_cpu_enabled());
      }
      EXPECT_FALSE(at::autocast::is_cpu_enabled());
    }
    EXPECT_EQ(at::autocast::is_cpu_enabled(), before);
    try {
      const AutocastOff guard(torch::Device(torch::kCPU));
      throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(at::autocast::is_cpu_enabled(), before);
  }
  // Autocast is thread-wide state, so leaving it on would change how later tests in this program
  // run.
  at::autocast::set_cpu_enabled(false);
}

TEST(AutocastOff, TouchesOnlyTheGivenDeviceType) {
  at::autocast::set_cpu_enabled(true);
  {
    const AutocastOff guard(c10::DeviceType::CUDA);
    EXPECT_TRUE(at::autocast::is_cpu_enabled());
    // Without an argument, is_enabled reads the CUDA flag, the one this guard switches off.
    EXPECT_FALSE(at::autocast::is_enabled());
  }
  { const AutocastOff no_state(c10::DeviceType::Meta); }
  EXPECT_TRUE(at::autocast::is_cpu_enabled());
  at::autocast::set_cpu_enabled(false);
}

TEST(ScaledDotProductAttention, WeighsValuesBySoftmaxOfScaledScores) {
  // One query, two keys of head width 4: scores (q.k) / 2 are 1 and 0.
  const auto q = torch::tensor({1.0f, 1.0f, 0.0f, 0.0f}).view({1, 1, 1, 4});
  const auto k = torch::tensor({1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}).view({1, 1, 2, 4});
  const auto v = torch::tensor({1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}).view({1, 1, 2, 4});
  // Softmax of 1 and 0 gives e / (e + 1), about 0.731. Key 0 carries its 1 in channel 0 and key 1
  // in channel 3, so those two output channels show the weights directly.
  const double w0 = std::exp(1.0) / (std::exp(1.0) + 1.0);
  const auto out = scaled_dot_product_attention(q, k, v);
  EXPECT_NEAR(out[0][0][0][0].item<float>(), w0, 1e-6);
  EXPECT_NEAR(out[0][0][0][3].item<float>(), 1.0 - w0, 1e-6);
  // Keeping only key 1 moves all weight to it.
  const auto keep = torch::tensor({false, true}).view({1, 1, 1, 2});
  const auto only1 = scaled_dot_product_attention(q, k, v, keep);
  // select drops the key axis and unsqueeze puts a query axis of length 1 in its place, matching
  // the output shape.
  EXPECT_TRUE(torch::allclose(only1, v.select(2, 1).unsqueeze(2)));
}

TEST(CpuThreads, OnePoolDrivesTheMatrixProducts) {
  using GetThreads = int (*)();
  // The lookup yields null when the process has no OpenBLAS loaded, and the BLAS check is then
  // skipped.
  const auto get_blas = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  const int before = at::get_num_threads();
  set_cpu_threads(3);
  EXPECT_EQ(at::get_num_threads(), 3);
  if (get_blas != nullptr) {
    EXPECT_EQ(get_blas(), 1);
  }
  // A request for 0 threads ends up as 1.
  set_cpu_threads(0);
  EXPECT_EQ(at::get_num_threads(), 1);
  // The last assertion compares against this restored count.
  set_cpu_threads(before);

  const int cpus = available_cpus();
  EXPECT_GE(cpus, 1);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The affinity mask may allow fewer CPUs than the machine has, and it is the upper bound here.
  EXPECT_LE(cpus, CPU_COUNT(&set));
  // The test programs run with OMP_NUM_THREADS set, which the default leaves alone.
  ASSERT_NE(std::getenv("OMP_NUM_THREADS"), nullptr);
  default_cpu_threads();
  EXPECT_EQ(at::get_num_threads(), before);
}

TEST(UnpackShape3, RefusesOtherRanksWithPythonsUnpackingMessages) {
  EXPECT_EQ(unpack_shape3(torch::zeros({2, 3, 4})), (std::array<std::int64_t, 3>{2, 3, 4}));
  EXPECT_TRUE(throws_with<core::ValueError>([] { unpack_shape3(torch::zeros({2, 3})); },
                                            "not enough values to unpack (expected 3, got 2)"));
  EXPECT_TRUE(throws_with<core::ValueError>([] { unpack_shape3(torch::zeros({1, 2, 3, 4})); },
                                            "too many values to unpack (expected 3)"));
}

}  // namespace
}  // namespace quoril_tavrin::models
