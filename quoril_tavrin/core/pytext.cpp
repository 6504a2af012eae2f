#include "quoril_tavrin/core/pytext.hpp"

#include "quoril_tavrin/core/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quoril_tavrin::core {

namespace detail {

char* write_float_repr(char* p, double x) {
  // Coordinates are written rounded to 3 decimals. When x is the double
  // nearest to k / 1000 for an integer k of at most 15 digits, that decimal is
  // the only one of 15 or fewer significant digits that reads back as x, so
  // its digits without trailing zeros are the shortest form.
  {
    const double k = std::nearbyint(x * 1000.0);
    if (std::fabs(k) < 1e15 && k / 1000.0 == x) {
      if (std::signbit(x)) *p++ = '-';
      const auto whole = static_cast<std::uint64_t>(std::fabs(k));
      p = std::to_chars(p, p + 20, whole / 1000).ptr;
      unsigned frac = static_cast<unsigned>(whole % 1000);
      *p++ = '.';
      if (frac == 0) {
        *p++ = '0';
        return p;
      }
      p[0] = static_cast<char>('0' + frac / 100);
      p[1] = static_cast<char>('0' + frac / 10 % 10);
      p[2] = static_cast<char>('0' + frac % 10);
      p += 3;
      while (p[-1] == '0') --p;
      return p;
    }
  }
  // The shortest form to_chars picks is already Python's whenever it is
  // positional with a fraction.
  char buf[FLOAT_REPR_MAX];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  const std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  if (std::memchr(buf, '.', n) && !std::memchr(buf, 'e', n)) {
    std::memcpy(p, buf, n);
    return p + n;
  }
  // Otherwise take the digits and decimal exponent from the scientific form.
  res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* q = buf;
  const char* end = res.ptr;
  if (*q == '-') {
    *p++ = '-';
    ++q;
  }
  char digits[20];
  int nd = 0;
  digits[nd++] = *q++;
  if (q < end && *q == '.') {
    ++q;
    while (q < end && *q != 'e') digits[nd++] = *q++;
  }
  int exp10 = 0;
  if (q < end && *q == 'e') {
    ++q;
    const bool neg = *q == '-';
    ++q;
    while (q < end) exp10 = exp10 * 10 + (*q++ - '0');
    if (neg) exp10 = -exp10;
  }
  if (exp10 < -4 || exp10 >= 16) {
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(nd - 1));
      p += nd - 1;
    }
    *p++ = 'e';
    int e = exp10;
    if (e < 0) {
      *p++ = '-';
      e = -e;
    } else {
      *p++ = '+';
    }
    if (e < 10) *p++ = '0';
    return std::to_chars(p, p + 4, e).ptr;
  }
  if (exp10 >= 0) {
    const int int_digits = exp10 + 1;
    if (nd <= int_digits) {
      std::memcpy(p, digits, static_cast<std::size_t>(nd));
      p += nd;
      std::memset(p, '0', static_cast<std::size_t>(int_digits - nd));
      p += int_digits - nd;
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, digits, static_cast<std::size_t>(int_digits));
      p += int_digits;
      *p++ = '.';
      std::memcpy(p, digits + int_digits, static_cast<std::size_t>(nd - int_digits));
      p += nd - int_digits;
    }
    return p;
  }
  *p++ = '0';
  *p++ = '.';
  std::memset(p, '0', static_cast<std::size_t>(-exp10 - 1));
  p += -exp10 - 1;
  std::memcpy(p, digits, static_cast<std::size_t>(nd));
  return p + nd;
}

void append_float_repr(std::string& out, double x) {
  char buf[FLOAT_REPR_MAX];
  out.append(buf, write_float_repr(buf, x));
}

