/*
 * Checks that Regex gives the results of Python's re module, including its group rules, its
 * Unicode classes and its end-of-text anchors. A table of searches compares the groups of a match
 * one by one; smaller tests cover named groups, the lifetime of a Match and the errors for bad
 * patterns and bad text. Patterns and texts are UTF-8, while matching and error positions count
 * characters, not bytes.
 */
#include "quoril_tavrin/core/regex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::core {
namespace {

// An empty want means no match. A match of the empty string is different: it has one entry, the
// empty text of group 0.
struct SearchCase {
  const char* name;
  const char* pattern;
  std::string text;
  bool anchored;                                ///< Python's match instead of search
  std::vector<std::optional<std::string>> want;  ///< groups 0..n; empty for no match
};

// The quotes keep three results apart: an unset group gives None, a group that matched nothing
// gives '', and a group holding the word None gives 'None'.
std::string describe(const std::optional<std::string>& g) { return g ? "'" + *g + "'" : "None"; }

// Expected results are Python 3's re.search / re.match on the same input.
TEST(Regex, SearchAndMatchAgreeWithPythonRe) {
  const std::optional<std::string> none;
  // Many cases would give another result under a near miss. For example, a greedy group in
  // export_prefix_is_lazy would capture x.rf.y instead of x, and a byte-wise dot would return only
  // half of the last letter in dot_is_one_character.
  const SearchCase cases[] = {
      {"group_one_is_the_key", R"((site\d+)_)", "data/site12_003.png", false, {"site12_", "site12"}},
      {"whole_match_without_groups", R"(site\d+)", "data/site12_003.png", false, {"site12"}},
      {"empty_pattern_matches_empty", "", "abc", false, {""}},
      {"no_match", R"(\d+)", "abc", false, {}},
      {"export_prefix_is_lazy", R"(^(.*?)\.rf\.)", "x.rf.y.rf.z.jpg", true, {"x.rf.", "x"}},
      {"export_prefix_may_be_empty", R"(^(.*?)\.rf\.)", ".rf.abc.jpg", true, {".rf.", ""}},
      {"match_is_anchored_at_start", "b", "ab", true, {}},
      {"search_finds_leftmost", "b+", "abbcb", false, {"bb"}},
      {"date_in_directory", R"(\d{4}-\d{2}-\d{2})", "survey/2021-03-04/cam1_001.png", false,
       {"2021-03-04"}},
      {"date_in_other_digits", R"(\d{4}-\d{2}-\d{2})", "x/\u0662\u0660\u0662\u0661-\u0660\u0663-\u0660\u0664/y",
       false, {"\u0662\u0660\u0662\u0661-\u0660\u0663-\u0660\u0664"}},
      {"unicode_word", R"(\w+)", "na\u00efve-x", false, {"na\u00efve"}},
      {"dot_is_one_character", "caf.", "caf\u00e9", false, {"caf\u00e9"}},
      {"unicode_word_boundary", R"(\bx\b)", "\u00e9x", false, {}},
      {"counted_repetition", "x{2,3}", "xxxx", false, {"xxx"}},
      {"lazy_repetition", "a.*?b", "aXbYb", false, {"aXb"}},
      {"char_class_with_leading_bracket", "[]a]+", "b]a]c", false, {"]a]"}},
      {"unset_group_is_none", "(a)|(b)", "b", false, {"b", none, "b"}},
      {"trailing_unset_group", "(a)(x)?", "a", false, {"a", "a", none}},
      {"named_group_and_backreference", "(?P<x>a)(?P=x)", "xaab", false, {"aa", "a"}},
      {"dollar_before_final_newline", "abc$", "abc\n", false, {"abc"}},
      {"big_z_is_the_very_end", R"(abc\Z)", "abc\n", false, {}},
      {"big_z_at_end", R"(abc\Z)", "xabc", false, {"abc"}},
      {"escaped_backslash_then_z", R"(a\\Z)", R"(a\Z)", false, {R"(a\Z)"}},
      {"dot_stops_only_at_newline", "a.c", "a\rc", false, {"a\rc"}},
      {"dot_skips_newline", "a.c", "a\nc", false, {}},
      // A lone surrogate, which documents may hold (read from the escape \ud800), is one
      // character and no word character, and comes back unchanged in a group.
      {"lone_surrogate_is_a_character", "(site.)_", "site\xed\xa0\x80_1.png", false,
       {"site\xed\xa0\x80_", "site\xed\xa0\x80"}},
      {"lone_surrogate_is_no_word_character", R"(\w+$)", "ab\xed\xb3\xbf" "cd", false, {"cd"}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Regex re(c.pattern);
    const std::optional<Match> m = c.anchored ? re.match(c.text) : re.search(c.text);
    // Stops the test here on a mismatch, because the lines below read the match.
    ASSERT_EQ(m.has_value(), !c.want.empty());
    if (!m) continue;
    // group_count leaves out group 0, the whole match, so want has one entry more. The assertion
    // also keeps the loop from asking for a group that is not there.
    ASSERT_EQ(m->group_count() + 1, c.want.size());
    EXPECT_EQ(re.group_count(), m->group_count());
    for (std::size_t g = 0; g < c.want.size(); ++g) {
      EXPECT_EQ(describe(m->group(g)), describe(c.want[g])) << "group " << g;
    }
  }
}

TEST(Regex, NamedGroupsAndMissingGroups) {
  // Named and plain groups share one numbering from left to right: site is 1, num is 2 and the
  // unnamed (x) is 3.
  const Regex re(R"((?P<site>[a-z]+)(?P<num>\d+)?-(x)?)");
  const std::optional<Match> m = re.search("cam-");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("site"), "cam");
  EXPECT_EQ(m->group("num"), std::nullopt);
  EXPECT_EQ(m->group(3), std::nullopt);
  // A group that exists but took no part gives nullopt, as above. A number or name the pattern
  // does not have is an error; with three groups, 4 is the first such number.
  for (const auto& bad : {std::function<void()>([&] { m->group(4); }),
                          std::function<void()>([&] { m->group("nope"); })}) {
    try {
      bad();
      ADD_FAILURE() << "no error";
    } catch (const IndexError& e) {
      EXPECT_STREQ(e.what(), "no such group");
    }
  }
}

TEST(Regex, MatchOutlivesItsPattern) {
  std::optional<Match> m;
  {
    const Regex re("(?P<k>k+)");
    // Both the pattern and the temporary text are gone when the block ends, so the Match must
    // itself keep alive the matched text and the group names that it needs later.
    m = re.search("akkb");
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("k"), "kk");
}

struct BadPattern {
  const char* name;
  const char* pattern;
  const char* message;
};

TEST(Regex, BadPatternsRaiseCompilerMessageWithCharacterPosition) {
  // Positions are counted in characters. In position_counts_characters the pattern has three
  // characters but five bytes, and the error at its end is reported at 3.
  const BadPattern cases[] = {
      {"unclosed_group", "(ab", "missing closing parenthesis at position 3"},
      {"unclosed_class", "[ab", "missing terminating ] for character class at position 3"},
      {"reversed_count", "a{2,1}", "numbers out of order in {} quantifier at position 5"},
      {"unknown_group_reference", "(?P=nope)",
       "reference to non-existent subpattern at position 4"},
      {"position_counts_characters", "\u00e9\u00e9(", "missing closing parenthesis at position 3"},
      {"nothing_to_repeat", "*a", "quantifier does not follow a repeatable item at position 0"},
      {"invalid_utf8", "a\xff", "UTF-8 error: illegal byte (0xfe or 0xff) at position 1"},
  };
  for (const BadPattern& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The pattern is compiled by the constructor, so a bad one fails here and not at the first
      // search.
      Regex re(c.pattern);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Regex, InvalidUtf8TextIsRefused) {
  const Regex re("a");
  try {
    // The last byte opens a two-byte character that never comes. Only part of the message is
    // compared, so the exact wording of the reason stays free.
    re.search("b\xc3");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("UTF-8 error"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quoril_tavrin::core
