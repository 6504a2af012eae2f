#include "quoril_tavrin/core/json.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quoril_tavrin::core {

namespace detail {
namespace {

// ---------------------------------------------------------------------------
// Errors in the form Python's json and codecs modules give them.

std::string position_suffix(std::string_view text, std::size_t at) {
  // Python counts characters, not bytes: skip UTF-8 continuation bytes.
  std::size_t chars = 0;
  std::size_t line = 1;
  std::size_t chars_at_last_newline = 0;
  bool seen_newline = false;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c == '\n') {
      ++line;
      chars_at_last_newline = chars;
      seen_newline = true;
    }
    ++chars;
  }
  std::size_t column = seen_newline ? chars - chars_at_last_newline : chars + 1;
  return ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
         std::to_string(chars) + ")";
}

[[noreturn]] void throw_decode_error(std::string_view text, const char* msg, std::size_t at) {
  throw ValueError(msg + position_suffix(text, at));
}

std::string hex_byte(unsigned char b) {
  const char* hex = "0123456789abcdef";
  std::string s = "0x";
  s.push_back(hex[b >> 4]);
  s.push_back(hex[b & 0xF]);
  return s;
}

[[noreturn]] void throw_utf8_error(std::string_view text, std::size_t start, std::size_t end,
                                   const char* reason) {
  std::string msg = "'utf-8' codec can't decode ";
  if (end - start <= 1) {
    msg += "byte " + hex_byte(static_cast<unsigned char>(text[start])) + " in position " +
           std::to_string(start);
  } else {
    msg += "bytes in position " + std::to_string(start) + "-" + std::to_string(end - 1);
  }
  msg += ": ";
  msg += reason;
  throw ValueError(msg);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The
// failing range and reason follow Python's decoder so messages match.
void validate_utf8(std::string_view text) {
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII runs are by far the common case: test eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, u + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned c = u[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      throw_utf8_error(text, i, i + 1, "invalid start byte");
    }
    std::size_t k = i + 1;
    for (int j = 0; j < need; ++j, ++k) {
      if (k >= n) throw_utf8_error(text, i, n, "unexpected end of data");
      unsigned b = u[k];
      unsigned l = j == 0 ? lo : 0x80;
      unsigned h = j == 0 ? hi : 0xBF;
      if (b < l || b > h) throw_utf8_error(text, i, k, "invalid continuation byte");
    }
    i = k;
  }
}

// ---------------------------------------------------------------------------
// Reader.

constexpr int MAX_DEPTH = 1000;

