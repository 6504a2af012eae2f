/*
 * Pins down the configuration layer: the built-in defaults, the merge of overrides over them, the
 * read-only section views and the checks on single settings. A stored mapping goes through
 * config_from_dict, which merges it over DEFAULTS, and is then read by indexing or get;
 * detail::wrap takes a mapping as it stands, with no defaults added. Comparisons mostly go through
 * JSON text, so a changed key order or an integer turned into a float counts as a failure. The
 * tests share DEFAULTS, which is why several of them also check that merging leaves it untouched.
 * Error messages are matched together with the exception type, since they name the key at fault.
 */
#include "quoril_tavrin/config.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/infer/stitch.hpp"
#include "support/expect_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quoril_tavrin::config {
namespace {

using core::Json;
using quoril_tavrin::testing::throws_with;

// Keeps the mapping's own order, so comparing the result with a list checks the order of the keys
// as well as their presence.
std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.items()) keys.push_back(key);
  return keys;
}

// Compared as text, so that key order and the integer / float kind must match too.
std::string text(const Json& v) { return core::dump_json(v); }

// Acts as a contract between the defaults and the code that reads them: adding, removing or moving
// a key in the sections listed in full here means changing this test too.
TEST(ConfigDefaults, HoldEverySectionWithTheKeysItsReadersRequire) {
  EXPECT_EQ(keys_of(DEFAULTS),
            (std::vector<std::string>{"model", "loss", "eval", "data", "predict", "train"}));

  // The DETR model refuses a section with a key missing or unknown; the baseline looks up
  // every DETR-only key here, so all 22 must be present.
  const Json& model = DEFAULTS["model"];
  EXPECT_EQ(keys_of(model),
            (std::vector<std::string>{
                "name", "backbone", "pretrained", "out_indices", "grad_checkpointing",
                "freeze_bn", "frozen_stages", "d_model", "nhead", "dim_feedforward", "dropout",
                "num_levels", "coarse_self_attn_layers", "decoder_layers", "cross_attn",
                "deformable_points", "num_instances", "p_max", "iterative_refine",
                "aux_heatmap", "heatmap_sigma", "denoising"}));
  // Compared as text so that 2.0 stays a float and 40 an integer; a comparison by number would
  // accept 2 for 2.0.
  EXPECT_EQ(text(model["denoising"]),
            R"({"enabled": false, "label_noise": 0.2, "point_noise": 0.03, "neg_scale": 2.0, )"
            R"("max_instances": 40, "max_groups": 1})");
  EXPECT_EQ(model["name"], "tavrin_detr");
  EXPECT_EQ(text(model["heatmap_sigma"]), "2.0");
  EXPECT_TRUE(model["p_max"].is_null());
  // Pieces of a model that must fit together to build at all.
  EXPECT_LE(model["num_levels"].get<int>(), static_cast<int>(model["out_indices"].size()));
  // Multi-head attention splits the model width evenly among its heads, so d_model has to be a
  // multiple of nhead.
  EXPECT_EQ(model["d_model"].get<int>() % model["nhead"].get<int>(), 0);
  EXPECT_EQ(model["out_indices"][0], 1) << "the heatmap head needs the stride-4 level";
  EXPECT_FALSE(model["pretrained"].get<bool>()) << "a pretrained backbone needs a weight file";

  const Json& loss = DEFAULTS["loss"];
  for (const char* key : {"cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice",
                          "focal_alpha", "focal_gamma", "aux_weight", "dn_weight"}) {
    SCOPED_TRACE(key);
    // The presence test comes first, so that a missing key fails the expectation instead of being
    // indexed.
    EXPECT_TRUE(loss.contains(key) && loss[key].is_number());
  }
  EXPECT_TRUE(loss["matcher"]["cls"].is_number());
  EXPECT_TRUE(loss["matcher"]["points"].is_number());
  // The baseline loss takes these weight keys from whatever section it is given; the DETR
  // section must leave it at its own defaults.
  for (const char* key : {"center", "offsets", "subpixel"}) EXPECT_FALSE(loss.contains(key)) << key;

  EXPECT_EQ(text(DEFAULTS["eval"]),
            R"({"score_thresh": 0.3, "max_det": 40, "nms_chamfer_px": 20.0, "straighten_2pt": true})");

  // Only the shape of this section is pinned, apart from the pad value: size must hold two entries
  // and chip must be an integer, but their amounts may be tuned freely.
  const Json& data = DEFAULTS["data"];
  EXPECT_TRUE(data["mode"].is_string());
  EXPECT_EQ(data["whole"]["size"].size(), 2u);
  EXPECT_EQ(text(data["whole"]["pad_value"]), "114");
  EXPECT_TRUE(data["tiled"]["chip"].is_number_integer());

  const Json& predict = DEFAULTS["predict"];
  EXPECT_EQ(text(predict["overlap"]), "128");
  EXPECT_TRUE(predict["batch_size"].is_null());  // chosen per device
  // Every stitching field is written out, at the record's own default.
  EXPECT_EQ(keys_of(predict["stitch"]),
            (std::vector<std::string>{"enabled", "edge_eps", "dedup_chamfer", "dedup_cover",
                                      "join_dist", "join_angle_deg", "dp_eps", "tangent_len"}));
  // The stitching defaults exist twice, in this JSON and in the record's own initial values.
  // Reading the JSON must give a record equal to a fresh one, so a change to one side has to be
  // made on the other.
  EXPECT_EQ(infer::StitchParams::from_cfg(predict["stitch"]), infer::StitchParams());
}

