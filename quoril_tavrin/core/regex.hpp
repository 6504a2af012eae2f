#pragma once
// Regular expressions written in Python's `re` syntax, compiled once and run by
// PCRE2 in UTF mode with Unicode character classes (\d is any decimal digit,
// as in Python). PCRE2 reads Python's named groups (?P<name>...) and
// back-references (?P=name) as they are; \Z means the very end of the text, as
// in Python.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quoril_tavrin::core {

namespace detail {
struct RegexCode;
}  // namespace detail

/// The result of a successful match: the text of every group (group 0 is the whole match).
class Match {
 public:
  /// The text of group `index`, or none when the group took no part in the match.
  /// Throws: IndexError "no such group".
  std::optional<std::string> group(std::size_t index = 0) const;
  /// The text of the named group, as above. Throws: IndexError "no such group".
  std::optional<std::string> group(std::string_view name) const;
  /// Number of capturing groups of the pattern (group 0 not counted).
  std::size_t group_count() const { return groups_.size() - 1; }

 private:
  friend class Regex;
  Match(std::vector<std::optional<std::string>> groups,
        std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> names)
      : groups_(std::move(groups)), names_(std::move(names)) {}

  std::vector<std::optional<std::string>> groups_;
  std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> names_;
};

/// A compiled pattern. Matching is const and may run on several threads at once.
class Regex {
 public:
  /// Compiles `pattern` (UTF-8, Python `re` syntax, no flags).
  /// Throws: ValueError "{PCRE2's message} at position {n}" for a pattern that does not compile,
  /// n counted in characters from 0.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  /// The pattern as given.
  const std::string& pattern() const { return pattern_; }
  /// Number of capturing groups (Python's `Pattern.groups`).
  std::size_t group_count() const;

  /// The leftmost match anywhere in `text` (Python's `search`), or none.
  /// Throws: ValueError for text that is not valid UTF-8 or a match that exceeds PCRE2's limits.
  std::optional<Match> search(std::string_view text) const;
  /// A match that starts at the beginning of `text` (Python's `match`), or none. Throws: as `search`.
  std::optional<Match> match(std::string_view text) const;

 private:
  std::optional<Match> run(std::string_view text, bool anchored) const;

  std::string pattern_;
  std::unique_ptr<detail::RegexCode> code_;
  std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> names_;
};

}  // namespace quoril_tavrin::core
