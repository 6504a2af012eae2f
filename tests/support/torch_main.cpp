// Entry point of the tensor test programs: few intra-op threads, because CTest
// runs several programs at once.
#include <gtest/gtest.h>
#include <torch/utils.h>
#include <ATen/Parallel.h>

int main(int argc, char** argv) {
  at::set_num_threads(2);
  torch::manual_seed(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