// One merge given as JSON text; want is the exact expected dump, key order and number kind
// included.
struct MergeCase {
  const char* name;
  const char* base;
  const char* overrides;
  const char* want;
  bool adds_keys;  ///< The overrides hold keys that the base lacks.
};

// Two mappings under the same key are merged; in any other pairing the override replaces the base
// value whole, be it a list, a scalar or null. A replaced key keeps its place and new ones are
// appended: b, a overridden by z, a, c gives b, a, z, c. An empty mapping is still a mapping, so
// it merges and removes nothing.
const MergeCase kMergeCases[] = {
    {"nested_mappings_merge_key_by_key", R"({"a": {"x": 1, "y": 2}, "b": 3})",
     R"({"a": {"y": 20, "z": 30}})", R"({"a": {"x": 1, "y": 20, "z": 30}, "b": 3})", true},
    {"deeper_levels_merge_too", R"({"m": {"dn": {"on": false, "k": 5}, "w": 1}})",
     R"({"m": {"dn": {"on": true}}})", R"({"m": {"dn": {"on": true, "k": 5}, "w": 1}})", false},
    {"new_keys_follow_in_override_order", R"({"b": 1, "a": 2})", R"({"z": 0, "a": 5, "c": 1})",
     R"({"b": 1, "a": 5, "z": 0, "c": 1})", true},
    {"list_replaces_whole", R"({"idx": [1, 2, 3, 4]})", R"({"idx": [3]})", R"({"idx": [3]})", false},
    {"null_replaces_mapping", R"({"dn": {"on": true}})", R"({"dn": null})", R"({"dn": null})", false},
    {"mapping_replaces_scalar", R"({"p": null})", R"({"p": {"q": 1}})", R"({"p": {"q": 1}})", false},
    {"scalar_replaces_mapping", R"({"s": {"q": 1}})", R"({"s": false})", R"({"s": false})", false},
    {"override_keeps_its_number_kind", R"({"t": 0.3, "n": 40})", R"({"t": 1, "n": 2.5})",
     R"({"t": 1, "n": 2.5})", false},
    {"empty_mapping_changes_nothing", R"({"d": {"k": 1}})", R"({"d": {}})", R"({"d": {"k": 1}})", false},
};

