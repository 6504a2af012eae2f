/*
 * Turns a module's parameters into rows of name and shape and checks them by position, so
 * parameters registered in another order fail just as a wrong shape does. parameters_match
 * collects the rows through parameter_rows and, on a difference, renders both lists with describe.
 * Values, element types and buffers are not compared.
 */
#pragma once
// Compares a module's named parameters, in order, with an expected table of
// names and shapes; a mismatch prints both lists.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/nn/module.h>

namespace quoril_tavrin::testing {

struct ParamRow {
  std::string name;
  std::vector<std::int64_t> shape;
};

inline std::string describe(const std::vector<ParamRow>& rows) {
  std::ostringstream out;
  for (const auto& row : rows) {
    out << "  " << row.name << " (";
    for (std::size_t i = 0; i < row.shape.size(); ++i) out << (i ? ", " : "") << row.shape[i];
    out << ")\n";
  }
  return out.str();
}

inline std::vector<ParamRow> parameter_rows(const torch::nn::Module& module) {
  std::vector<ParamRow> rows;
  for (const auto& item : module.named_parameters()) {
    rows.push_back({item.key(), item.value().sizes().vec()});
  }
  return rows;
}

inline ::testing::AssertionResult parameters_match(const torch::nn::Module& module,
                                                   const std::vector<ParamRow>& want) {
  const auto got = parameter_rows(module);
  bool same = got.size() == want.size();
  // Indexing want[i] stays in range because `same` starts out false when the lengths differ, which
  // skips the loop. It also stops at the first differing row.
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].name == want[i].name && got[i].shape == want[i].shape;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "named_parameters():\n"
                                       << describe(got) << "expected:\n"
                                       << describe(want);
}

}  // namespace quoril_tavrin::testing