namespace {

// Decodes one UTF-8 sequence at s[i]. Accepts the three-byte forms of
// surrogates, which the reader uses to carry lone \ud800-style escapes.
// Returns the code point and advances i; an invalid byte gives -1 and advances by one.
inline long decode_utf8(std::string_view s, std::size_t& i) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned c = u[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  auto cont = [&](std::size_t k) { return k < n && (u[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    long cp = ((c & 0x1F) << 6) | (u[i + 1] & 0x3F);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    long cp = ((c & 0x0F) << 12) | ((u[i + 1] & 0x3F) << 6) | (u[i + 2] & 0x3F);
    if (cp >= 0x800) {
      i += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    long cp = ((c & 0x07) << 18) | ((u[i + 1] & 0x3F) << 12) | ((u[i + 2] & 0x3F) << 6) |
              (u[i + 3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return -1;
}

// An approximation of str.isprintable for characters outside ASCII: the
// control, format, separator, surrogate, private-use and non-character ranges
// that Python escapes. Unassigned code points are treated as printable.
bool is_printable_nonascii(long cp) {
  if (cp < 0xA1) return false;  // C1 controls and NO-BREAK SPACE
  if (cp == 0xAD) return false;
  if (cp == 0x34F) return true;
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x8E2) return false;
  if (cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates and private use
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE/F
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp == 0x110BD || cp == 0x110CD) return false;
  if (cp >= 0x13430 && cp <= 0x1343F) return false;
  if (cp >= 0x1BCA0 && cp <= 0x1BCA3) return false;
  if (cp >= 0x1D173 && cp <= 0x1D17A) return false;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;
  if (cp >= 0xF0000) return false;  // private use planes
  return true;
}

const char HEX[] = "0123456789abcdef";

void append_hex_escape(std::string& out, char kind, unsigned long cp, int width) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 0xF]);
}

void append_repr(std::string& out, const Json& v);

}  // namespace
}  // namespace detail

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out;
  detail::append_float_repr(out, x);
  return out;
}

std::string str_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else if (c == '\t') {
        out.append("\\t");
      } else if (c < 0x20 || c == 0x7F) {
        detail::append_hex_escape(out, 'x', c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    std::size_t start = i;
    long cp = detail::decode_utf8(s, i);
    if (cp < 0) {
      // A byte that is not UTF-8 shows as Python shows a surrogate-escaped byte.
      detail::append_hex_escape(out, 'u', 0xDC00 + c, 4);
    } else if (detail::is_printable_nonascii(cp)) {
      out.append(s.data() + start, i - start);
    } else if (cp < 0x100) {
      detail::append_hex_escape(out, 'x', cp, 2);
    } else if (cp < 0x10000) {
      detail::append_hex_escape(out, 'u', cp, 4);
    } else {
      detail::append_hex_escape(out, 'U', cp, 8);
    }
  }
  out.push_back(quote);
  return out;
}

