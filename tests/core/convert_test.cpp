/*
 * Checks how a Json value turns into an integer, a double, text or a truth value, against the
 * results and error texts that Python gives for the same input. Each of the five tests walks a
 * table of named cases in one loop, and SCOPED_TRACE puts the row's name into a failure report.
 * Failing input goes through expect_error, which matches the type thrown against a Kind and
 * compares the whole message.
 */
#include "quoril_tavrin/core/convert.hpp"

#include "quoril_tavrin/core/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quoril_tavrin::core {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Stands in for the exception type, since a table row can hold an enum value but not a type. Each
// value matches one handler in expect_error.
enum class Kind { Value, Type, Overflow };

// Runs `f` and checks that it throws the error kind with exactly this message.
template <typename F>
void expect_error(F&& f, Kind kind, const std::string& message) {
  // Another exception type passes through to gtest, which fails the running test. ADD_FAILURE does
  // not throw, so when f returns normally the failure is recorded and the caller's loop goes on to
  // the next row.
  try {
    f();
    ADD_FAILURE() << "no error, wanted: " << message;
  } catch (const ValueError& e) {
    EXPECT_EQ(kind, Kind::Value) << e.what();
    // message is a std::string, so this compares characters and not addresses.
    EXPECT_EQ(e.what(), message);
  } catch (const TypeError& e) {
    EXPECT_EQ(kind, Kind::Type) << e.what();
    EXPECT_EQ(e.what(), message);
  } catch (const OverflowError& e) {
    EXPECT_EQ(kind, Kind::Overflow) << e.what();
    EXPECT_EQ(e.what(), message);
  }
}

TEST(Convert, ToIntAcceptsWhatPythonIntAccepts) {
  struct Case {
    const char* name;
    Json v;
    std::int64_t want;
  };
  // Floats lose their fraction towards zero: 3.9 gives 3 and -3.9 gives -3. The float
  // -9223372036854775808.0 is exactly -2^63, the lowest value that fits. The unicode row puts
  // U+00A0 before the digits and U+3000 after them; its literal is split because a hex escape
  // would otherwise swallow the "12" that follows.
  const Case cases[] = {
      {"int", Json(-7), -7},
      {"uint_in_range", Json(std::uint64_t{42}), 42},
      {"truncates_up", Json(3.9), 3},
      {"truncates_down", Json(-3.9), -3},
      {"float_extreme", Json(-9223372036854775808.0), INT64_MIN},
      {"true", Json(true), 1},
      {"false", Json(false), 0},
      {"text", Json("12"), 12},
      {"spaces", Json(" \t12\n "), 12},
      {"unicode_spaces", Json("\xc2\xa0" "12\xe3\x80\x80"), 12},
      {"plus", Json("+5"), 5},
      {"minus", Json("-5"), -5},
      {"underscores", Json("1_000"), 1000},
      {"leading_zeros", Json("012"), 12},
      {"int64_min_text", Json("-9223372036854775808"), INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_int(c.v), c.want);
  }
}