constexpr double POW10_EXACT[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  // Lone surrogates from \ud800-style escapes are kept in their three-byte
  // form so that a read and a write give the escape back, as Python does.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when any of the eight bytes of w is below 0x20, a quote or a backslash.
inline bool has_string_special(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGH;
  std::uint64_t q = w ^ (ONES * '"');
  std::uint64_t quote = (q - ONES) & ~q & HIGH;
  std::uint64_t b = w ^ (ONES * '\\');
  std::uint64_t backslash = (b - ONES) & ~b & HIGH;
  return (below_space | quote | backslash) != 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text)
      : text_(text), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Json parse_document() {
    skip_ws();
    Json out = parse_value(0);
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    return out;
  }

  // Token-level steps for JsonCursor.
  char peek_token() {
    skip_ws();
    return p_ < end_ ? *p_ : '\0';
  }
  // True when only whitespace remains; a NUL byte is text like any other, not the end.
  bool at_end_token() {
    skip_ws();
    return p_ == end_;
  }
  bool consume_token(char c) {
    if (peek_token() != c) return false;
    ++p_;
    return true;
  }
  void expect_token(char c, const char* what) {
    if (!consume_token(c)) fail(what, p_);
  }
  std::string string_token() {
    if (peek_token() != '"') fail("Expecting property name enclosed in double quotes", p_);
    std::string s;
    parse_string(s);
    return s;
  }
  Json value_token() {
    skip_ws();
    return parse_value(0);
  }

 private:
  [[noreturn]] void fail(const char* msg, const char* at) {
    throw_decode_error(text_, msg, static_cast<std::size_t>(at - begin_));
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool match(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // Values are returned, not assigned, so that each is built in place.
  Json parse_value(int depth) {
    if (p_ >= end_) fail("Expecting value", p_);
    switch (*p_) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"': {
        std::string s;
        parse_string(s);
        return Json(std::move(s));
      }
      case 'n':
        if (match("null")) return Json(nullptr);
        break;
      case 't':
        if (match("true")) return Json(true);
        break;
      case 'f':
        if (match("false")) return Json(false);
        break;
      case 'N':
        if (match("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (match("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (match("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (is_digit(*p_)) return parse_number();
        break;
    }
    fail("Expecting value", p_);
  }

  Json parse_number() {
    const char* start = p_;
    const char* q = p_;
    const bool neg = *q == '-';
    if (neg) ++q;
    if (q >= end_ || !is_digit(*q)) fail("Expecting value", start);
    // The digits are gathered as one mantissa while scanning (wrapping is
    // harmless: long mantissas never take the fast paths below).
    std::uint64_t mant = 0;
    int sig_digits = 0;
    bool int_overflow = false;
    if (*q == '0') {
      ++q;
    } else {
      while (q < end_ && is_digit(*q)) {
        const unsigned dv = static_cast<unsigned>(*q - '0');
        if (mant > (UINT64_MAX - dv) / 10) int_overflow = true;
        mant = mant * 10 + dv;
        ++sig_digits;
        ++q;
      }
    }
    bool is_float = false;
    int exp10 = 0;
    if (q + 1 < end_ && *q == '.' && is_digit(q[1])) {
      ++q;
      while (q < end_ && is_digit(*q)) {
        mant = mant * 10 + static_cast<unsigned>(*q - '0');
        if (sig_digits || mant) ++sig_digits;
        --exp10;
        ++q;
      }
      is_float = true;
    }
    bool huge_exponent = false;
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      const char* e = q + 1;
      bool eneg = false;
      if (e < end_ && (*e == '+' || *e == '-')) eneg = *e++ == '-';
      if (e < end_ && is_digit(*e)) {
        int ev = 0;
        while (e < end_ && is_digit(*e)) {
          if (ev < 100000) ev = ev * 10 + (*e - '0');
          ++e;
        }
        if (ev >= 100000) huge_exponent = true;
        exp10 += eneg ? -ev : ev;
        q = e;
        is_float = true;
      }
    }
    p_ = q;
    if (!is_float) {
      if (!int_overflow) {
        if (!neg) {
          if (mant <= static_cast<std::uint64_t>(INT64_MAX)) return Json(static_cast<std::int64_t>(mant));
          return Json(mant);
        }
        if (mant <= static_cast<std::uint64_t>(INT64_MAX) + 1)
          return Json(static_cast<std::int64_t>(0 - mant));
      }
      fail("Integer out of range", start);
    }
    // Few digits and a small decimal exponent: the mantissa and the power of
    // ten are exact doubles, and one IEEE multiplication or division rounds
    // correctly, which is what from_chars would give.
    if (sig_digits <= 15 && !huge_exponent && exp10 >= -22 && exp10 <= 22) {
      const double m = static_cast<double>(mant);
      const double d = exp10 < 0 ? m / POW10_EXACT[-exp10] : m * POW10_EXACT[exp10];
      return Json(neg ? -d : d);
    }
    double d = 0.0;
    auto res = std::from_chars(start, q, d);
    if (res.ec == std::errc::result_out_of_range) {
      d = out_of_range_value(start, q);
    } else if (res.ec != std::errc() || res.ptr != q) {
      fail("Expecting value", start);
    }
    return Json(d);
  }

  // A number beyond the double range reads as Python's float() reads it: an
  // infinity when too large, zero when too small. strtod knows which; the C
  // locale keeps the host's decimal point out of it.
  static double out_of_range_value(const char* start, const char* end) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string literal(start, end);
    return strtod_l(literal.c_str(), nullptr, c_locale);
  }

  void parse_string(std::string& out) {
    const char* quote = p_;
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ + 8 <= end_) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (has_string_special(w)) break;
        p_ += 8;
      }
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ >= end_) fail("Unterminated string starting at", quote);
      char c = *p_;
      if (c == '"') {
        ++p_;
        return;
      }
      if (c != '\\') fail("Invalid control character at", p_);
      const char* backslash = p_;
      ++p_;
      if (p_ >= end_) fail("Unterminated string starting at", quote);
      char esc = *p_;
      switch (esc) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const char* u = p_;
          std::uint32_t cp = read_hex4(u);
          const char* after = u + 5;
          if (cp >= 0xD800 && cp <= 0xDBFF && after + 6 < end_ && after[0] == '\\' &&
              after[1] == 'u') {
            std::uint32_t low = read_hex4(after + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              after += 6;
            }
          }
          append_utf8(out, cp);
          p_ = after;
          continue;
        }
        default:
          fail("Invalid \\escape", backslash);
      }
      ++p_;
    }
  }

  // Four hex digits after the `u` at `u`; Python wants at least one more
  // character after them (the closing quote) and reports the `u`.
  std::uint32_t read_hex4(const char* u) {
    if (u + 5 >= end_) fail("Invalid \\uXXXX escape", u);
    std::uint32_t cp = 0;
    for (int i = 1; i <= 4; ++i) {
      int h = hex_value(u[i]);
      if (h < 0) fail("Invalid \\uXXXX escape", u);
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    return cp;
  }

  Json parse_array(int depth) {
    if (depth > MAX_DEPTH)
      fail("maximum recursion depth exceeded while decoding a JSON array", p_);
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return Json(Json::value_t::array);
    }
    // Items collect on a stack shared by all levels, and the array is built
    // once at its final size: no regrowth for the many short point lists.
    const std::size_t base = items_.size();
    for (;;) {
      items_.push_back(parse_value(depth));
      skip_ws();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        break;
      }
      if (p_ >= end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
    }
    Json out(Json::array_t(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                           std::make_move_iterator(items_.end())));
    items_.resize(base);
    return out;
  }

  Json parse_object(int depth) {
    if (depth > MAX_DEPTH)
      fail("maximum recursion depth exceeded while decoding a JSON object", p_);
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return Json(Json::value_t::object);
    }
    // Members collect on a shared stack like array items. A repeated key keeps
    // its first position and takes the last value; large objects get a hash
    // index so that finding a repeat stays cheap.
    constexpr std::size_t INDEX_FROM = 16;
    const std::size_t base = members_.size();
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    std::string key;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
      key.clear();
      parse_string(key);
      skip_ws();
      if (p_ >= end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skip_ws();
      std::size_t found = SIZE_MAX;
      if (index) {
        auto it = index->find(key);
        if (it != index->end()) found = it->second;
      } else {
        for (std::size_t i = base; i < members_.size(); ++i) {
          if (members_[i].first == key) {
            found = i;
            break;
          }
        }
      }
      Json value = parse_value(depth);
      if (found != SIZE_MAX) {
        members_[found].second = std::move(value);
      } else {
        if (index) index->emplace(key, members_.size());
        members_.emplace_back(std::move(key), std::move(value));
        if (!index && members_.size() - base >= INDEX_FROM) {
          index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
          for (std::size_t i = base; i < members_.size(); ++i) index->emplace(members_[i].first, i);
        }
      }
      skip_ws();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        break;
      }
      if (p_ >= end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
      ++p_;
      skip_ws();
    }
    Json out(Json::value_t::object);
    auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    entries.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i)
      entries.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    members_.resize(base);
    return out;
  }

  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> items_;
  std::string_view text_;
  const char* begin_;
  const char* p_;
  const char* end_;
};

