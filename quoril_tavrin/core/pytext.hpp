#pragma once
// Python's text forms of values, for messages that show a value "in its printed
// form", and Python's numeric rounding and formatting rules.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::core {

/// Python's repr of a float: shortest round-trip digits, "1.0", "1e-05", "1e+16", "-0.0", "nan", "inf", "-inf".
std::string float_repr(double x);

/// Python's repr of a text: single quotes unless the text holds ' and no ", Python's escapes.
std::string str_repr(std::string_view s);

/// Python's repr of the value a JSON value stands for: None, True, False, 3, 2.0, 'a', [1, 'b'], {'k': None}.
std::string repr(const Json& v);

/// The name of the Python type a JSON value stands for: "NoneType", "bool", "int",
/// "float", "str", "list", "dict", as error messages show it.
const char* python_type_name(const Json& v);

/// Python's str of that value: a text as itself, everything else as `repr`.
std::string str(const Json& v);

/// Python's round(x, ndigits) for a float: the exact binary value rounded to `ndigits`
/// decimals with ties to even, then the nearest double. Keeps the sign of a zero result;
/// NaN and the infinities pass unchanged; a negative `ndigits` rounds to tens, hundreds, ...
double round_half_even(double x, int ndigits);

/// C's / Python's "%g" (precision 6 unless given): "0.5", "1e-05", "1e+06", "nan", "inf".
std::string format_g(double x, int precision = 6);

/// Python's "%.{digits}f" of a float ("0.50", "nan").
std::string format_f(double x, int digits);

/// A tuple of integers as Python prints it: "()", "(7,)", "(2, 3)".
std::string tuple_repr(const std::vector<std::int64_t>& items);

/// A list of texts as Python prints it: "['a', 'b']".
std::string list_repr(const std::vector<std::string>& items);

/// A list of integers as Python prints it: "[1, 2]".
std::string list_repr(const std::vector<std::int64_t>& items);

namespace detail {
/// Room that `write_float_repr` needs: sign, 17 digits, point, padding zeros and exponent.
inline constexpr std::size_t FLOAT_REPR_MAX = 32;
/// Writes Python's repr of a finite double at `p` (FLOAT_REPR_MAX bytes of room); returns the end.
char* write_float_repr(char* p, double x);
/// Appends Python's repr of a finite double to `out` (the JSON writer's number form).
void append_float_repr(std::string& out, double x);
/// `round_half_even` by exact decimal expansion only; the reference for its fast path.
double round_half_even_exact(double x, int ndigits);
}  // namespace detail

}  // namespace quoril_tavrin::core
