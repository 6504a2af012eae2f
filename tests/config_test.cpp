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

std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.items()) keys.push_back(key);
  return keys;
}

// Compared as text, so that key order and the integer / float kind must match too.
std::string text(const Json& v) { return core::dump_json(v); }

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
  EXPECT_EQ(text(model["denoising"]),
            R"({"enabled": false, "label_noise": 0.2, "point_noise": 0.03, "neg_scale": 2.0, )"
            R"("max_instances": 40, "max_groups": 1})");
  EXPECT_EQ(model["name"], "tavrin_detr");
  EXPECT_EQ(text(model["heatmap_sigma"]), "2.0");
  EXPECT_TRUE(model["p_max"].is_null());
  // Pieces of a model that must fit together to build at all.
  EXPECT_LE(model["num_levels"].get<int>(), static_cast<int>(model["out_indices"].size()));
  EXPECT_EQ(model["d_model"].get<int>() % model["nhead"].get<int>(), 0);
  EXPECT_EQ(model["out_indices"][0], 1) << "the heatmap head needs the stride-4 level";
  EXPECT_FALSE(model["pretrained"].get<bool>()) << "a pretrained backbone needs a weight file";

  const Json& loss = DEFAULTS["loss"];
  for (const char* key : {"cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice",
                          "focal_alpha", "focal_gamma", "aux_weight", "dn_weight"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(loss.contains(key) && loss[key].is_number());
  }
  EXPECT_TRUE(loss["matcher"]["cls"].is_number());
  EXPECT_TRUE(loss["matcher"]["points"].is_number());
  // The baseline loss takes these weight keys from whatever section it is given; the DETR
  // section must leave it at its own defaults.
  for (const char* key : {"center", "offsets", "subpixel"}) EXPECT_FALSE(loss.contains(key)) << key;

  EXPECT_EQ(text(DEFAULTS["eval"]),
            R"({"score_thresh": 0.3, "max_det": 40, "nms_chamfer_px": 20.0, "straighten_2pt": true})");

  const Json& data = DEFAULTS["data"];
  EXPECT_TRUE(data["mode"].is_string());
  EXPECT_EQ(data["whole"]["size"].size(), 2u);
  EXPECT_EQ(text(data["whole"]["pad_value"]), "114");
  EXPECT_TRUE(data["tiled"]["chip"].is_number_integer());

  const Json& predict = DEFAULTS["predict"];
  EXPECT_EQ(text(predict["overlap"]), "128");
  EXPECT_EQ(text(predict["batch_size"]), "8");
  // Every stitching field is written out, at the record's own default.
  EXPECT_EQ(keys_of(predict["stitch"]),
            (std::vector<std::string>{"enabled", "edge_eps", "dedup_chamfer", "dedup_cover",
                                      "join_dist", "join_angle_deg", "dp_eps", "tangent_len"}));
  EXPECT_EQ(infer::StitchParams::from_cfg(predict["stitch"]), infer::StitchParams());
}

struct MergeCase {
  const char* name;
  const char* base;
  const char* overrides;
  const char* want;
  bool adds_keys;  ///< The overrides hold keys that the base lacks.
};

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
      EXPECT_EQ(text(deep_merge(base, overrides, {.allow_new_keys = false})), c.want);
    }
    EXPECT_EQ(text(base), text(core::parse_json(c.base)));
    EXPECT_EQ(text(overrides), text(core::parse_json(c.overrides)));
  }
}

TEST(ConfigDeepMerge, RefusedNewKeyIsNamedByItsDottedPath) {
  const Json base = DEFAULTS;
  const Json nested = core::parse_json(R"({"model": {"denoising": {"enabled": true, "foo": 1}}})");
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { deep_merge(base, nested, {.allow_new_keys = false}); },
      "unknown config key: 'model.denoising.foo'"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { deep_merge(base, Json{{"notes", {{"epochs", 3}}}}, {.allow_new_keys = false}); },
      "unknown config key: 'notes'"));
  EXPECT_EQ(text(base), text(DEFAULTS));

  const Json known = core::parse_json(R"({"model": {"denoising": {"enabled": true}}})");
  EXPECT_TRUE(
      deep_merge(base, known, {.allow_new_keys = false})["model"]["denoising"]["enabled"].get<bool>());
}

TEST(ConfigDeepMerge, RefusesArgumentsThatAreNotMappings) {
  EXPECT_TRUE(throws_with<core::TypeError>([] { deep_merge(Json::object(), nullptr); },
                                           "deep_merge needs two mappings, got NoneType"));
  EXPECT_TRUE(throws_with<core::TypeError>(
      [] { deep_merge(Json::array({1}), Json::object()); },
      "deep_merge needs two mappings, got list"));
}

TEST(ConfigFromDict, MergesTheStoredMappingOverTheDefaults) {
  const std::string defaults_before = text(DEFAULTS);
  EXPECT_EQ(text(config_from_dict(Json::object()).to_dict()), defaults_before);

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

TEST(Config, SectionsAnswerIndexingAndGet) {
  const Config cfg = config_from_dict(Json::object());
  EXPECT_EQ(cfg["data"]["whole"]["size"].json(), DEFAULTS["data"]["whole"]["size"]);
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
  EXPECT_TRUE(throws_with<core::TypeError>([&] { cfg["data"]["mode"]["x"]; },
                                           "config entry 'data.mode' is not a mapping"));
  EXPECT_TRUE(throws_with<core::TypeError>([&] { cfg["data"]["mode"].get("x"); },
                                           "config entry 'data.mode' is not a mapping"));
}

TEST(Config, WrapUsesTheMappingAsGivenAndOverridesMergeOverAStoredConfig) {
  // The predictor's road: stored configuration, then overrides with keys it lacks.
  const Config stored = config_from_dict(Json::object());
  const Json overrides = core::parse_json(
      R"({"predict": {"stitch": {"enabled": false}, "extra": 1}, "mine": {"k": true}})");
  const Config cfg = detail::wrap(deep_merge(stored.to_dict(), overrides));
  EXPECT_FALSE(cfg["predict"]["stitch"]["enabled"].json().get<bool>());
  EXPECT_EQ(cfg["predict"]["stitch"]["join_dist"].json(), 24.0);
  EXPECT_EQ(cfg["predict"]["extra"].json(), 1);
  EXPECT_TRUE(cfg["mine"]["k"].json().get<bool>());

  // No defaults are added by wrapping.
  const Config bare = detail::wrap(Json{{"eval", {{"max_det", 5}}}});
  EXPECT_EQ(keys_of(bare.to_dict()), std::vector<std::string>{"eval"});
  EXPECT_TRUE(throws_with<core::KeyError>([&] { bare["model"]; }, "'model'"));
  EXPECT_EQ(text(Config().to_dict()), "{}");
  EXPECT_TRUE(throws_with<core::TypeError>([] { detail::wrap(Json(3)); },
                                           "config must be a mapping, not int"));
}

}  // namespace
}  // namespace quoril_tavrin::config