TEST(ConfigDeepMerge, OverridesWinAndNestedMappingsMerge) {
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    const Json base = core::parse_json(c.base);
    const Json overrides = core::parse_json(c.overrides);
    EXPECT_EQ(text(deep_merge(base, overrides)), c.want);
    // Refusing new keys changes nothing where there are none.
    if (!c.adds_keys) {
      // Run just for cases without new keys, since the others would throw here. It shows that the
      // strict mode differs in refusing keys and not in how it merges.
      EXPECT_EQ(text(deep_merge(base, overrides, {.allow_new_keys = false})), c.want);
    }
    // Both inputs are parsed afresh and compared, so a merge that wrote into either argument would
    // be caught.
    EXPECT_EQ(text(base), text(core::parse_json(c.base)));
    EXPECT_EQ(text(overrides), text(core::parse_json(c.overrides)));
  }
}

// Strict merging has to look for unknown keys at each depth and carry the path down, or a misspelt
// nested key would be reported without its section.
TEST(ConfigDeepMerge, RefusedNewKeyIsNamedByItsDottedPath) {
  const Json base = DEFAULTS;
  const Json nested = core::parse_json(R"({"model": {"denoising": {"enabled": true, "foo": 1}}})");
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { deep_merge(base, nested, {.allow_new_keys = false}); },
      "unknown config key: 'model.denoising.foo'"));
  // When a whole section is unknown, the path stops at that section: the message says 'notes' and
  // not 'notes.epochs'.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { deep_merge(base, Json{{"notes", {{"epochs", 3}}}}, {.allow_new_keys = false}); },
      "unknown config key: 'notes'"));
  EXPECT_EQ(text(base), text(DEFAULTS));

  const Json known = core::parse_json(R"({"model": {"denoising": {"enabled": true}}})");
  EXPECT_TRUE(
      deep_merge(base, known, {.allow_new_keys = false})["model"]["denoising"]["enabled"].get<bool>());
}

// Either argument can be at fault: the first call has null as overrides, the second a list as
// base. The message uses Python's type names, so null is reported as NoneType.
TEST(ConfigDeepMerge, RefusesArgumentsThatAreNotMappings) {
  EXPECT_TRUE(throws_with<core::TypeError>([] { deep_merge(Json::object(), nullptr); },
                                           "deep_merge needs two mappings, got NoneType"));
  EXPECT_TRUE(throws_with<core::TypeError>(
      [] { deep_merge(Json::array({1}), Json::object()); },
      "deep_merge needs two mappings, got list"));
}

TEST(ConfigFromDict, MergesTheStoredMappingOverTheDefaults) {
  // The snapshot is taken before any merge and compared again further down, to prove that building
  // a configuration does not alter the shared defaults.
  const std::string defaults_before = text(DEFAULTS);
  EXPECT_EQ(text(config_from_dict(Json::object()).to_dict()), defaults_before);

  // Covers three situations at once: a changed number, a null that switches off a mapping present
  // in the defaults, and a section the defaults do not have. Unlike the strict merge above,
  // loading accepts the unknown section.
  const Json stored = core::parse_json(
      R"({"model": {"d_model": 128, "denoising": null}, "notes": {"epochs": 3}, "eval": {"max_det": 100}})");
  const Config cfg = config_from_dict(stored);
  const Json d = cfg.to_dict();
  // Stored values replace the defaults in place; a new section is kept, after the defaults'.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"model", "loss", "eval", "data", "predict",
                                                  "train", "notes"}));
  EXPECT_EQ(keys_of(d["model"]), keys_of(DEFAULTS["model"]));
  EXPECT_EQ(text(d["model"]["d_model"]), "128");
  EXPECT_TRUE(d["model"]["denoising"].is_null());
  EXPECT_EQ(d["model"]["backbone"], DEFAULTS["model"]["backbone"]);
  // Only max_det moves, from 40 to 100; its neighbours keep their default values and their places.
  EXPECT_EQ(text(d["eval"]),
            R"({"score_thresh": 0.3, "max_det": 100, "nms_chamfer_px": 20.0, "straighten_2pt": true})");
  EXPECT_EQ(text(d["notes"]), R"({"epochs": 3})");
  EXPECT_EQ(text(d["loss"]), text(DEFAULTS["loss"]));

  // What a checkpoint stores reads back as the same configuration.
  EXPECT_EQ(text(config_from_dict(d).to_dict()), text(d));
  EXPECT_EQ(text(DEFAULTS), defaults_before);

  EXPECT_TRUE(throws_with<core::TypeError>([] { config_from_dict(Json::array()); },
                                           "config must be a mapping, not list"));
  EXPECT_TRUE(throws_with<core::TypeError>([] { config_from_dict(nullptr); },
                                           "config must be a mapping, not NoneType"));
}