// ---------------------------------------------------------------------------
// Writer.

// Appends to a std::string through a raw pointer: the string is grown ahead
// and trimmed to the written length when the sink goes away, so that each
// write is a bounds check and a copy rather than a call into std::string.
// Growth steps of `chunk` bytes suit one long write; a sink that lives for a
// single value grows by exactly what it needs, since every step zero-fills.
class Sink {
 public:
  explicit Sink(std::string& s, std::size_t chunk = 0) : s_(s), len_(s.size()), chunk_(chunk) {}
  ~Sink() { s_.resize(len_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  [[gnu::always_inline]] char* room(std::size_t n) {
    if (s_.size() - len_ < n) grow(n);
    return s_.data() + len_;
  }
  void commit(const char* end) { len_ = static_cast<std::size_t>(end - s_.data()); }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++len_;
  }
  [[gnu::always_inline]] void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  template <std::size_t N>
  void lit(const char (&text)[N]) {
    put(text, N - 1);
  }

 private:
  // std::string grows its capacity geometrically, so resizing by a bounded
  // step stays amortised linear.
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(len_ + (n > chunk_ ? n : chunk_)); }

  std::string& s_;
  std::size_t len_;
  std::size_t chunk_;
};

constexpr std::size_t DUMP_CHUNK = 64 * 1024;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// 1 for the bytes that leave the plain-copy path of the string writer.
struct EscapeTable {
  unsigned char special[256];
  constexpr EscapeTable() : special() {
    for (int c = 0; c < 256; ++c) special[c] = (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F);
  }
};
constexpr EscapeTable ESCAPE;

