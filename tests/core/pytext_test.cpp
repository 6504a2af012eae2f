/*
 * Checks the functions that print and round values as Python does, plus the printf-like format_g
 * and format_f. Most tests run a table of inputs against fixed text. Rounding is checked twice:
 * round_half_even first meets known results, then random values on which it must agree with
 * detail::round_half_even_exact. Both rounding checks compare through same_double, because plain
 * equality would miss a wrong sign on zero and reject NaN.
 */
#include "quoril_tavrin/core/pytext.hpp"

#include "quoril_tavrin/core/errors.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace quoril_tavrin::core {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Bit-level equality: tells -0.0 from 0.0 and accepts NaN for NaN.
bool same_double(double a, double b) {
  // NaN has many bit patterns, so two NaNs count as equal whatever their bits, and a NaN never
  // equals a number.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(PyText, FloatReprMatchesPythonLayout) {
  struct Case {
    double x;
    const char* want;
  };
  // The layout changes at 1e-4 and 1e16. 9999999999999998.0 is the largest double below 1e16 and
  // is still written out in full, while 1e16 takes an exponent. The digits are the fewest that
  // read back, so the smallest subnormal is just 5e-324.
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-10, "1.5e-10"},
      {1e16, "1e+16"},
      {1.2345e20, "1.2345e+20"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e22, "1e+22"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {NaN, "nan"},
      {INF, "inf"},
      {-INF, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_repr(c.x), c.want) << "x=" << c.want;
  }
}

TEST(PyText, StrReprQuotesAndEscapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "abc", "'abc'"},
      {"empty", "", "''"},
      {"single_quote_switches", "it's", "\"it's\""},
      {"double_quote_stays", "say \"hi\"", "'say \"hi\"'"},
      {"both_quotes", "'\"", "'\\'\"'"},
      {"short_escapes", "a\\b\nc\rd\te", "'a\\\\b\\nc\\rd\\te'"},
      {"controls_hex", std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"c1_and_nbsp", "\xc2\x80\xc2\xa0\xc2\xad", "'\\x80\\xa0\\xad'"},
      {"separators_u", "\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf", "'\\u2028\\u200b\\ufeff'"},
      {"private_use_big_u", "\xf3\xb0\x80\x80", "'\\U000f0000'"},
      {"printable_stays_utf8", "\xc3\xa9\xf0\x9f\x98\x80", "'\xc3\xa9\xf0\x9f\x98\x80'"},
      {"lone_surrogate_form", "\xed\xa0\x80", "'\\ud800'"},
      {"stray_byte", "\xff", "'\\udcff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(str_repr(c.in), c.want);
  }
}