// Indexing and get differ on a missing key: indexing throws a KeyError, get returns the fallback,
// or null when none is given. Both refuse to look inside an entry that is not a mapping.
TEST(Config, SectionsAnswerIndexingAndGet) {
  const Config cfg = config_from_dict(Json::object());
  EXPECT_EQ(cfg["data"]["whole"]["size"].json(), DEFAULTS["data"]["whole"]["size"]);
  // A view remembers the dotted path it was reached by, which is what lets the type errors below
  // name the entry.
  EXPECT_EQ(cfg["data"]["whole"].path(), "data.whole");
  EXPECT_EQ(cfg["data"]["whole"].get("pad_value", 0), 114);
  EXPECT_EQ(cfg["data"]["whole"].get("absent", 7), 7);
  EXPECT_TRUE(cfg["predict"].get("absent").is_null());
  EXPECT_EQ(text(cfg["predict"].get("stitch")), text(DEFAULTS["predict"]["stitch"]));
  EXPECT_EQ(text(cfg["eval"].to_dict()), text(DEFAULTS["eval"]));

  // A section's JSON outlives the temporary view it came from.
  const Json& eval = cfg["eval"];
  EXPECT_EQ(eval["max_det"], 40);
  EXPECT_EQ(infer::StitchParams::from_cfg(cfg["predict"]["stitch"]), infer::StitchParams());

  EXPECT_TRUE(throws_with<core::KeyError>([&] { cfg["nope"]; }, "'nope'"));
  EXPECT_TRUE(throws_with<core::KeyError>([&] { cfg["data"]["tiled"]["size"]; }, "'size'"));
  // The message names data.mode, the entry that cannot be indexed, and not the key x that was
  // asked for.
  EXPECT_TRUE(throws_with<core::TypeError>([&] { cfg["data"]["mode"]["x"]; },
                                           "config entry 'data.mode' is not a mapping"));
  // A fallback-style lookup does not hide this mistake: get on a string throws, although get on a
  // mapping tolerates an absent key.
  EXPECT_TRUE(throws_with<core::TypeError>([&] { cfg["data"]["mode"].get("x"); },
                                           "config entry 'data.mode' is not a mapping"));
}

TEST(Config, WrapUsesTheMappingAsGivenAndOverridesMergeOverAStoredConfig) {
  // The predictor's road: stored configuration, then overrides with keys it lacks.
  const Config stored = config_from_dict(Json::object());
  // Holds one override of a nested default, one new key in a known section and one new section;
  // the merge is called without options, and the new keys are accepted.
  const Json overrides = core::parse_json(
      R"({"predict": {"stitch": {"enabled": false}, "extra": 1}, "mine": {"k": true}})");
  const Config cfg = detail::wrap(deep_merge(stored.to_dict(), overrides));
  EXPECT_FALSE(cfg["predict"]["stitch"]["enabled"].json().get<bool>());
  // Comes from the defaults: overriding enabled alone must leave the other stitching fields in
  // place.
  EXPECT_EQ(cfg["predict"]["stitch"]["join_dist"].json(), 24.0);
  EXPECT_EQ(cfg["predict"]["extra"].json(), 1);
  EXPECT_TRUE(cfg["mine"]["k"].json().get<bool>());

  // No defaults are added by wrapping.
  const Config bare = detail::wrap(Json{{"eval", {{"max_det", 5}}}});
  EXPECT_EQ(keys_of(bare.to_dict()), std::vector<std::string>{"eval"});
  EXPECT_TRUE(throws_with<core::KeyError>([&] { bare["model"]; }, "'model'"));
  // A default-constructed Config is an empty mapping, not a copy of the defaults.
  EXPECT_EQ(text(Config().to_dict()), "{}");
  EXPECT_TRUE(throws_with<core::TypeError>([] { detail::wrap(Json(3)); },
                                           "config must be a mapping, not int"));
}