inline char* put_u_escape(char* p, std::uint32_t unit) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = HEX_DIGITS[(unit >> 12) & 0xF];
  p[3] = HEX_DIGITS[(unit >> 8) & 0xF];
  p[4] = HEX_DIGITS[(unit >> 4) & 0xF];
  p[5] = HEX_DIGITS[unit & 0xF];
  return p + 6;
}

// Decodes one sequence at u[i] (three-byte surrogate forms allowed); -1 for a
// byte that starts no sequence.
inline long decode_utf8_at(const unsigned char* u, std::size_t n, std::size_t& i) {
  unsigned c = u[i];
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

void write_string(Sink& out, std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.put('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (i < n && !ESCAPE.special[u[i]]) ++i;
    out.put(s.data() + run, i - run);
    if (i >= n) break;
    // Room for the longest replacement: a surrogate pair.
    char* p = out.room(12);
    unsigned char c = u[i];
    if (c < 0x80) {
      ++i;
      char short_escape = 0;
      switch (c) {
        case '"':
          short_escape = '"';
          break;
        case '\\':
          short_escape = '\\';
          break;
        case '\n':
          short_escape = 'n';
          break;
        case '\r':
          short_escape = 'r';
          break;
        case '\t':
          short_escape = 't';
          break;
        case '\b':
          short_escape = 'b';
          break;
        case '\f':
          short_escape = 'f';
          break;
        default:
          break;
      }
      if (short_escape) {
        p[0] = '\\';
        p[1] = short_escape;
        p += 2;
      } else {
        p = put_u_escape(p, c);
      }
    } else {
      long cp = decode_utf8_at(u, n, i);
      if (cp < 0) {
        // A stray byte is written as the surrogate Python would hold for it.
        p = put_u_escape(p, 0xDC00 + c);
      } else if (cp < 0x10000) {
        p = put_u_escape(p, static_cast<std::uint32_t>(cp));
      } else {
        std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
        p = put_u_escape(p, 0xD800 + (v >> 10));
        p = put_u_escape(p, 0xDC00 + (v & 0x3FF));
      }
    }
    out.commit(p);
  }
  out.put('"');
}

inline void write_double(Sink& out, double v) {
  if (std::isnan(v)) {
    out.lit("NaN");
  } else if (std::isinf(v)) {
    if (v > 0) {
      out.lit("Infinity");
    } else {
      out.lit("-Infinity");
    }
  } else {
    out.commit(write_float_repr(out.room(FLOAT_REPR_MAX), v));
  }
}

template <typename I>
inline void write_integer(Sink& out, I v) {
  char* p = out.room(24);
  out.commit(std::to_chars(p, p + 24, v).ptr);
}

inline void write_newline_indent(Sink& out, int indent, int depth) {
  const std::size_t n = static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth);
  char* p = out.room(n + 1);
  *p = '\n';
  std::memset(p + 1, ' ', n);
  out.commit(p + 1 + n);
}

// Items of a container: ", " between them on one line, or "," and a new
// indented line per item. indent < 0 writes one line.
inline void write_separator(Sink& out, bool first, int indent, int depth) {
  if (indent >= 0) {
    if (!first) out.put(',');
    write_newline_indent(out, indent, depth);
  } else if (!first) {
    out.lit(", ");
  }
}

