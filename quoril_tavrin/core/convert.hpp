#pragma once
// The value conversions of the records: to integer, to text, to double, truth.

#include <cstdint>
#include <string>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::core {

/// Python's int() of a JSON value: an integer stays, a double is truncated toward zero,
/// a boolean gives 1 or 0, a text holding a decimal integer is parsed (surrounding
/// whitespace, a sign and single underscores between digits allowed).
/// Throws: TypeError for null, arrays and objects; ValueError for other texts and NaN;
/// OverflowError for an infinite double or a value outside int64.
std::int64_t to_int(const Json& v);

/// Python's str() of a JSON value: a text stays, anything else becomes its text form.
std::string to_text(const Json& v);

/// Python's float() of a JSON value: numbers to the nearest double, booleans to 1.0 / 0.0,
/// texts parsed as Python does ("nan", "inf", " 1.5 ").
/// Throws: TypeError for null, arrays and objects; ValueError for a text that is no number.
double to_double(const Json& v);

/// Python's truth of a value: false for false, null, 0, 0.0, and an empty text, array or object.
bool truth(const Json& v);

}  // namespace quoril_tavrin::core