// Settings may arrive as JSON numbers or as text. Numeric text is accepted, with surrounding
// spaces in the number case, and 3.0 passes as an integer because it has no fraction. On/off
// settings get no such leeway.
TEST(ConfigSettings, ReadValuesOfTheirKindAndNameTheKeyOtherwise) {
  EXPECT_EQ(number_setting(2, "k"), 2.0);
  EXPECT_EQ(number_setting(" 2e-4 ", "k"), 2e-4);
  EXPECT_EQ(integer_setting(3, "k"), 3);
  EXPECT_EQ(integer_setting(3.0, "k"), 3);
  EXPECT_EQ(integer_setting("-7", "k"), -7);
  EXPECT_TRUE(bool_setting(true, "k"));
  EXPECT_FALSE(bool_setting(false, "k"));

  // One value that the reader named by kind has to refuse, with the whole message expected.
  struct Case {
    const char* name;
    Json value;
    std::string kind;  // "number", "integer" or "bool"
    std::string message;
  };
  // Values are echoed in Python notation, so text stands in quotes, null appears as None and true
  // as True. Booleans are refused as numbers instead of being read as 1 or 0. The value 1e300 is
  // whole but far beyond any 64-bit integer, so it is refused rather than converted.
  const Case cases[] = {
      {"number_list", Json::array({1}), "number", "train.lr must be a number, got [1]"},
      {"number_word", "abc", "number", "train.lr must be a number, got 'abc'"},
      {"number_null", nullptr, "number", "train.lr must be a number, got None"},
      {"number_bool", true, "number", "train.lr must be a number, got True"},
      {"integer_fraction", 2.7, "integer", "train.lr must be an integer, got 2.7"},
      {"integer_word", "ten", "integer", "train.lr must be an integer, got 'ten'"},
      {"integer_text_fraction", "2.5", "integer", "train.lr must be an integer, got '2.5'"},
      {"integer_bool", false, "integer", "train.lr must be an integer, got False"},
      {"integer_huge", 1e300, "integer", "train.lr must be an integer, got 1e+300"},
      // On/off settings: only JSON true and false; a text "false" is true by its truth value.
      {"bool_text_false", "false", "bool", "train.lr must be true or false, got 'false'"},
      {"bool_word_off", "off", "bool", "train.lr must be true or false, got 'off'"},
      {"bool_zero", 0, "bool", "train.lr must be true or false, got 0"},
      {"bool_one", 1, "bool", "train.lr must be true or false, got 1"},
      {"bool_null", nullptr, "bool", "train.lr must be true or false, got None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] {
          // Any kind other than number or integer falls through to bool_setting, so a misspelt
          // kind in the table would test the wrong reader.
          if (c.kind == "number") number_setting(c.value, "train.lr");
          else if (c.kind == "integer") integer_setting(c.value, "train.lr");
          else bool_setting(c.value, "train.lr");
        },
        c.message));
  }
}