void write_value(Sink& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.lit("null");
      return;
    // get_ptr is a tag test and a load; get<T>() goes through conversions.
    case Json::value_t::boolean:
      if (*v.get_ptr<const Json::boolean_t*>()) {
        out.lit("true");
      } else {
        out.lit("false");
      }
      return;
    case Json::value_t::number_integer:
      write_integer(out, *v.get_ptr<const Json::number_integer_t*>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(out, *v.get_ptr<const Json::number_unsigned_t*>());
      return;
    case Json::value_t::number_float:
      write_double(out, *v.get_ptr<const Json::number_float_t*>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const auto& arr = v.get_ref<const Json::array_t&>();
      if (arr.empty()) {
        out.lit("[]");
        return;
      }
      out.put('[');
      bool first = true;
      for (const auto& item : arr) {
        write_separator(out, first, indent, depth + 1);
        first = false;
        // Point coordinates dominate documents: skip the call for them.
        if (const auto* d = item.get_ptr<const Json::number_float_t*>()) {
          write_double(out, *d);
        } else {
          write_value(out, item, indent, depth + 1);
        }
      }
      if (indent >= 0) write_newline_indent(out, indent, depth);
      out.put(']');
      return;
    }
    case Json::value_t::object: {
      const auto& obj = v.get_ref<const Json::object_t&>();
      if (obj.empty()) {
        out.lit("{}");
        return;
      }
      out.put('{');
      bool first = true;
      for (const auto& [k, item] : obj) {
        write_separator(out, first, indent, depth + 1);
        first = false;
        write_string(out, k);
        out.lit(": ");
        write_value(out, item, indent, depth + 1);
      }
      if (indent >= 0) write_newline_indent(out, indent, depth);
      out.put('}');
      return;
    }
    case Json::value_t::binary: {
      // Bytes have no JSON form; write them as the list of their values.
      Json list = Json::array();
      for (auto b : v.get_binary()) list.push_back(static_cast<int>(b));
      write_value(out, list, indent, depth);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Files.

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

[[noreturn]] void throw_os_error(int err, const std::string& shown) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + errno_text(err) + ": " + shown;
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw OSError(msg);
}

std::string shown_path(const std::filesystem::path& p) { return str_repr(p.native()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that the caller sees close's own error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace
}  // namespace detail

Json parse_json(std::string_view text) {
  detail::validate_utf8(text);
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    detail::throw_decode_error(text, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  }
  detail::Parser parser(text);
  return parser.parse_document();
}

namespace {

// The kind of a file that is neither regular nor a folder, as the refusal names it; null for
// those two.
const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISREG(mode) || S_ISDIR(mode)) return nullptr;
  return "a special file";
}

[[noreturn]] void throw_special(const char* kind, const std::filesystem::path& path) {
  throw OSError(std::string("not a regular file (") + kind + "): " + detail::shown_path(path));
}

}  // namespace

void refuse_special_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (const char* kind = special_kind(st.st_mode)) throw_special(kind, path);
}

std::string read_text_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer before the check below can run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) detail::throw_os_error(errno, detail::shown_path(path));
  detail::Fd file(fd);
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) != 0) detail::throw_os_error(errno, detail::shown_path(path));
  if (const char* kind = special_kind(st.st_mode)) throw_special(kind, path);
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() < 4096 ? 4096 : data.size() * 2);
    ssize_t got = ::read(fd, data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      detail::throw_os_error(errno, detail::shown_path(path));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  data.resize(used);
  file.close();
  return data;
}

Json load_json_file(const std::filesystem::path& path) {
  const std::string text = read_text_file(path);
  try {
    return parse_json(text);
  } catch (const ValueError& e) {
    // Decoding and syntax errors say where in the text; the file is named here.
    throw ValueError(path.string() + ": " + e.what());
  }
}

// ---------------------------------------------------------------------------

struct JsonCursor::Impl {
  explicit Impl(std::string_view text) : parser(text) {}
  detail::Parser parser;
};

JsonCursor::JsonCursor(std::string_view text) {
  detail::validate_utf8(text);
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    detail::throw_decode_error(text, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  }
  impl_ = std::make_unique<Impl>(text);
}

JsonCursor::~JsonCursor() = default;

char JsonCursor::peek() { return impl_->parser.peek_token(); }
bool JsonCursor::consume(char c) { return impl_->parser.consume_token(c); }
void JsonCursor::expect(char c) {
  const char what[] = {'E', 'x', 'p', 'e', 'c', 't', 'i', 'n', 'g', ' ', '\'', c, '\'', '\0'};
  impl_->parser.expect_token(c, what);
}
std::string JsonCursor::read_string() { return impl_->parser.string_token(); }
Json JsonCursor::read_value() { return impl_->parser.value_token(); }
bool JsonCursor::at_end() { return impl_->parser.at_end_token(); }

// ---------------------------------------------------------------------------