TEST(Convert, ToIntErrors) {
  struct Case {
    const char* name;
    Json v;
    Kind kind;
    const char* message;
  };
  // Shared by the rows of Kind::Type, which store only the quoted type name.
  const char* type_prefix = "int() argument must be a string, a bytes-like object or a real number, not ";
  // Value errors quote the text as it was given, so ' 1.5 ' keeps its spaces. 9223372036854775808
  // is 2^63, one above INT64_MAX: well-formed but out of range, so it is an Overflow both as a
  // number and as text, and only the text form is quoted.
  const Case cases[] = {
      {"null", Json(nullptr), Kind::Type, "'NoneType'"},
      {"list", Json::array(), Kind::Type, "'list'"},
      {"dict", Json::object(), Kind::Type, "'dict'"},
      {"word", Json("abc"), Kind::Value, "invalid literal for int() with base 10: 'abc'"},
      {"empty", Json(""), Kind::Value, "invalid literal for int() with base 10: ''"},
      {"decimal_text", Json(" 1.5 "), Kind::Value, "invalid literal for int() with base 10: ' 1.5 '"},
      {"double_underscore", Json("1__0"), Kind::Value, "invalid literal for int() with base 10: '1__0'"},
      {"leading_underscore", Json("_1"), Kind::Value, "invalid literal for int() with base 10: '_1'"},
      {"trailing_underscore", Json("1_"), Kind::Value, "invalid literal for int() with base 10: '1_'"},
      {"hex", Json("0x10"), Kind::Value, "invalid literal for int() with base 10: '0x10'"},
      {"info_separator_not_space", Json("\x1c" "7"), Kind::Value,
       "invalid literal for int() with base 10: '\\x1c7'"},
      {"nan", Json(NaN), Kind::Value, "cannot convert float NaN to integer"},
      {"inf", Json(INF), Kind::Overflow, "cannot convert float infinity to integer"},
      {"minus_inf", Json(-INF), Kind::Overflow, "cannot convert float infinity to integer"},
      {"float_too_big", Json(1e19), Kind::Overflow, "int too large to convert to int64: 1e+19"},
      {"uint_too_big", Json(std::uint64_t{9223372036854775808ULL}), Kind::Overflow,
       "int too large to convert to int64: 9223372036854775808"},
      {"text_too_big", Json("9223372036854775808"), Kind::Overflow,
       "int too large to convert to int64: '9223372036854775808'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null row, for example, expects the prefix followed by 'NoneType'; rows of the other
    // kinds hold their full message.
    std::string message = c.kind == Kind::Type ? type_prefix + std::string(c.message) : c.message;
    expect_error([&] { to_int(c.v); }, c.kind, message);
  }
}

TEST(Convert, ToDoubleAcceptsWhatPythonFloatAccepts) {
  struct Case {
    const char* name;
    Json v;
    double want;
  };
  // UINT64_MAX has no exact double and rounds up to 2^64. Text out of range is not an error here,
  // unlike in to_int. The long mantissa is 1e400 scaled by e-10, so 1e390, still infinite; the
  // long fraction is 1e-401 scaled by e5, so 1e-396, which is zero.
  const Case cases[] = {
      {"int", Json(3), 3.0},
      {"big_uint", Json(UINT64_MAX), 18446744073709551616.0},
      {"double", Json(2.5), 2.5},
      {"true", Json(true), 1.0},
      {"false", Json(false), 0.0},
      {"spaces", Json(" 1.5 "), 1.5},
      {"trailing_point", Json("1."), 1.0},
      {"leading_point", Json(".5"), 0.5},
      {"exponent", Json("1E+5"), 100000.0},
      {"underscores", Json("1_000.5"), 1000.5},
      {"underscore_exponent", Json("1e1_0"), 1e10},
      {"inf_word", Json("Infinity"), INF},
      {"inf_case", Json("+INF"), INF},
      {"minus_inf", Json("-inf"), -INF},
      {"overflow_to_inf", Json("1e400"), INF},
      {"underflow_to_zero", Json("-1e-400"), -0.0},
      {"long_mantissa_overflows", Json("1" + std::string(400, '0') + "e-10"), INF},
      {"leading_zeros_underflow", Json("0." + std::string(400, '0') + "1e5"), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double got = to_double(c.v);
    EXPECT_EQ(got, c.want);
    // -0.0 == 0.0 holds, so the sign needs its own check: "-1e-400" must give -0.0.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
  }
  // NaN is unequal to itself, so these two cases cannot sit in the table.
  EXPECT_TRUE(std::isnan(to_double(Json("nan"))));
  EXPECT_TRUE(std::isnan(to_double(Json(" -NaN "))));
}

TEST(Convert, ToDoubleErrors) {
  struct Case {
    const char* name;
    Json v;
    Kind kind;
    const char* message;
  };
  // No row is of Kind::Overflow, since text that is too large reads as infinity. An underscore
  // must stand between two digits: "1_e5" fails where "1e1_0" is accepted.
  const Case cases[] = {
      {"null", Json(nullptr), Kind::Type,
       "float() argument must be a string or a real number, not 'NoneType'"},
      {"list", Json::array(), Kind::Type, "float() argument must be a string or a real number, not 'list'"},
      {"dict", Json::object(), Kind::Type, "float() argument must be a string or a real number, not 'dict'"},
      {"word", Json("x"), Kind::Value, "could not convert string to float: 'x'"},
      {"empty", Json(""), Kind::Value, "could not convert string to float: ''"},
      {"bare_point", Json("."), Kind::Value, "could not convert string to float: '.'"},
      {"bare_exponent", Json("1e"), Kind::Value, "could not convert string to float: '1e'"},
      {"hex_float", Json("0x1p3"), Kind::Value, "could not convert string to float: '0x1p3'"},
      {"underscore_before_e", Json("1_e5"), Kind::Value, "could not convert string to float: '1_e5'"},
      {"split_word", Json("in f"), Kind::Value, "could not convert string to float: 'in f'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error([&] { to_double(c.v); }, c.kind, c.message);
  }
}

TEST(Convert, ToTextAndTruth) {
  // A string at the top level comes back without quotes, while the same kind of value inside a
  // list is quoted, as in [1, 'a'].
  EXPECT_EQ(to_text(Json("a'b")), "a'b");
  EXPECT_EQ(to_text(Json(7)), "7");
  EXPECT_EQ(to_text(Json(7.0)), "7.0");
  EXPECT_EQ(to_text(Json(nullptr)), "None");
  EXPECT_EQ(to_text(Json(true)), "True");
  EXPECT_EQ(to_text(Json::parse(R"([1, "a"])")), "[1, 'a']");

  struct Case {
    const char* name;
    Json v;
    bool want;
  };
  // Text and containers are judged by being empty, not by what they hold, so "0" and [false] are
  // true. NaN is true because it is not equal to zero.
  const Case cases[] = {
      {"false", Json(false), false},   {"null", Json(nullptr), false},
      {"zero", Json(0), false},        {"zero_double", Json(0.0), false},
      {"neg_zero", Json(-0.0), false}, {"empty_text", Json(""), false},
      {"empty_list", Json::array(), false}, {"empty_dict", Json::object(), false},
      {"true", Json(true), true},      {"one", Json(1), true},
      {"nan_is_true", Json(NaN), true}, {"text_zero", Json("0"), true},
      {"list_of_false", Json::parse("[false]"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truth(c.v), c.want);
  }
}

}  // namespace
}  // namespace quoril_tavrin::core
