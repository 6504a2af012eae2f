/*
 * Checks how a module's parameters and buffers are listed by name, saved to a file, read back and
 * loaded into another module. A small network with tensors of its own and two children supplies
 * the names, and most expectations concern their order or the exact text of an error. Loading is
 * expected to be strict and all or nothing: any missing, unexpected or wrongly sized entry refuses
 * the whole set. Files saved by Python are read from the folder named by QT_TEST_DATA.
 */
#include "quoril_tavrin/engine/state_dict.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/linear.h>
#include <torch/serialize.h>
#include <torch/types.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::engine {
namespace {

using quoril_tavrin::testing::TempDir;
using quoril_tavrin::testing::throws_with;

// A module with a parameter and a buffer of its own beside two children.
struct NetImpl : torch::nn::Module {
  // The listing test relies on the order of registration here. With the default width of 3,
  // bn.weight has shape [3], which the mismatch message quotes.
  explicit NetImpl(std::int64_t width = 3) {
    scale = register_parameter("scale", torch::randn({width}));
    steps = register_buffer("steps", torch::zeros({1}, torch::kInt64));
    fc = register_module("fc", torch::nn::Linear(2, width));
    bn = register_module("bn", torch::nn::BatchNorm1d(width));
  }
  torch::Tensor scale, steps;
  // Empty holders until the constructor registers the real modules; using them before that would
  // fail.
  torch::nn::Linear fc{nullptr};
  torch::nn::BatchNorm1d bn{nullptr};
};
// Defines `Net` as a shared handle to NetImpl, so `*net` is the module itself.
TORCH_MODULE(Net);

std::vector<std::string> keys_of(const StateDict& d) {
  std::vector<std::string> keys;
  for (const auto& item : d) keys.push_back(item.key());
  return keys;
}

TEST(StateDict, ListsOwnParametersThenOwnBuffersThenChildren) {
  Net net;
  EXPECT_EQ(keys_of(state_dict(*net)),
            (std::vector<std::string>{"scale", "steps", "fc.weight", "fc.bias", "bn.weight",
                                      "bn.bias", "bn.running_mean", "bn.running_var",
                                      "bn.num_batches_tracked"}));
}

TEST(StateDict, SavedFileLoadsStrictlyIntoAFreshModule) {
  TempDir dir;
  Net source;
  {
    torch::NoGradGuard no_grad;
    // A fresh module has zeros in both buffers, so a load that skipped buffers would be noticed.
    source->bn->running_mean.fill_(0.25);
    source->steps.fill_(7);
  }
  const auto file = dir.path() / "sub" / "net.pt";
  save_state_dict(file, state_dict(*source));
  const StateDict read = read_state_dict(file);
  EXPECT_EQ(keys_of(read), keys_of(state_dict(*source)));

  torch::manual_seed(123);
  Net target;
  // Without this difference the comparison below would pass even if nothing had been loaded.
  ASSERT_FALSE(torch::equal(target->fc->weight, source->fc->weight));
  load_state_dict(*target, read);
  for (const auto& item : state_dict(*source)) {
    EXPECT_TRUE(torch::equal(item.value(), state_dict(*target)[item.key()])) << item.key();
  }
  // Loading writes into the existing tensors: parameters stay parameters.
  EXPECT_TRUE(target->fc->weight.requires_grad());
}

TEST(StateDict, ReportsEveryProblemAndChangesNothing) {
  Net net;
  const auto before = state_dict(*net);
  std::vector<torch::Tensor> snapshot;
  // Cloned because loading writes into existing tensors: plain handles would show the new values
  // and hide a change.
  for (const auto& item : before) snapshot.push_back(item.value().clone());

  StateDict given;
  for (const auto& item : state_dict(*Net())) given.insert(item.key(), item.value().clone());
  // Gives one problem of each kind: two missing keys, a wrong size and an extra name. The message
  // lists the missing keys in the model's order, "steps" before "fc.bias", not in the order of
  // erasure.
  given.erase("fc.bias");
  given.erase("steps");
  given["bn.weight"] = torch::ones({4});
  given.insert("extra", torch::zeros({1}));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { load_state_dict(*net, given); },
      "Error(s) in loading state_dict for Net: 2 missing keys (\"steps\", \"fc.bias\"); "
      "1 unexpected key (\"extra\"); 1 size mismatch (\"bn.weight\": [4] given, [3] in the model)"));
  // Long lists name the first three and count the rest.
  StateDict many;
  for (int k = 0; k < 5; ++k) {
    std::string key = "x";
    key += std::to_string(k);
    many.insert(key, torch::zeros({1}));
  }
  // With the full set of valid entries added, the five extra names are the only problem left to
  // report.
  for (const auto& item : state_dict(*Net())) many.insert(item.key(), item.value().clone());
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { load_state_dict(*net, many); },
      "Error(s) in loading state_dict for Net: 5 unexpected keys (\"x0\", \"x1\", \"x2\", and 2 more)"));
  std::size_t i = 0;
  for (const auto& item : state_dict(*net)) {
    // The refused sets also held entries that fit, such as "scale". A loader that copied while
    // still checking would have changed those.
    EXPECT_TRUE(torch::equal(item.value(), snapshot[i++])) << item.key();
  }
}