JsonWriter::JsonWriter(std::string& out, std::optional<int> indent) : out_(out), indent_(indent) {}

void JsonWriter::newline_indent() {
  detail::Sink sink(out_);
  detail::write_newline_indent(sink, *indent_, depth_);
}

void JsonWriter::before_item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_in_container_) {
    if (indent_) {
      out_.push_back(',');
    } else {
      out_.append(", ", 2);
    }
  }
  if (indent_) newline_indent();
  first_in_container_ = false;
}

void JsonWriter::begin_object() {
  before_item();
  out_.push_back('{');
  ++depth_;
  first_in_container_ = true;
}

void JsonWriter::end_object() {
  --depth_;
  if (!first_in_container_ && indent_) newline_indent();
  out_.push_back('}');
  first_in_container_ = false;
}

void JsonWriter::begin_array() {
  before_item();
  out_.push_back('[');
  ++depth_;
  first_in_container_ = true;
}

void JsonWriter::end_array() {
  --depth_;
  if (!first_in_container_ && indent_) newline_indent();
  out_.push_back(']');
  first_in_container_ = false;
}

void JsonWriter::key(std::string_view k) {
  before_item();
  detail::Sink sink(out_);
  detail::write_string(sink, k);
  sink.lit(": ");
  after_key_ = true;
}

void JsonWriter::value(const Json& v) {
  before_item();
  detail::Sink sink(out_);
  detail::write_value(sink, v, indent_ ? *indent_ : -1, depth_);
}

void JsonWriter::value(double v) {
  before_item();
  detail::Sink sink(out_);
  detail::write_double(sink, v);
}

void JsonWriter::value(long long v) {
  before_item();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::value(unsigned long long v) {
  before_item();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::value(bool v) {
  before_item();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonWriter::value(std::string_view v) {
  before_item();
  detail::Sink sink(out_);
  detail::write_string(sink, v);
}

void JsonWriter::null() {
  before_item();
  out_.append("null", 4);
}

std::string dump_json(const Json& value, std::optional<int> indent) {
  std::string out;
  {
    detail::Sink sink(out, detail::DUMP_CHUNK);
    detail::write_value(sink, value, indent ? *indent : -1, 0);
  }
  return out;
}

namespace detail {
namespace {

constexpr char TOKEN_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TOKEN_LENGTH = 8;

// A short random token for temporary names; collisions are caught by O_EXCL and retried.
std::string temp_token() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
           static_cast<std::uint64_t>(::getpid()) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  std::string out(TOKEN_LENGTH, 'a');
  for (char& c : out) c = TOKEN_ALPHABET[gen() % (sizeof TOKEN_ALPHABET - 1)];
  return out;
}

// "<stem>.tmp<token><extension>" beside the target: the extension stays, so that writers
// that pick their format (or their sibling files) by it still work on the temporary.
std::filesystem::path temp_name(const std::filesystem::path& target, const std::string& token) {
  std::filesystem::path name = target.stem();
  name += ".tmp" + token;
  name += target.extension();
  return target.parent_path() / name;
}

void make_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw_os_error(ec.value(), shown_path(parent));
}

// Creates `path` new: never an existing file, never through a link. Returns the descriptor,
// or -1 with errno set.
int create_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// A fresh temporary for `target` (missing folders made), its name in `temp`; the descriptor
// of the creating open is the one to write through, so the name is never opened twice.
int create_temp(const std::filesystem::path& target, std::filesystem::path& temp) {
  make_parent(target);
  for (int attempt = 0;; ++attempt) {
    temp = temp_name(target, temp_token());
    const int fd = create_new(temp);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 100) throw_os_error(errno, shown_path(temp));
  }
}

// Renames `temp` over `target`: rename replaces whatever the target is, a link included,
// and never writes through it.
void rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    throw_os_error(errno, shown_path(temp) + " -> " + shown_path(target));
  }
}

void write_all(int fd, std::string_view bytes, const std::string& shown) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t put = ::write(fd, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, shown);
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
}

void sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, shown_path(path));
  Fd file(fd);
  if (::fsync(fd) != 0) throw_os_error(errno, shown_path(path));
  if (file.close() != 0) throw_os_error(errno, shown_path(path));
}

// The renames reach the disk with their folder; a folder that cannot be synced (some file
// systems refuse) costs nothing but that guarantee.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace
}  // namespace detail

