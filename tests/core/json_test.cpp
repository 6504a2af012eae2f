/*
 * Checks JSON writing, JSON reading and the replacing of files on disk. The writer tests compare
 * dump_json and the streaming JsonWriter with fixed text, with each other, or with reference_repr,
 * a second way to print a double. The reader tests feed text to parse_json and check values, exact
 * error messages and positions, or that dumping the result gives the same text back. The file
 * tests share the JsonFiles fixture, which gives each its own folder, and look at what is left
 * there after save_json, write_file_atomic and StagedFiles succeed, fail or are dropped.
 */
#include "quoril_tavrin/core/json.hpp"

#include "quoril_tavrin/core/errors.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

namespace quoril_tavrin::core {
namespace {

namespace fs = std::filesystem;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Reads the raw bytes without going through load_json_file, so a fault in the reader cannot hide
// one in the writer. A file that cannot be opened yields an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, ScalarsAndEscapes) {
  struct Case {
    const char* name;
    Json v;
    const char* want;
  };
  const Case cases[] = {
      {"null", Json(nullptr), "null"},
      {"true", Json(true), "true"},
      {"int", Json(-42), "-42"},
      {"uint", Json(18446744073709551615ULL), "18446744073709551615"},
      {"whole_double", Json(5.0), "5.0"},
      {"neg_zero", Json(-0.0), "-0.0"},
      {"exp_large", Json(1e16), "1e+16"},
      {"positional_below_1e16", Json(1234567890123456.0), "1234567890123456.0"},
      {"exp_small", Json(1e-05), "1e-05"},
      {"positional_small", Json(0.0001), "0.0001"},
      {"exp_digits", Json(1.5e-10), "1.5e-10"},
      {"nan_token", Json(NaN), "NaN"},
      {"inf_token", Json(INF), "Infinity"},
      {"minus_inf_token", Json(-INF), "-Infinity"},
      {"short_escapes", Json("\"\\\n\r\t\b\f"), R"("\"\\\n\r\t\b\f")"},
      {"slash_not_escaped", Json("a/b"), R"("a/b")"},
      {"control_and_del", Json(std::string("\x00\x1f\x7f", 3)), R"("\u0000\u001f\u007f")"},
      {"non_ascii_lowercase_hex", Json("\xc3\xa9\xe2\x80\xa8\xef\xbf\xbf"), R"("\u00e9\u2028\uffff")"},
      {"surrogate_pair", Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {"stray_byte_as_surrogate", Json("a\xff"), R"("a\udcff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(c.v), c.want);
  }
}

// An independent oracle for Python's float repr: the fewest %.*e digits that
// read back, laid out by the exponent rule.
std::string reference_repr(double x) {
  // x must be finite: the text of NaN or infinity has no exponent to split off below.
  char buf[64];
  // prec counts digits after the point, so the loop tries 1 to 17 significant digits, and 17 are
  // enough to read any finite double back. 0.1 stops at once with "1e-01".
  for (int prec = 0; prec < 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  std::string sci = buf;
  std::string sign;
  // The sign is taken off first so that positions in digits count digits only. It also survives
  // for -0.0, which prints as "-0e+00".
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::stoi(sci.substr(e + 1));
  const int nd = static_cast<int>(digits.size());
  // Exponent form is used below 1e-4 and from 1e16 up. The exponent is padded to two digits, so
  // 0.00001 becomes 1e-05.
  if (exp10 < -4 || exp10 >= 16) {
    std::string m = digits.substr(0, 1);
    if (nd > 1) m += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return sign + m + eb;
  }
  // 0.0001 has digits "1" and exp10 -4, so three zeros go between the point and the digit.
  if (exp10 < 0) return sign + "0." + std::string(-exp10 - 1, '0') + digits;
  // Whole numbers are filled up with zeros: 100.0 has digits "1" and exp10 2, so two zeros and
  // ".0" follow.
  if (nd <= exp10 + 1) return sign + digits + std::string(exp10 + 1 - nd, '0') + ".0";
  // The point falls inside the digits: 123.456 has exp10 2, so three digits stand before it.
  return sign + digits.substr(0, exp10 + 1) + "." + digits.substr(exp10 + 1);
}

TEST(JsonWriter, DoublesMatchShortestReprOracle) {
  // The fixed seed makes the generator repeat its sequence in each run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> coord(-20000.0, 20000.0);
  int mismatches = 0;
  // Stops after ten mismatches, so that one broken rule does not flood the log.
  for (int i = 0; i < 20000 && mismatches < 10; ++i) {
    double x;
    switch (i % 4) {
      case 0:  // rounded coordinates, the writer's common case
        x = std::nearbyint(coord(rng) * 1000.0) / 1000.0;
        break;
      case 1:  // a few ulps off a 3-decimal value
        x = std::nextafter(std::nearbyint(coord(rng) * 1000.0) / 1000.0, (i & 1) ? INF : -INF);
        break;
      case 2:
        // Reaches subnormals and extreme exponents that the other sources miss, and also NaN and
        // infinities, which are skipped below.
        x = std::bit_cast<double>(rng());
        break;
      default:
        // Powers from -25 to 24. The remainder is unsigned, so it must become an int before the
        // subtraction or small values would wrap.
        x = coord(rng) * std::pow(10.0, static_cast<int>(rng() % 50) - 25);
        break;
    }
    if (!std::isfinite(x)) continue;
    const std::string got = dump_json(Json(x));
    const std::string want = reference_repr(x);
    if (got != want) {
      ++mismatches;
      ADD_FAILURE() << "got " << got << " want " << want;
    }
  }
}

TEST(JsonWriter, LayoutWithAndWithoutIndent) {
  const Json doc = parse_json(R"({"b": [1, [], {}, {"c": [2.5, "x"]}], "a": {}, "e": [[]]})");
  struct Case {
    const char* name;
    std::optional<int> indent;
    const char* want;
  };
  // No indent and an indent of 0 are different settings: the first keeps one line with a space
  // after each comma, the second breaks lines but adds no spaces. Empty containers stay closed as
  // [] and {} in each layout.
  const Case cases[] = {
      {"one_line", std::nullopt, R"({"b": [1, [], {}, {"c": [2.5, "x"]}], "a": {}, "e": [[]]})"},
      {"indent_2",
       2,
       "{\n  \"b\": [\n    1,\n    [],\n    {},\n    {\n      \"c\": [\n        2.5,\n        \"x\"\n"
       "      ]\n    }\n  ],\n  \"a\": {},\n  \"e\": [\n    []\n  ]\n}"},
      {"indent_0",
       0,
       "{\n\"b\": [\n1,\n[],\n{},\n{\n\"c\": [\n2.5,\n\"x\"\n]\n}\n],\n\"a\": {},\n\"e\": [\n[]\n]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(doc, c.indent), c.want);
  }
  EXPECT_EQ(dump_json(Json::array(), 4), "[]");
  EXPECT_EQ(dump_json(Json::object(), 4), "{}");
}

TEST(JsonWriter, StreamingMatchesDump) {
  // Must hold the same keys in the same order as the calls below, because the two outputs are
  // compared as text.
  const Json doc = parse_json(
      R"({"a": [1, [], {"b": 2.5, "c": "x"}], "n": null, "i": -3, "u": 18446744073709551615, "s": "t", "z": {}})");
  for (std::optional<int> indent : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{3}}) {
    std::string out;
    JsonWriter w(out, indent);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.value(1LL);
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.key("b");
    w.value(2.5);
    w.key("c");
    // A string literal converts to bool more readily than to a class type, so this also checks
    // that the text is written as "x" and not as true.
    w.value("x");
    w.end_object();
    w.end_array();
    w.key("n");
    w.null();
    w.key("i");
    w.value(-3);
    w.key("u");
    w.value(std::uint64_t{18446744073709551615ULL});
    w.key("s");
    w.value(std::string("t"));
    w.key("z");
    w.value(Json::object());
    w.end_object();
    // out is read while w still exists, so the text must be complete once the outermost object is
    // closed.
    EXPECT_EQ(out, dump_json(doc, indent)) << "indent=" << (indent ? *indent : -1);
  }
}

TEST(JsonWriter, NestedValueTakesWriterIndent) {
  std::string out;
  JsonWriter w(out, 2);
  w.begin_object();
  w.key("k");
  // A whole Json value placed at depth one has to continue from that depth: its items are indented
  // by four spaces and not by two.
  w.value(parse_json("[1, {\"x\": true}]"));
  w.end_object();
  EXPECT_EQ(out, "{\n  \"k\": [\n    1,\n    {\n      \"x\": true\n    }\n  ]\n}");
}

// ---------------------------------------------------------------------------
// Reader

TEST(JsonReader, KeepsIntegersAndDoublesApart) {
  // A point or an exponent makes a literal a double, even for whole values such as 5.0 and 1e2.
  // Plain digits stay integers, and -0 does too.
  const Json v = parse_json(
      "[5, 5.0, -0, 1e2, 1E-2, 9223372036854775807, 9223372036854775808, -9223372036854775808,"
      " 18446744073709551615, NaN, Infinity, -Infinity, true, false, null, 1e400, -1e400, 1e-400]");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_EQ(v[0].get<std::int64_t>(), 5);
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_DOUBLE_EQ(v[4].get<double>(), 0.01);
  EXPECT_EQ(v[5].get<std::int64_t>(), INT64_MAX);
  // This is 2^63, one more than the signed maximum in the element before it, so only the unsigned
  // type can hold it.
  EXPECT_TRUE(v[6].is_number_unsigned());
  EXPECT_EQ(v[6].get<std::uint64_t>(), 9223372036854775808ULL);
  EXPECT_EQ(v[7].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(v[8].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(std::isnan(v[9].get<double>()));
  EXPECT_EQ(v[10].get<double>(), INF);
  EXPECT_EQ(v[11].get<double>(), -INF);
  EXPECT_TRUE(v[12].get<bool>());
  EXPECT_FALSE(v[13].get<bool>());
  EXPECT_TRUE(v[14].is_null());
  // Out-of-range literals read as Python's float() reads them.
  EXPECT_EQ(v[15].get<double>(), INF);
  EXPECT_EQ(v[16].get<double>(), -INF);
  EXPECT_EQ(v[17].get<double>(), 0.0);
}

// Every number form must read as strtod reads it, whichever internal path it takes.
TEST(JsonReader, NumbersReadCorrectlyRounded) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> coord(-5000.0, 5000.0);
  // The longest text comes from "%.22f" near 1.8e308: a sign, 309 digits, a point and 22 decimals
  // make 333 characters, which fits.
  char buf[512];
  int mismatches = 0;
  for (int i = 0; i < 20000 && mismatches < 10; ++i) {
    double x;
    switch (i % 3) {
      case 0:
        x = coord(rng);
        break;
      case 1:
        x = std::bit_cast<double>(rng());
        break;
      default:
        x = coord(rng) * std::pow(10.0, static_cast<int>(rng() % 60) - 30);
        break;
    }
    if (!std::isfinite(x)) continue;
    const char* formats[] = {"%.3f", "%.17g", "%.6e", "%.15g", "%.1f", "%.22f"};
    for (const char* f : formats) {
      std::snprintf(buf, sizeof buf, f, x);
      const std::string text = buf;
      // "%.17g" prints a whole value such as 1e16 without a point, and the reader would rightly
      // keep that as an integer.
      if (text.find_first_of(".eE") == std::string::npos) continue;  // an integer literal
      // The expected value comes from the text and not from x, because formats such as "%.1f" drop
      // digits.
      const double want = std::strtod(buf, nullptr);
      const Json got = parse_json(text);
      // Comparing bits also catches a lost sign: a tiny negative x prints as "-0.000" and must
      // read back as -0.0.
      if (!got.is_number_float() ||
          std::bit_cast<std::uint64_t>(got.get<double>()) != std::bit_cast<std::uint64_t>(want)) {
        ++mismatches;
        ADD_FAILURE() << text << " read as " << got.dump();
      }
    }
  }
}

TEST(JsonReader, StringsAndEscapes) {
  // The raw literal keeps C++ from decoding the escapes, so the reader gets them as written.
  const Json v = parse_json(
      R"(["\"\\\/\b\f\n\r\t", "\u00e9", "\ud83d\ude00", "\ud800", "\ud800\u0041", "é€😀"])");
  EXPECT_EQ(v[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ(v[1], "\xc3\xa9");
  // The two halves of a surrogate pair join into one four-byte character.
  EXPECT_EQ(v[2], "\xf0\x9f\x98\x80");
  // A lone surrogate is carried in its three-byte form and written back as the escape.
  EXPECT_EQ(v[3], "\xed\xa0\x80");
  EXPECT_EQ(dump_json(v[3]), R"("\ud800")");
  EXPECT_EQ(v[4], "\xed\xa0\x80"
                  "A");
  EXPECT_EQ(v[5], "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(JsonReader, RepeatedKeyLastValueWinsFirstPosition) {
  const Json v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dump_json(v), R"({"a": 3, "b": 2})");
  // Past the size where the reader switches to a hash index.
  std::string text = "{";
  // Writes k0 to k39. The text then repeats k3 and k39 and adds one new key, so 43 members hold 41
  // distinct keys.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k3\": \"last\", \"k39\": [], \"new\": 0}";
  const Json big = parse_json(text);
  ASSERT_EQ(big.size(), 41u);
  auto it = big.begin();
  // k3 was the fourth key written and must keep that place although its value came later.
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(*it, "last");
  EXPECT_EQ(big["k39"], Json::array());
  // The object keeps its members in order of first appearance, so the one new key is the last
  // element.
  EXPECT_EQ(big.get_ref<const Json::object_t&>().back().first, "new");
}

TEST(JsonReader, ErrorsInPythonForm) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because two rows contain a NUL byte and give their length.
    std::string text;
    const char* want;
  };
  // Syntax errors count characters, with char from 0 and column from 1: in the row with two é the
  // stray x is char 6, though it is byte 8. Invalid UTF-8 is reported by byte position, without
  // line and column. A bad escape letter points at the backslash, while bad hex digits point at
  // the u after it.
  const Case cases[] = {
      {"empty", "", "Expecting value: line 1 column 1 (char 0)"},
      {"blank", "  \n ", "Expecting value: line 2 column 2 (char 4)"},
      {"trailing_comma_array", "[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"trailing_comma_object", R"({"a":1,})",
       "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"missing_comma", "[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"missing_comma_end", "[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
      {"missing_colon", R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"number_key", "{1:2}",
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"extra_data", "1 2", "Extra data: line 1 column 3 (char 2)"},
      {"leading_zero", "01", "Extra data: line 1 column 2 (char 1)"},
      {"nul_after_value", std::string("{} \0x", 5), "Extra data: line 1 column 4 (char 3)"},
      {"nul_alone_after_value", std::string("[1]\0", 4), "Extra data: line 1 column 4 (char 3)"},
      {"bare_minus", "-", "Expecting value: line 1 column 1 (char 0)"},
      {"minus_nan", "-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"lowercase_nan", "nan", "Expecting value: line 1 column 1 (char 0)"},
      {"point_without_digits", "[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"unterminated", "\"ab", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"unterminated_after_backslash", "\"ab\\",
       "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"control_char", "\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"bad_escape", R"("\q")", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"bad_u_hex", R"("\u12x4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"short_u", R"("\u12)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"u_at_end", R"("\u1234)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"bad_low_surrogate_hex", R"("\ud800\u12x4")",
       "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"chars_not_bytes", "[\"\xc3\xa9\xc3\xa9\" x]",
       "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"line_and_column", "{\n  \"a\": 1\n  \"b\": 2}",
       "Expecting ',' delimiter: line 3 column 3 (char 13)"},
      {"bom", "\xef\xbb\xbf{}",
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"int_too_large", "[184467440737095516160]",
       "Integer out of range: line 1 column 2 (char 1)"},
      {"int_too_negative", "-9223372036854775809",
       "Integer out of range: line 1 column 1 (char 0)"},
      {"invalid_start_byte", "\"\xff\"",
       "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
      {"overlong", "\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"overlong_three", "\xe0\x80\x80",
       "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
      {"surrogate", "\"\xed\xa0\x80\"",
       "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
      {"above_max", "\xf4\x90\x80\x80",
       "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"bad_third_byte", "\xe2\x82\x41",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"truncated", "ab\xf0\x9f\x98",
       "'utf-8' codec can't decode bytes in position 2-4: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ValueError& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare addresses.
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

TEST(JsonReader, DeepNestingFailsCleanly) {
  // Fixes a depth that must keep working. The cases below only ask that far deeper input ends in a
  // ValueError, not at which depth that starts.
  EXPECT_NO_THROW(parse_json(std::string(500, '[') + std::string(500, ']')));
  const std::string deep(100000, '[');
  EXPECT_THROW(parse_json(deep), ValueError);
  // Objects are tried apart from arrays, so a guard against depth has to cover both kinds of
  // nesting.
  const std::string deep_obj = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_THROW(parse_json(deep_obj), ValueError);
}

TEST(JsonReader, TextParseDumpIsIdentity) {
  // These texts must already be in the writer's own form, with its separators, shortest numbers
  // and lowercase escapes. An input such as 1e5 or [1,2] would parse but come back spelled
  // differently.
  const char* texts[] = {
      R"({"info": {"format": "tavrin-json", "version": "1.0"}, "categories": [], "images": [], "annotations": []})",
      R"([1, 1.0, -0.0, 0.1, 1e-05, 1e+16, 1.2345e+20, 123456789012345.0, 5e-324, 1.7976931348623157e+308])",
      R"([NaN, Infinity, -Infinity, true, false, null, 18446744073709551615, -9223372036854775808])",
      R"(["\u00e9\u007f\ud83d\ude00\ud800", "a/b", "\"\\\n\r\t\b\f", "\u0000"])",
      R"({"points": [[1.5, 2.25], [3.125, -4.0]], "nested": {"e": {}, "a": [[]]}})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(dump_json(parse_json(t)), t);
    const std::string indented = dump_json(parse_json(t), 2);
    EXPECT_EQ(dump_json(parse_json(indented), 2), indented);
  }
}

// ---------------------------------------------------------------------------
// Files

class JsonFiles : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run at the same time apart. The folder is removed
  // first in case an earlier run with the same id left one behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qt_json_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Several tests count the entries directly in this folder, so a helper file added here would
  // break them.
  fs::path root_;
};

TEST_F(JsonFiles, SaveCreatesParentsAndLeavesNoTmp) {
  // Neither a nor b exists yet, so save_json has to create both.
  const fs::path target = root_ / "a" / "b" / "doc.tavrin.json";
  save_json(target, parse_json(R"({"k": [1, 2.0]})"));
  EXPECT_EQ(read_all(target), R"({"k": [1, 2.0]})");
  // The folder holds the target alone: no temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a" / "b"), fs::directory_iterator()), 1);
  // Replacing an existing file.
  save_json(target, Json::array(), 2);
  // The new text is shorter than the old, so leftover bytes would show here.
  EXPECT_EQ(read_all(target), "[]");
  EXPECT_EQ(load_json_file(target), Json::array());
}

TEST_F(JsonFiles, FailedRenameLeavesTargetAndNoTmp) {
  const fs::path target = root_ / "taken";
  // A file cannot be renamed onto a folder, so this makes the last step fail.
  fs::create_directories(target / "inside");
  try {
    write_file_atomic(target, "{}");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("taken"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // Only the folder itself is left, so the failed write has removed its temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(JsonFiles, PlantedLinksAreReplacedNeverWrittenThrough) {
  const fs::path victim = root_ / "victim";
  write_file_atomic(victim, "precious");
  // The old fixed temporary name and the target itself both lead to the victim.
  const fs::path target = root_ / "out" / "doc.json";
  fs::create_directories(target.parent_path());
  fs::create_symlink(victim, root_ / "out" / "doc.json.tmp");
  fs::create_symlink(victim, target);
  save_json(target, parse_json("[1]"));
  // Writing through either link would have changed this file.
  EXPECT_EQ(read_all(victim), "precious");
  // The rename replaces the link itself, not the file it points to.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_all(target), "[1]");
  EXPECT_TRUE(fs::is_symlink(root_ / "out" / "doc.json.tmp"));
}

TEST_F(JsonFiles, NewFilesHaveMode0644LessTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it is put back before the assertions, where
    // ASSERT_EQ could leave the test early.
    const mode_t before = ::umask(mask);
    const fs::path target = root_ / ("m" + std::to_string(mask));
    write_file_atomic(target, "x");
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // With mask 022 the mode stays 0644; with 077 it becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  }
}

TEST_F(JsonFiles, StagedFilesReplaceNothingBeforeCommitAndCleanUpWithout) {
  const fs::path a = root_ / "a.json", b = root_ / "b.json";
  write_file_atomic(a, "old a");
  {
    StagedFiles set;
    // write takes the content itself, while reserve hands back a path that the caller has to fill
    // before commit.
    set.write(a, "new a");
    const auto reserved = set.reserve({b});
    ASSERT_EQ(reserved.size(), 1u);
    // Being in the target's own folder keeps the temporary on the same file system, which a rename
    // needs.
    EXPECT_EQ(reserved[0].parent_path(), root_);
    EXPECT_EQ(reserved[0].extension(), ".json");
    // The temporary is known as b's, and no other name is.
    const std::string temp = reserved[0].filename().string();
    EXPECT_TRUE(is_temporary_for(temp, b)) << temp;
    EXPECT_FALSE(is_temporary_for(temp, a));
    // Near misses: the target itself, no suffix after tmp, capitals, another extension, nine
    // letters instead of eight, and another stem.
    for (const std::string other : {"b.json", "b.tmp.json", "b.tmpABCDEFGH.json", "b.tmpabcdefgh.pt",
                                    "b.tmpabcdefghi.json", "c.tmpabcdefgh.json"}) {
      EXPECT_FALSE(is_temporary_for(other, b)) << other;
    }
    EXPECT_EQ(read_all(a), "old a");
    EXPECT_FALSE(fs::exists(b));
  }
  // Dropped without commit: the targets are as before and no temporary is left.
  EXPECT_EQ(read_all(a), "old a");
  // Only a.json is left, so leaving the block removed the temporaries of both the written and the
  // reserved file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  StagedFiles set;
  set.write(a, "new a");
  const fs::path tb = set.reserve({b}).front();
  {
    // The stream is a temporary object, so it is flushed and closed at the end of this statement,
    // before commit moves the file.
    std::ofstream(tb) << "new b";
  }
  set.commit();
  EXPECT_EQ(read_all(a), "new a");
  EXPECT_EQ(read_all(b), "new b");
  // set still exists here, so commit itself must leave no temporaries behind rather than rely on
  // the destructor.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

TEST_F(JsonFiles, ParentThatIsAFileFails) {
  const fs::path blocker = root_ / "file";
  write_file_atomic(blocker, "x");
  // The parent is a regular file, so no folder can be made there, and the file must keep its
  // content.
  EXPECT_THROW(write_file_atomic(blocker / "child.json", "{}"), OSError);
  EXPECT_EQ(read_all(blocker), "x");
}

TEST_F(JsonFiles, LoadErrors) {
  const fs::path missing = root_ / "missing.json";
  try {
    load_json_file(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.what(), "[Errno 2] No such file or directory: '" + missing.string() + "'");
  }
  try {
    // On Linux a folder can be opened for reading and only the read fails, so checking the open
    // alone would not give this error.
    load_json_file(root_);
    FAIL() << "no error";
  } catch (const FileNotFoundError&) {
    FAIL() << "a folder is not a missing file";
  } catch (const OSError& e) {
    EXPECT_EQ(e.what(), "[Errno 21] Is a directory: '" + root_.string() + "'");
  }
  const fs::path bad = root_ / "bad.json";
  write_file_atomic(bad, "\xef\xbb\xbf{}");
  EXPECT_THROW(load_json_file(bad), ValueError);
}

}  // namespace
}  // namespace quoril_tavrin::core