TEST(PyText, ReprAndStrOfJsonValues) {
  struct Case {
    const char* name;
    Json v;
    const char* want_repr;
    const char* want_str;
  };
  // The two columns differ only for the bare string, which str returns without quotes. Strings
  // inside a list or dict are quoted by both.
  const Case cases[] = {
      {"null", Json(nullptr), "None", "None"},
      {"true", Json(true), "True", "True"},
      {"false", Json(false), "False", "False"},
      {"int", Json(-3), "-3", "-3"},
      {"uint", Json(18446744073709551615ULL), "18446744073709551615", "18446744073709551615"},
      {"whole_double", Json(2.0), "2.0", "2.0"},
      {"nan", Json(NaN), "nan", "nan"},
      {"text", Json("a'b"), "\"a'b\"", "a'b"},
      {"list", Json::parse(R"([1, "a", [], null, 2.5])"), "[1, 'a', [], None, 2.5]",
       "[1, 'a', [], None, 2.5]"},
      {"dict", Json::parse(R"({"k": null, "z": {"y": true}})"), "{'k': None, 'z': {'y': True}}",
       "{'k': None, 'z': {'y': True}}"},
      {"empty_dict", Json::object(), "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repr(c.v), c.want_repr);
    EXPECT_EQ(str(c.v), c.want_str);
  }
}

TEST(PyText, TupleAndListForms) {
  EXPECT_EQ(tuple_repr({}), "()");
  // A tuple of one element keeps its comma, as (7) alone would be a plain number in Python.
  EXPECT_EQ(tuple_repr({7}), "(7,)");
  EXPECT_EQ(tuple_repr({2, 3}), "(2, 3)");
  EXPECT_EQ(list_repr(std::vector<std::string>{}), "[]");
  EXPECT_EQ(list_repr(std::vector<std::string>{"a", "it's"}), "['a', \"it's\"]");
  EXPECT_EQ(list_repr(std::vector<std::int64_t>{1, -2}), "[1, -2]");
}

TEST(PyText, FormatGAndFMatchPrintf) {
  struct Case {
    double x;
    int precision;
    const char* want;
  };
  // 1234567 has exponent 6, which reaches the precision of 6, so it takes exponent form, while
  // 123456 does not. 2.5 at one digit is an exact tie and goes to the even 2. A NaN prints without
  // a sign even when its sign bit is set.
  const Case g_cases[] = {
      {0.5, 6, "0.5"},     {1e-05, 6, "1e-05"},        {1e6, 6, "1e+06"},
      {123456, 6, "123456"}, {1234567, 6, "1.23457e+06"}, {0.0001, 6, "0.0001"},
      {-0.0, 6, "-0"},     {100.0, 6, "100"},          {2.5, 1, "2"},
      {NaN, 6, "nan"},     {-NaN, 6, "nan"},           {INF, 6, "inf"},
      {-INF, 6, "-inf"},
  };
  for (const auto& c : g_cases) {
    EXPECT_EQ(format_g(c.x, c.precision), c.want) << "x=" << c.want;
  }
  // 0.125 is an exact tie and goes to the even 0.12. -0.0004 rounds to zero but keeps its sign.
  const Case f_cases[] = {
      {0.125, 2, "0.12"}, {0.5, 0, "0"},   {1.5, 0, "2"},     {-0.0004, 3, "-0.000"},
      {0.5, 2, "0.50"},   {NaN, 2, "nan"}, {-INF, 2, "-inf"},
  };
  for (const auto& c : f_cases) {
    EXPECT_EQ(format_f(c.x, c.precision), c.want) << "x=" << c.want;
  }
  // Longer than any fixed buffer.
  std::string big = format_f(1e300, 2);
  // 1e300 has 301 digits before the point; the point and two decimals make 304.
  EXPECT_EQ(big.size(), 304u);
  EXPECT_EQ(big.substr(0, 5), "10000");
}

TEST(PyText, RoundHalfEvenMatchesPythonRound) {
  // nd is the number of decimals to keep, and a negative one rounds to tens, hundreds and so on:
  // 15000 at -4 is a tie between 10000 and 20000 and goes to 20000, whose leading digit is even.
  // Ties are judged on the stored binary value: 2.675 is held slightly below its decimal form, so
  // it gives 2.67.
  struct Case {
    const char* name;
    double x;
    int nd;
    double want;
  };
  // Expected values are Python 3's round(x, nd).
  const Case cases[] = {
      {"exact_tie_down_to_even", 0.125, 2, 0.12},
      {"exact_tie_up_to_even", 0.375, 2, 0.38},
      {"binary_below_decimal_tie", 2.675, 2, 2.67},
      {"binary_above_decimal_tie", 1.005, 2, 1.0},
      {"half_to_even_zero", 0.5, 0, 0.0},
      {"half_to_even_two", 2.5, 0, 2.0},
      {"negative_half", -2.5, 0, -2.0},
      {"negative_to_zero_keeps_sign", -0.0004, 3, -0.0},
      {"negative_zero", -0.0, 2, -0.0},
      {"whole_stays", 5.0, 3, 5.0},
      {"three_decimals", 123.45678, 3, 123.457},
      {"negative_ndigits", 1234.5, -1, 1230.0},
      {"negative_ndigits_tie_even", 15000.0, -4, 20000.0},
      {"negative_ndigits_tie_zero", 5000.0, -4, 0.0},
      {"all_digits_dropped", 1234.5, -4, 0.0},
      {"huge_unchanged", 1e300, 3, 1e300},
      {"tiny_to_zero", 5e-324, 3, 0.0},
      {"ndigits_beyond_exact", 1e-320, 400, 1e-320},
      {"ndigits_far_negative", -3.0, -400, -0.0},
      // The exact product lies in [2^52, 2^53): the rounding still moves x.
      {"product_above_2_52", 460000000000000.0625, 1, 460000000000000.125},
      {"score_five_decimals", 0.123456789, 5, 0.12346},
      {"nan_passes", NaN, 3, NaN},
      {"inf_passes", INF, 3, INF},
      {"minus_inf_passes", -INF, -2, -INF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double got = round_half_even(c.x, c.nd);
    EXPECT_TRUE(same_double(got, c.want)) << float_repr(got) << " != " << float_repr(c.want);
  }
}

TEST(PyText, RoundHalfEvenOverflowLikePython) {
  try {
    // The leading 1.797 rounds up to 2, and 2e308 is beyond the largest double.
    round_half_even(1.7976931348623157e308, -308);
    FAIL() << "no error";
  } catch (const OverflowError& e) {
    EXPECT_STREQ(e.what(), "rounded value too large to represent");
  }
}

// The fast path must agree bit for bit with the exact decimal rounding.
TEST(PyText, RoundHalfEvenFastPathAgreesWithExactPath) {
  std::mt19937_64 rng(20240607);
  std::uniform_real_distribution<double> coord(-20000.0, 20000.0);
  // 22 is also the largest n for which a double holds 10^n exactly.
  std::uniform_int_distribution<int> nd_pick(0, 22);
  std::uniform_int_distribution<int> exp_pick(-40, 60);
  const int kSamples = 100000;
  int mismatches = 0;
  for (int i = 0; i < kSamples && mismatches < 10; ++i) {
    double x;
    int nd;
    switch (i % 5) {
      case 0:  // coordinates at the usual precision
        x = coord(rng);
        nd = 3;
        break;
      case 1: {  // near-ties: a 3-decimal value nudged by a few ulps
        // Adding 0.0005 to a value such as 1.234 gives 1.2345, halfway between two results at
        // three decimals. The stored value falls just beside the tie.
        double base = std::nearbyint(coord(rng) * 1000.0) / 1000.0 + 0.0005;
        x = base;
        // Takes zero to four steps and draws a direction for each, so x may land on either side of
        // the tie or back on base.
        for (int k = static_cast<int>(rng() % 5); k > 0; --k)
          x = std::nextafter(x, (rng() & 1) ? INF : -INF);
        nd = 3;
        break;
      }
      case 2:  // exact binary ties
        // A whole number over a power of two up to 2^20 is held exactly, so real ties occur, such
        // as 1/8 at two decimals. The remainder becomes signed before the subtraction, because it
        // would wrap as unsigned.
        x = static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) /
            static_cast<double>(1 << (rng() % 21));
        nd = static_cast<int>(rng() % 8);
        break;
      case 3:  // any bit pattern, any supported precision
        // NaN and infinities are kept here, since both functions must pass them through alike.
        x = std::bit_cast<double>(rng());
        nd = nd_pick(rng);
        break;
      default:  // magnitudes that put x*10^n around 2^52..2^54
        nd = nd_pick(rng);
        // ldexp gives a value from 2^52 up to 2^55, where doubles have no fraction bits left.
        // Dividing by 10^nd means that scaling by 10^nd again lands back near that range. The last
        // factor is 0.1, 1 or 10, because % keeps the sign of a negative pick.
        x = std::ldexp(1.0 + static_cast<double>(rng() % 1000000) / 1e6,
                       52 + static_cast<int>(rng() % 3)) /
            std::pow(10.0, nd) * ((rng() & 1) ? 1 : -1) * std::pow(10.0, exp_pick(rng) % 2);
        break;
    }
    double fast = round_half_even(x, nd);
    double exact = detail::round_half_even_exact(x, nd);
    if (!same_double(fast, exact)) {
      ++mismatches;
      // float_repr gives digits that read back to the same double, so a failing x can be copied
      // from the log into the table above.
      ADD_FAILURE() << "x=" << float_repr(x) << " nd=" << nd << " fast=" << float_repr(fast)
                    << " exact=" << float_repr(exact);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace quoril_tavrin::core
