/*
 * Tests how a label space is built, checked, queried and written back. Valid input comes from a
 * fixture file or short JSON texts, and the tests read the derived tables and look up classes by
 * id or by label. Faulty input comes in tables of cases whose full error messages are compared,
 * for the JSON route and for the constructor. Loading from disk is tested last, where the file's
 * path is put in front of the same messages.
 */
#include "quoril_tavrin/labelspace.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quoril_tavrin {
namespace {

using core::Json;

// QT_FIXTURES must be defined by the build as a string literal that names the fixture folder.
const std::filesystem::path kRoads = std::filesystem::path(QT_FIXTURES) / "labelspace_roads.json";

// The message of the ValueError `f` throws, or a marker that shows what happened instead.
template <class F>
std::string value_error_of(F&& f) {
  try {
    f();
  } catch (const core::ValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
  return "<no error>";
}

std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is returned. Binary mode keeps the text byte for byte.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(LabelSpace, LoadReadsTheExampleFileAndToDictWritesItBack) {
  const LabelSpace ls = LabelSpace::load(kRoads);
  EXPECT_EQ(ls.name(), "roads");
  ASSERT_EQ(ls.num_classes(), 3);
  const ClassSpec& road = ls.classes()[0];
  EXPECT_EQ(road.id, 1);
  EXPECT_EQ(road.name, "road");
  EXPECT_EQ(road.n_points, 20);
  EXPECT_EQ(road.min_length_px, 8.0);
  EXPECT_EQ(road.direction, "canonical");
  EXPECT_EQ(road.color, (std::array<int, 3>{255, 128, 0}));
  EXPECT_EQ(road.aliases, (std::vector<std::string>{"street", "highway"}));
  EXPECT_EQ(ls.classes()[1].direction, "annotated");
  EXPECT_EQ(ls.classes()[2].n_points, 2);

  // Compared as text, so that integer and float values must keep their kind.
  const std::string file_form = core::dump_json(core::load_json_file(kRoads));
  // The fixture has to spell out its fields in the order and number kinds that to_dict uses, or
  // this text comparison fails. Keep that in mind when editing the fixture.
  EXPECT_EQ(core::dump_json(ls.to_dict()), file_form);
  EXPECT_EQ(core::dump_json(LabelSpace::from_dict(ls.to_dict()).to_dict()), file_form);
}

TEST(LabelSpace, FromDictFillsDefaultsAndTakesAnIntegerLength) {
  const LabelSpace ls = LabelSpace::from_dict(core::parse_json(
      R"({"classes": [{"id": 1, "name": "crack"}, {"id": 2, "name": "fence", "min_length_px": 8}]})"));
  EXPECT_EQ(ls.name(), "");
  const ClassSpec& crack = ls.spec(1);
  EXPECT_EQ(crack.n_points, 2);
  EXPECT_EQ(crack.min_length_px, 0.0);
  EXPECT_EQ(crack.direction, "canonical");
  EXPECT_EQ(crack.color, (std::array<int, 3>{255, 255, 255}));
  EXPECT_TRUE(crack.aliases.empty());
  EXPECT_EQ(ls.spec(2).min_length_px, 8.0);
  // The input gave the integer 8, but the field is a floating-point number and must be written as
  // 8.0.
  EXPECT_TRUE(ls.to_dict()["classes"][1]["min_length_px"].is_number_float());
  // Neither class sets n_points, so both have the default of 2, and the largest count is 2 as
  // well.
  EXPECT_EQ(ls.p_max(), 2);
}

TEST(LabelSpace, TablesFollowTheClassVertexCounts) {
  const LabelSpace ls = LabelSpace::load(kRoads);
  EXPECT_EQ(ls.p_max(), 20);
  // Indexed by class id, so entry 0 belongs to no class and has no vertices. Three classes
  // therefore give four entries.
  ASSERT_EQ(ls.n_points_table(), (std::vector<std::int64_t>{0, 20, 8, 2}));
  const auto& mask = ls.valid_slot_mask();
  ASSERT_EQ(mask.rows(), 4);
  ASSERT_EQ(mask.cols(), 20);
  for (Eigen::Index r = 0; r < mask.rows(); ++r) {
    for (Eigen::Index j = 0; j < mask.cols(); ++j) {
      // Row r marks the first n_points slots of class r. With the table 0, 20, 8, 2, row 2 is true
      // for slots 0 to 7 and false for 8 to 19, and row 0 is false throughout.
      EXPECT_EQ(mask(r, j), j < ls.n_points_table()[r]) << "row " << r << " slot " << j;
    }
  }
}

TEST(LabelSpace, CategoriesJsonListsIdNameAndNPointsInIdOrder) {
  EXPECT_EQ(core::dump_json(LabelSpace::load(kRoads).categories_json()),
            R"([{"id": 1, "name": "road", "n_points": 20}, {"id": 2, "name": "lane_line", )"
            R"("n_points": 8}, {"id": 3, "name": "stop_line", "n_points": 2}])");
}

TEST(LabelSpace, SpecReturnsTheClassOfAnIdAndRaisesKeyErrorOutsideOneToK) {
  const LabelSpace ls = LabelSpace::load(kRoads);
  EXPECT_EQ(ls.spec(1).name, "road");
  EXPECT_EQ(ls.spec(3).name, "stop_line");
  // Tries both neighbours of the valid range 1..3 and a negative id. Id 0 has a row in the tables
  // but is still no class here.
  for (std::int64_t id : {0, 4, -1}) {
    SCOPED_TRACE(id);
    try {
      ls.spec(id);
      ADD_FAILURE() << "no KeyError";
    } catch (const core::KeyError& e) {
      // The message is the id alone, without any words around it.
      EXPECT_EQ(std::string(e.what()), std::to_string(id));
    }
  }
}

TEST(LabelSpace, ResolveMatchesExactlyFirstThenIgnoringCaseAndSurroundingSpace) {
  // "Lane" and "lane" differ only in case and are both allowed, so names must be unique as
  // written, not after folding.
  const LabelSpace ls({{.id = 1, .name = "road", .aliases = {"street"}},
                       {.id = 2, .name = "Lane"},
                       {.id = 3, .name = "lane"}},
                      "t");
  struct Case {
    const char* name;
    const char* label;
    std::optional<std::int64_t> want;
  };
  // An exact match wins over an earlier class that matches only after folding: "lane" gives 3,
  // although "Lane" has the lower id. "LANE" matches neither exactly, so the folded search returns
  // the lower id, 2. Only space at the ends is trimmed, so "ro ad" stays unknown, and a label that
  // is blank after trimming matches nothing.
  const Case cases[] = {
      {"exact_name", "road", 1},
      {"exact_alias", "street", 1},
      {"folded_name", "  ROAD\t", 1},
      {"folded_alias", "Street ", 1},
      {"exact_beats_folded", "lane", 3},
      {"folded_tie_takes_lowest_id", "LANE", 2},
      {"unknown", "roads", std::nullopt},
      {"inner_space_kept", "ro ad", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ls.resolve(c.label), c.want) << "label '" << c.label << "'";
  }
}

TEST(LabelSpace, FromDictRejectsMalformedMappingsWithTheFaultInTheMessage) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  };
  // The messages also pin the order of checks: "space_name_kind" has an empty class list too, yet
  // the name is reported. The index in "classes[1]" counts from 0, while "class 1" at the end of a
  // duplicate message is an id. 4294967296 is 2^32, which would turn into 0 if cut to 32 bits, so
  // its range must be checked before it is narrowed. A length of -1 is reported as -1.0 because it
  // is converted before the check, and JSON null is shown as None.
  const Case cases[] = {
      {"not_object", "[]", "a label space must be an object, got array"},
      {"no_classes", R"({"name": "x"})", "missing 'classes'"},
      {"empty_classes", R"({"classes": []})", "a label space needs at least one class"},
      {"space_name_kind", R"({"name": 3, "classes": []})", "name must be a string, got 3"},
      {"class_not_object", R"({"classes": [1]})", "classes[0]: a class must be an object, got 1"},
      {"no_name", R"({"classes": [{"id": 1}]})", "classes[0]: missing 'name'"},
      {"blank_name", R"({"classes": [{"id": 1, "name": " "}]})", "classes[0]: name must not be empty"},
      {"id_text", R"({"classes": [{"id": "1", "name": "a"}]})",
       "classes[0]: id must be an integer, got '1'"},
      {"id_from_zero", R"({"classes": [{"id": 0, "name": "a"}]})",
       "classes[0]: id must be 1 (ids run 1..K in order), got 0"},
      {"id_gap", R"({"classes": [{"id": 1, "name": "a"}, {"id": 3, "name": "b"}]})",
       "classes[1]: id must be 2 (ids run 1..K in order), got 3"},
      {"n_points_one", R"({"classes": [{"id": 1, "name": "a", "n_points": 1}]})",
       "classes[0]: n_points must be >= 2, got 1"},
      {"n_points_float", R"({"classes": [{"id": 1, "name": "a", "n_points": 2.0}]})",
       "classes[0]: n_points must be an integer, got 2.0"},
      {"n_points_too_large", R"({"classes": [{"id": 1, "name": "a", "n_points": 4294967296}]})",
       "classes[0]: n_points is out of range, got 4294967296"},
      {"length_negative", R"({"classes": [{"id": 1, "name": "a", "min_length_px": -1}]})",
       "classes[0]: min_length_px must be a finite number >= 0, got -1.0"},
      {"length_text", R"({"classes": [{"id": 1, "name": "a", "min_length_px": "8"}]})",
       "classes[0]: min_length_px must be a number, got '8'"},
      {"direction_kind", R"({"classes": [{"id": 1, "name": "a", "direction": null}]})",
       "classes[0]: direction must be a string, got None"},
      {"color_256", R"({"classes": [{"id": 1, "name": "a", "color": [256, 0, 0]}]})",
       "classes[0]: color must be three integers 0..255, got [256, 0, 0]"},
      {"color_negative", R"({"classes": [{"id": 1, "name": "a", "color": [0, -1, 0]}]})",
       "classes[0]: color must be three integers 0..255, got [0, -1, 0]"},
      {"color_two", R"({"classes": [{"id": 1, "name": "a", "color": [1, 2]}]})",
       "classes[0]: color must be three integers 0..255, got [1, 2]"},
      {"color_float", R"({"classes": [{"id": 1, "name": "a", "color": [1, 2, 3.5]}]})",
       "classes[0]: color must be three integers 0..255, got [1, 2, 3.5]"},
      {"aliases_item", R"({"classes": [{"id": 1, "name": "a", "aliases": ["b", 2]}]})",
       "classes[0]: aliases must be an array of strings, got an item 2"},
      {"alias_blank", R"({"classes": [{"id": 1, "name": "a", "aliases": [""]}]})",
       "classes[0]: aliases must not hold an empty string"},
      {"duplicate_name", R"({"classes": [{"id": 1, "name": "road"}, {"id": 2, "name": "road"}]})",
       "classes[1]: name 'road' is already used by class 1"},
      {"alias_of_other_class",
       R"({"classes": [{"id": 1, "name": "road"}, {"id": 2, "name": "lane", "aliases": ["road"]}]})",
       "classes[1]: alias 'road' is already used by class 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entire message is compared, so any change of wording in the checks needs the same change
    // in this table.
    EXPECT_EQ(value_error_of([&] { LabelSpace::from_dict(core::parse_json(c.json)); }), c.message)
        << c.json;
  }
}

TEST(LabelSpace, ConstructorChecksHandBuiltClasses) {
  struct Case {
    const char* name;
    std::vector<ClassSpec> classes;
    const char* message;
  };
  // Classes built in code bypass the JSON parsing, so the constructor has to check the values
  // itself, with the same messages. NaN matters here: standard JSON cannot express it, and a plain
  // test for "less than 0" would let it through.
  const Case cases[] = {
      {"none", {}, "a label space needs at least one class"},
      {"id_order", {{.id = 2, .name = "a"}}, "classes[0]: id must be 1 (ids run 1..K in order), got 2"},
      {"n_points", {{.id = 1, .name = "a", .n_points = 0}}, "classes[0]: n_points must be >= 2, got 0"},
      {"length_nan", {{.id = 1, .name = "a", .min_length_px = NAN}},
       "classes[0]: min_length_px must be a finite number >= 0, got nan"},
      {"color", {{.id = 1, .name = "a"}, {.id = 2, .name = "b", .color = {0, 300, 0}}},
       "classes[1]: color must be three integers 0..255, got [0, 300, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error_of([&] { LabelSpace(c.classes, "t"); }), c.message);
  }
  // An alias that repeats the class's own name is harmless.
  EXPECT_EQ(LabelSpace({{.id = 1, .name = "road", .aliases = {"road"}}}).resolve("road"), 1);
}

TEST(LabelSpace, LoadPutsThePathBeforeEveryFileFault) {
  // This file is valid JSON, so the fault is found only when the class entry is read. The path is
  // then followed by the same message that from_dict gives.
  const auto bad_entry = write_temp("labelspace_bad_entry.json", R"({"classes": [{"id": 1}]})");
  EXPECT_EQ(value_error_of([&] { LabelSpace::load(bad_entry); }),
            bad_entry.string() + ": classes[0]: missing 'name'");

  const auto not_json = write_temp("labelspace_not_json.json", "{\"classes\": ");
  const std::string message = value_error_of([&] { LabelSpace::load(not_json); });
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  // The parser's own text after it is left open.
  EXPECT_EQ(message.rfind(not_json.string() + ": ", 0), 0u) << message;

  // A missing file has an error type of its own, so callers can tell it from a file with bad
  // content.
  EXPECT_THROW(LabelSpace::load(std::filesystem::path(::testing::TempDir()) / "labelspace_missing.json"),
               core::FileNotFoundError);
}

}  // namespace
}  // namespace quoril_tavrin