// The section checks put the section name before the key, as in eval.score_thresh, and the loss
// check picks the keys to examine by model name.
TEST(ConfigSections, EvalAndLossSectionsAreCheckedKeyByKey) {
  EXPECT_NO_THROW(check_eval_section(DEFAULTS["eval"]));
  // A partial section passes, so absent keys are not an error. Null lifts the limit on detections,
  // and 0 is the lowest accepted NMS distance and turns NMS off.
  EXPECT_NO_THROW(check_eval_section({{"max_det", nullptr}, {"nms_chamfer_px", 0}}));
  EXPECT_NO_THROW(check_loss_section(DEFAULTS["loss"], "tavrin_detr"));
  // The baseline reads its own weight keys; the DETR ones beside them are not its business.
  const Json baseline = defaults_for("tavrin_centernet")["loss"];
  EXPECT_EQ(text(baseline), R"({"center": 1.0, "offsets": 1.0, "subpixel": 0.1})");
  // The merged section holds both models' weights side by side, as happens when baseline values
  // are laid over the defaults.
  EXPECT_NO_THROW(check_loss_section(deep_merge(DEFAULTS["loss"], baseline), "tavrin_centernet"));
  // For the DETR model the defaults are DEFAULTS itself; the baseline's differ at least in the
  // loss section.
  EXPECT_EQ(text(defaults_for("tavrin_detr")), text(DEFAULTS));

  // One section with a single bad entry; model also decides which of the two checks runs.
  struct Case {
    const char* name;
    Json section;
    std::string model;  // empty: an eval section
    std::string message;
  };
  // Covers wrong kinds as well as numbers outside their range: 1.5 is a number but not within
  // 0..1, and a max_det of 0 is refused because no limit is written as null. In detr_matcher_list
  // the braces around 1 build a one-item list, hence the echoed [1].
  const Case cases[] = {
      {"score_word", {{"score_thresh", "high"}}, "", "eval.score_thresh must be a number, got 'high'"},
      {"score_above_one", {{"score_thresh", 1.5}}, "", "eval.score_thresh must be in 0..1, got 1.5"},
      {"max_det_word", {{"max_det", "many"}}, "", "eval.max_det must be an integer, got 'many'"},
      {"max_det_zero", {{"max_det", 0}}, "", "eval.max_det must be at least 1 (null for no limit), got 0"},
      {"nms_none", {{"nms_chamfer_px", nullptr}}, "", "eval.nms_chamfer_px must be a number, got None"},
      {"nms_negative", {{"nms_chamfer_px", -1}}, "",
       "eval.nms_chamfer_px must be a finite number of at least 0 (0 turns NMS off), got -1"},
      {"straighten_number", {{"straighten_2pt", 0}}, "", "eval.straighten_2pt must be true or false, got 0"},
      {"baseline_weight", {{"subpixel", -1}}, "tavrin_centernet",
       "loss.subpixel must be a finite number of at least 0, got -1"},
      {"baseline_word", {{"center", "big"}}, "tavrin_centernet", "loss.center must be a number, got 'big'"},
      {"detr_weight", {{"points", "x"}}, "tavrin_detr", "loss.points must be a number, got 'x'"},
      {"detr_matcher", {{"matcher", {{"cls", nullptr}}}}, "tavrin_detr",
       "loss.matcher.cls must be a number, got None"},
      {"detr_matcher_list", {{"matcher", {1}}}, "tavrin_detr",
       "loss.matcher must be a mapping of cls and points, got [1]"},
      {"detr_k", {{"one_to_many_k", 1.5}}, "tavrin_detr", "loss.one_to_many_k must be an integer, got 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] {
          // An empty model name selects the eval check; otherwise the name is passed on, so that
          // the loss check knows which keys to read.
          if (c.model.empty()) check_eval_section(c.section);
          else check_loss_section(c.section, c.model);
        },
        c.message));
  }
  // A section that is not a mapping at all is a TypeError, whereas a bad value inside one, even a
  // list in place of the matcher mapping, is a ValueError. Callers that catch one type will not
  // see the other.
  EXPECT_TRUE(throws_with<core::TypeError>([] { check_eval_section(Json::array()); },
                                           "eval config must be a mapping, not list"));
}

}  // namespace
}  // namespace quoril_tavrin::config
