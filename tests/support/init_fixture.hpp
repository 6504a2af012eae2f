#pragma once
// Compares a freshly built module with the weights that PyTorch draws for the same component
// after torch.manual_seed(0) (tests/fixtures/model_init.pt, tools/gen_model_init_fixture.py):
// same names, shapes and values, so the initialisation draws happen in the same order.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <torch/nn/module.h>

#include "quoril_tavrin/engine/state_dict.hpp"

namespace quoril_tavrin::testing {

inline ::testing::AssertionResult matches_python_init(const torch::nn::Module& module,
                                                      const std::string& component) {
  const char* data = std::getenv("QT_TEST_DATA");
  if (data == nullptr) return ::testing::AssertionFailure() << "QT_TEST_DATA is not set";
  const auto fixture =
      engine::read_state_dict(std::filesystem::path(data) / "model_init.pt");
  const auto own = engine::state_dict(module);
  std::size_t matched = 0;
  for (const auto& item : fixture) {
    if (item.key().starts_with(component + ".")) ++matched;
  }
  if (matched != own.size()) {
    return ::testing::AssertionFailure()
           << component << ": " << own.size() << " tensors, the fixture has " << matched;
  }
  for (const auto& item : own) {
    const auto* want = fixture.find(component + "." + item.key());
    if (want == nullptr) return ::testing::AssertionFailure() << "no fixture for " << item.key();
    if (want->sizes() != item.value().sizes()) {
      return ::testing::AssertionFailure() << item.key() << ": shape differs";
    }
    // Vectorised maths may differ in the last bit between CPUs; a wrong draw order
    // differs everywhere.
    if (!torch::allclose(item.value(), *want, 1e-5, 1e-6)) {
      return ::testing::AssertionFailure() << item.key() << ": values differ";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quoril_tavrin::testing