namespace detail {
namespace {

void append_repr(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("None");
      break;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "True" : "False");
      break;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<std::int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      out.append(float_repr(v.get<double>()));
      break;
    case Json::value_t::string:
      out.append(str_repr(v.get_ref<const std::string&>()));
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        append_repr(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        out.append(str_repr(k));
        out.append(": ");
        append_repr(out, item);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: {
      out.append("b'");
      for (auto b : v.get_binary()) {
        if (b == '\\' || b == '\'') {
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
        } else if (b >= 0x20 && b < 0x7F) {
          out.push_back(static_cast<char>(b));
        } else {
          append_hex_escape(out, 'x', b, 2);
        }
      }
      out.push_back('\'');
      break;
    }
  }
}

// The exact decimal expansion of a finite double, rounded half-even at
// `ndigits` places after the point, read back as the nearest double.
double round_exact(double x, int ndigits) {
  // x = m * 2^(e-53) with an integer m, so 53 - e fractional digits hold its
  // exact expansion (1074 at most, for subnormals).
  int e = 0;
  std::frexp(x, &e);
  const int frac = std::clamp(53 - e, 0, 1074);
  char buf[1500];
  int len = std::snprintf(buf, sizeof buf, "%.*f", frac, std::fabs(x));
  std::string_view text(buf, static_cast<std::size_t>(len));
  std::size_t point = text.find('.');
  std::string digits(text.substr(0, point));
  // All digits as one string with the decimal point at position `int_len`.
  std::string all = digits;
  if (point != std::string_view::npos) all.append(text.substr(point + 1));
  long int_len = static_cast<long>(digits.size());
  long keep = int_len + ndigits;  // number of leading digits kept
  std::string kept;
  long scale_exp = -ndigits;  // result = kept * 10^scale_exp
  if (keep <= 0) {
    // Everything is dropped: the result is 0 or one unit of the last kept place.
    bool more_than_half = false;
    bool exactly_half = false;
    if (keep == 0) {
      char first = all[0];
      bool rest_nonzero = all.find_first_not_of('0', 1) != std::string::npos;
      more_than_half = first > '5' || (first == '5' && rest_nonzero);
      exactly_half = first == '5' && !rest_nonzero;
    }
    // Ties go to the even digit, and 0 is even.
    (void)exactly_half;
    kept = more_than_half ? "1" : "0";
  } else if (static_cast<std::size_t>(keep) >= all.size()) {
    return x;
  } else {
    kept = all.substr(0, static_cast<std::size_t>(keep));
    char next = all[static_cast<std::size_t>(keep)];
    bool rest_nonzero =
        all.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
    bool round_up = next > '5' || (next == '5' && (rest_nonzero || ((kept.back() - '0') & 1)));
    if (round_up) {
      long k = static_cast<long>(kept.size()) - 1;
      while (k >= 0 && kept[static_cast<std::size_t>(k)] == '9') kept[static_cast<std::size_t>(k--)] = '0';
      if (k < 0) {
        kept.insert(kept.begin(), '1');
      } else {
        ++kept[static_cast<std::size_t>(k)];
      }
    }
  }
  std::string number = kept + "e" + std::to_string(scale_exp);
  double r = 0.0;
  auto res = std::from_chars(number.data(), number.data() + number.size(), r);
  if (res.ec == std::errc::result_out_of_range) {
    // Only a huge value can round past the largest double.
    if (kept.find_first_not_of('0') != std::string::npos && scale_exp > 0)
      throw OverflowError("rounded value too large to represent");
    r = 0.0;
  }
  if (std::isinf(r)) throw OverflowError("rounded value too large to represent");
  return std::copysign(r, x);
}

constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

double round_half_even_exact(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Past these limits Python's round returns x itself, or a zero of x's sign.
  if (ndigits > 323) return x;
  if (ndigits < -308) return 0.0 * x;
  if (x == 0.0) return x;
  return round_exact(x, ndigits);
}

}  // namespace detail

double round_half_even(double x, int ndigits) {
  if (ndigits >= 0 && ndigits <= 22) {
    const double s = detail::POW10[ndigits];
    const double p = x * s;
    constexpr double TWO53 = 9007199254740992.0;
    if (std::fabs(p) < TWO53) {
      // p + err is the exact product; p is a double below 2^53, so every
      // half-integer near it is representable and only an exact .5 in p needs err.
      const double err = std::fma(x, s, -p);
      double r = std::nearbyint(p);
      const double diff = p - r;
      if (diff == 0.5 || diff == -0.5) {
        if (err > 0) {
          r = p + 0.5;
        } else if (err < 0) {
          r = p - 0.5;
        }
      }
      if (r == 0.0) return std::copysign(0.0, x);
      return r / s;
    }
    // The exact product exceeds 2^53: the rounding step is below half an ulp
    // of x, so x is already the nearest double. NaN and inf also leave here.
    if (std::fabs(p) > TWO53 || !std::isfinite(p)) return x;
  }
  return detail::round_half_even_exact(x, ndigits);
}

namespace detail {
namespace {

// printf of one double with a precision; a stack buffer covers all but huge "%f" output.
std::string printf_double(const char* fmt, int precision, double x) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, precision, x);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), fmt, precision, x);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace detail

std::string format_g(double x, int precision) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return detail::printf_double("%.*g", precision, x);
}

std::string format_f(double x, int digits) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return detail::printf_double("%.*f", digits, x);
}

std::string repr(const Json& v) {
  std::string out;
  detail::append_repr(out, v);
  return out;
}

std::string str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

std::string tuple_repr(const std::vector<std::int64_t>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append(std::to_string(items[i]));
  }
  if (items.size() == 1) out.push_back(',');
  out.push_back(')');
  return out;
}

std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append(str_repr(items[i]));
  }
  out.push_back(']');
  return out;
}

std::string list_repr(const std::vector<std::int64_t>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append(std::to_string(items[i]));
  }
  out.push_back(']');
  return out;
}

const char* python_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "NoneType";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::string:
      return "str";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
      return "float";
    default:
      return "int";
  }
}


}  // namespace quoril_tavrin::core