TEST(StateDict, ReadRefusesFilesThatAreNoWeightFiles) {
  TempDir dir;
  const auto missing = dir.path() / "none.pt";
  EXPECT_TRUE(throws_with<core::FileNotFoundError>([&] { read_state_dict(missing); },
                                                   missing.string() + ": no such file"));
  const auto garbage = dir.path() / "garbage.pt";
  // The temporary stream is closed at the end of the statement, so the text is on disk before it
  // is read.
  std::ofstream(garbage) << "not a pickle";
  try {
    read_state_dict(garbage);
    FAIL() << "read a text file";
  } catch (const core::ValueError& e) {
    // Only the beginning is compared, leaving the reader's own reason free to change.
    EXPECT_TRUE(std::string(e.what()).starts_with(garbage.string() + ": not a weight file: "))
        << e.what();
  }
  const auto tensor_only = dir.path() / "tensor.pt";
  // A file that can be decoded but holds a bare tensor, so the refusal concerns its content and
  // not its format.
  const auto bytes = torch::pickle_save(torch::ones({2}));
  std::ofstream(tensor_only, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { read_state_dict(tensor_only); },
      tensor_only.string() + ": not a weight file: expected a mapping of names to tensors"));
}

TEST(StateDict, ReadsAStateDictSavedByPythonTorchSave) {
  // Written by tools/gen_state_dict_fixture.py.
  const char* data = std::getenv("QT_TEST_DATA");
  // Stops here when the variable is unset, since the paths below are built from the pointer.
  ASSERT_NE(data, nullptr);
  const StateDict read = read_state_dict(std::filesystem::path(data) / "python_state_dict.pt");
  EXPECT_EQ(keys_of(read), (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias",
                                                     "1.running_mean", "1.running_var",
                                                     "1.num_batches_tracked"}));
  // A linear layer stores its weight as outputs by inputs, so {3, 2} means 2 inputs and 3 outputs.
  EXPECT_EQ(read["0.weight"].sizes().vec(), (std::vector<std::int64_t>{3, 2}));
  EXPECT_TRUE(torch::equal(read["1.running_mean"], torch::full({3}, 0.5)));
  EXPECT_EQ(read["1.num_batches_tracked"].scalar_type(), torch::kInt64);

  // The OrderedDict that state_dict() itself returns reads to the same weights.
  const StateDict ordered =
      read_state_dict(std::filesystem::path(data) / "python_ordered_state_dict.pt");
  EXPECT_EQ(keys_of(ordered), keys_of(read));
  for (const auto& item : read) {
    EXPECT_TRUE(torch::equal(ordered[item.key()], item.value())) << item.key();
  }
}

}  // namespace
}  // namespace quoril_tavrin::engine
