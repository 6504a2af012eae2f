#pragma once
// Vertex arrays for tests: literals, printing, and comparison with a tolerance.

#include <array>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/geometry.hpp"

namespace quoril_tavrin::testing {

/// Points from rows: pts({{0, 0}, {10, 5}}).
inline Points pts(std::initializer_list<std::array<double, 2>> rows) {
  Points p(static_cast<Eigen::Index>(rows.size()), 2);
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    p(i, 0) = r[0];
    p(i, 1) = r[1];
    ++i;
  }
  return p;
}

/// "[(x, y)(x, y)...]" with shortest round-trip numbers.
inline std::string show(const Points& p) {
  std::string s = "[";
  for (Eigen::Index i = 0; i < p.rows(); ++i) {
    s += '(';
    s += core::float_repr(p(i, 0));
    s += ", ";
    s += core::float_repr(p(i, 1));
    s += ')';
  }
  return s + "]";
}

/// Same row count and every coordinate within `tol`.
inline void expect_points_near(const Points& got, const Points& want, double tol) {
  ASSERT_EQ(got.rows(), want.rows()) << "got " << show(got) << " want " << show(want);
  for (Eigen::Index i = 0; i < got.rows(); ++i) {
    EXPECT_NEAR(got(i, 0), want(i, 0), tol) << "row " << i << " of " << show(got);
    EXPECT_NEAR(got(i, 1), want(i, 1), tol) << "row " << i << " of " << show(got);
  }
}

}  // namespace quoril_tavrin::testing