bool is_temporary_for(std::string_view name, const std::filesystem::path& target) {
  const std::string stem = target.stem().string() + ".tmp";
  const std::string ext = target.extension().string();
  if (name.size() != stem.size() + detail::TOKEN_LENGTH + ext.size() || !name.starts_with(stem) ||
      !name.ends_with(ext)) {
    return false;
  }
  const std::string_view token = name.substr(stem.size(), detail::TOKEN_LENGTH);
  return token.find_first_not_of(detail::TOKEN_ALPHABET) == std::string_view::npos;
}

StagedFiles::~StagedFiles() {
  for (const Entry& e : entries_) {
    if (!e.done) ::unlink(e.temp.c_str());
  }
}

std::vector<std::filesystem::path> StagedFiles::reserve(
    const std::vector<std::filesystem::path>& targets) {
  for (const auto& t : targets) detail::make_parent(t);
  for (int attempt = 0;; ++attempt) {
    const std::string token = detail::temp_token();
    std::vector<std::filesystem::path> made;
    int err = 0;
    for (const auto& t : targets) {
      const std::filesystem::path temp = detail::temp_name(t, token);
      const int fd = detail::create_new(temp);
      if (fd < 0) {
        err = errno;
        break;
      }
      ::close(fd);
      made.push_back(temp);
    }
    if (made.size() == targets.size()) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        entries_.push_back({targets[i], made[i], false, false});
      }
      return made;
    }
    for (const auto& m : made) ::unlink(m.c_str());
    if (err != EEXIST || attempt >= 100) {
      detail::throw_os_error(err, detail::shown_path(detail::temp_name(targets[made.size()], token)));
    }
  }
}

void StagedFiles::write(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp;
  const int fd = detail::create_temp(target, temp);
  entries_.push_back({target, temp, false, false});
  const std::string shown = detail::shown_path(temp);
  detail::Fd file(fd);
  detail::write_all(fd, bytes, shown);
  if (::fsync(fd) != 0) detail::throw_os_error(errno, shown);
  if (file.close() != 0) detail::throw_os_error(errno, shown);
  entries_.back().synced = true;
}

void StagedFiles::commit() {
  for (const Entry& e : entries_) {
    if (!e.synced) detail::sync_file(e.temp);
  }
  std::vector<std::filesystem::path> folders;
  for (Entry& e : entries_) {
    detail::rename_over(e.temp, e.target);
    e.done = true;
    const std::filesystem::path dir = e.target.parent_path();
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
  }
  for (const auto& dir : folders) detail::sync_folder(dir);
}

AtomicFileWriter::AtomicFileWriter(const std::filesystem::path& path)
    : path_(path), fd_(detail::create_temp(path, tmp_)) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) discard();
}

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

void AtomicFileWriter::fail(int err, const std::string& shown) {
  discard();
  detail::throw_os_error(err, shown);
}

void AtomicFileWriter::write(const void* data, std::size_t size) {
  if (fd_ < 0) throw OSError("write after the file was finished: " + detail::shown_path(path_));
  try {
    detail::write_all(fd_, std::string_view(static_cast<const char*>(data), size),
                      detail::shown_path(tmp_));
  } catch (const OSError&) {
    discard();
    throw;
  }
  written_ += static_cast<std::uint64_t>(size);
  // Start the disk writes of every full 8 MiB behind the caller, so that commit's fsync
  // does not wait for all of a large file at once.
  constexpr std::uint64_t kFlushStep = std::uint64_t{8} << 20;
  if (written_ - flushed_ >= kFlushStep) {
    const std::uint64_t upto = written_ - written_ % kFlushStep;
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(upto - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = upto;
  }
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw OSError("write after the file was finished: " + detail::shown_path(path_));
  const std::string shown_tmp = detail::shown_path(tmp_);
  if (::fsync(fd_) != 0) fail(errno, shown_tmp);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno, shown_tmp);
  try {
    detail::rename_over(tmp_, path_);
  } catch (const OSError&) {
    discard();
    throw;
  }
  detail::sync_folder(path_.parent_path());
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  StagedFiles staged;
  staged.write(path, bytes);
  staged.commit();
}

void save_json(const std::filesystem::path& path, const Json& value, std::optional<int> indent) {
  write_file_atomic(path, dump_json(value, indent));
}

}  // namespace quoril_tavrin::core
