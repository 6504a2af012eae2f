/*
 * Turns a JSON value into an integer, a double, a text or a truth value by Python's conversion
 * rules. The public functions switch on the stored JSON type: numbers and booleans convert
 * directly, while strings go through a small parser that strips blanks, reads a sign, collects
 * digits without underscores and hands the result to from_chars. The parsers share one cursor
 * convention: each step advances an index, and the text is refused unless that index ends at its
 * last byte. Failures are told apart by type: ValueError for malformed text or NaN, OverflowError
 * for a value outside int64, TypeError for a kind with no conversion.
 */
#include "quoril_tavrin/core/convert.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace quoril_tavrin::core {

namespace detail {
namespace {

// Length of the white-space character at s[i] that Python's int() and float()
// strip, or 0: ASCII blanks and the Unicode spaces (0x1C..0x1F are not stripped).
std::size_t space_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  // Reads past the end give 0, which matches no continuation byte, so a sequence cut short at the
  // end of the text is not taken for a space.
  auto at = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;  // U+1680
  // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F, which share their first two bytes.
  if (c == 0xE2 && at(i + 1) == 0x80) {
    unsigned b = at(i + 2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The result is a view into `s`, so it is valid only as long as the caller's text. A text of
// blanks alone gives an empty view, which both parsers then refuse for lack of digits.
std::string_view strip_spaces(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_length(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // Scan forward for the last non-space, since UTF-8 spaces are multi-byte.
  std::size_t last_end = b;
  std::size_t i = b;
  while (i < e) {
    std::size_t n = space_length(s, i);
    if (n) {
      i += n;
    } else {
      ++i;
      while (i < e && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      // Moves only past non-space characters, so inner blanks stay in the result and trailing ones
      // fall off: for "1 2 " it ends after the 2.
      last_end = i;
    }
  }
  return s.substr(b, last_end - b);
}

// Digits with single underscores between them, as Python's int() and float() allow.
// Appends the digits to `out`; false when the underscores are misplaced or there is no digit.
bool take_digits(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t start = out.size();
  bool prev_digit = false;
  while (i < s.size()) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
      prev_digit = true;
      ++i;
    } else if (c == '_' && prev_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      prev_digit = false;
      ++i;
    } else {
      break;
    }
  }
  return out.size() > start;
}

[[noreturn]] void invalid_int_literal(std::string_view text) {
  throw ValueError("invalid literal for int() with base 10: " + str_repr(text));
}

std::int64_t int_from_text(std::string_view text) {
  std::string_view s = strip_spaces(text);
  std::size_t i = 0;
  bool neg = false;
  // The sign is read after stripping, so " -5" parses but "- 5" does not: a blank follows the sign
  // where a digit must stand.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  if (!take_digits(s, i, digits) || i != s.size()) invalid_int_literal(text);
  std::uint64_t mag = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  constexpr std::uint64_t LIMIT = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further: magnitude 2^63 passes with a minus and overflows
  // without it. The error code needs its own test because from_chars leaves `mag` at 0 when the
  // digits exceed 64 bits.
  if (res.ec == std::errc::result_out_of_range || mag > LIMIT + (neg ? 1 : 0))
    throw OverflowError("int too large to convert to int64: " + str_repr(text));
  // Negating while unsigned avoids signed overflow for 2^63, which has no positive int64
  // counterpart.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

std::int64_t int_from_double(double d) {
  // NaN fails every comparison, so without this test it would slip through the range check into an
  // undefined cast.
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
  double t = std::trunc(d);
  // 2^63 is the first double outside int64; -2^63 is inside.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    throw OverflowError("int too large to convert to int64: " + float_repr(d));
  return static_cast<std::int64_t>(t);
}

// Only `a` is lowered, and only its ASCII letters; `b` must already be in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

[[noreturn]] void invalid_float_literal(std::string_view text) {
  throw ValueError("could not convert string to float: " + str_repr(text));
}

double double_from_text(std::string_view text) {
  std::string_view s = strip_spaces(text);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignore_case(rest, "nan"))
    return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // Python's grammar: digits [. [digits]] | . digits, then an optional exponent.
  std::string clean;
  clean.reserve(s.size());
  bool int_part = take_digits(s, i, clean);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    clean.push_back('.');
    frac_part = take_digits(s, i, clean);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." alone does not.
  if (!int_part && !frac_part) invalid_float_literal(text);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    clean.push_back('e');
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (!take_digits(s, i, clean)) invalid_float_literal(text);
  }
  if (i != s.size()) invalid_float_literal(text);
  double d = 0.0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // strtod tells overflow (infinity) from underflow (zero); the C locale keeps
    // the host's decimal point out of it.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // from_chars leaves `d` unchanged when out of range, so the value is read again here: "1e400"
    // becomes infinity, not an error.
    d = strtod_l(clean.c_str(), nullptr, c_locale);
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    invalid_float_literal(text);
  }
  // Applying the sign last keeps negative zero: "-0" gives -0.0.
  return neg ? -d : d;
}

}  // namespace
}  // namespace detail

std::int64_t to_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX))
        throw OverflowError("int too large to convert to int64: " + std::to_string(u));
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      // Drops the fraction toward zero, so 2.7 gives 2 and -2.7 gives -2. A caller that must
      // refuse fractions has to test for them first, as integer_setting does.
      return detail::int_from_double(v.get<double>());
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return detail::int_from_text(v.get_ref<const std::string&>());
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a "
                                  "real number, not '") +
                      python_type_name(v) + "'");
  }
}

std::string to_text(const Json& v) { return str(v); }

double to_double(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Integers beyond 2^53 may be rounded, since a double holds 53 significant bits.
      return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string:
      // Texts such as "nan" and "inf" are accepted, so callers needing a finite number must check
      // the result.
      return detail::double_from_text(v.get_ref<const std::string&>());
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      python_type_name(v) + "'");
  }
}

bool truth(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
      // Tests length, not meaning: "false" and "0" are both true.
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return !v.get_binary().empty();
  }
  return true;
}

}  // namespace quoril_tavrin::core
