#include "quoril_tavrin/core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::core {

namespace detail {
struct RegexCode {
  pcre2_code* code = nullptr;
  ~RegexCode() { pcre2_code_free(code); }
};
}  // namespace detail

namespace {

using NameTable = std::vector<std::pair<std::string, std::size_t>>;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Python counts error positions in characters, PCRE2 in bytes.
std::size_t char_offset(std::string_view text, std::size_t byte_offset) {
  byte_offset = std::min(byte_offset, text.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < byte_offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

// Python's \Z is the absolute end of the text, PCRE2's also matches before a
// final newline (PCRE2 spells Python's meaning \z). Rewriting keeps every
// position in place, so PCRE2's error offsets still point into the user's text.
std::string to_pcre2_syntax(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      out += c;
      out += (!in_class && next == 'Z') ? 'z' : next;
      i += 2;
      continue;
    }
    out += c;
    ++i;
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      // A ']' right after '[' or '[^' is a member of the class, not its end.
      if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
      if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];
    }
  }
  return out;
}

NameTable read_names(const pcre2_code* code) {
  std::uint32_t count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  NameTable names;
  for (std::uint32_t k = 0; k < count; ++k) {
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(k) * entry_size;
    // Each entry: the group number in two bytes, high byte first, then the NUL-terminated name.
    const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    names.emplace_back(std::string(reinterpret_cast<const char*>(entry + 2)), number);
  }
  return names;
}

[[noreturn]] void throw_no_such_group() { throw IndexError("no such group"); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};

}  // namespace

std::optional<std::string> Match::group(std::size_t index) const {
  if (index >= groups_.size()) throw_no_such_group();
  return groups_[index];
}

std::optional<std::string> Match::group(std::string_view name) const {
  for (const auto& [n, index] : *names_) {
    if (n == name) return group(index);
  }
  throw_no_such_group();
}

Regex::Regex(std::string_view pattern)
    : pattern_(pattern), code_(std::make_unique<detail::RegexCode>()) {
  const std::string translated = to_pcre2_syntax(pattern);
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) throw std::bad_alloc();
  // Python's '.' and '$' know only "\n" as a line end, whatever PCRE2 was built with.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  pcre2_set_bsr(context.get(), PCRE2_BSR_UNICODE);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, context.get());
  if (code_->code == nullptr) {
    throw ValueError(pcre2_message(error) + " at position " +
                     std::to_string(char_offset(pattern_, offset)));
  }
  names_ = std::make_shared<const NameTable>(read_names(code_->code));
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const {
  std::uint32_t count = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::optional<Match> Regex::search(std::string_view text) const { return run(text, false); }

std::optional<Match> Regex::match(std::string_view text) const { return run(text, true); }

namespace {

// Lone surrogates (U+D800..U+DFFF) are kept by the JSON reader in their three-byte form, as a
// Python text holds them, but are no UTF-8 to PCRE2. They are matched as stand-ins from the
// last private-use block, U+10F800 + (code - 0xD800): characters that no pattern from UTF-8
// can name and that fall in the same classes (no word, digit or space character, no case).
// Group texts get the surrogates back.
constexpr unsigned char kSurrogateLead = 0xED;  // then 0xA0..0xBF: U+D800..U+DFFF

bool is_surrogate_at(std::string_view t, std::size_t i) {
  return i + 2 < t.size() && static_cast<unsigned char>(t[i]) == kSurrogateLead &&
         (static_cast<unsigned char>(t[i + 1]) & 0xE0) == 0xA0;
}

// The stand-in of U+10F800..U+10FFFF starts F4 8F A0..BF.
bool is_stand_in_at(std::string_view t, std::size_t i) {
  return i + 3 < t.size() && static_cast<unsigned char>(t[i]) == 0xF4 &&
         static_cast<unsigned char>(t[i + 1]) == 0x8F &&
         (static_cast<unsigned char>(t[i + 2]) & 0xE0) == 0xA0;
}

// `text` with every surrogate replaced by its stand-in; none when it holds no surrogate, or
// already holds a stand-in (whose group text could then not be told back).
std::optional<std::string> with_stand_ins(std::string_view text) {
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_stand_in_at(text, i)) return std::nullopt;
    any = any || is_surrogate_at(text, i);
  }
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_surrogate_at(text, i)) {
      out += text[i];
      continue;
    }
    // ED (A0 | hi) (80 | lo) holds the 11 bits hi:lo of code - 0xD800, as does F4 8F (A0 | hi) (80 | lo).
    out += static_cast<char>(0xF4);
    out += static_cast<char>(0x8F);
    out += text[i + 1];
    out += text[i + 2];
    i += 2;
  }
  return out;
}

std::string without_stand_ins(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_stand_in_at(text, i)) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(kSurrogateLead);
    out += text[i + 2];
    out += text[i + 3];
    i += 3;
  }
  return out;
}

}  // namespace

std::optional<Match> Regex::run(std::string_view text, bool anchored) const {
  if (const std::optional<std::string> stood_in = with_stand_ins(text)) {
    std::optional<Match> m = run(*stood_in, anchored);
    if (m) {
      for (std::optional<std::string>& g : m->groups_) {
        if (g) *g = without_stand_ins(*g);
      }
    }
    return m;
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) throw std::bad_alloc();
  // The text is checked as UTF-8 by PCRE2 (no PCRE2_NO_UTF_CHECK): it comes from outside.
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             anchored ? PCRE2_ANCHORED : 0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw ValueError(pcre2_message(rc));
  const std::size_t n_groups = group_count() + 1;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::vector<std::optional<std::string>> groups(n_groups);
  // rc is one more than the highest group that was set; later ones are unset.
  for (std::size_t g = 0; g < n_groups && g < static_cast<std::size_t>(rc); ++g) {
    const PCRE2_SIZE start = ovector[2 * g];
    const PCRE2_SIZE end = ovector[2 * g + 1];
    if (start == PCRE2_UNSET) continue;
    groups[g] = std::string(text.substr(start, end > start ? end - start : 0));
  }
  return Match(std::move(groups), names_);
}

}  // namespace quoril_tavrin::core
