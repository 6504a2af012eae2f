/*
 * Checks the set-prediction criterion: its configuration and weight table, layer shape checks,
 * matched and denoising losses, and finally a short training run. Most tests pair random
 * predictions from make_layer with targets from make_targets, whose first slots per image are real
 * and whose remainder is padding. Where the matching itself must be known, a ScriptedMatcher
 * replaces the criterion's matcher, hands back prepared pairs and records the targets it was
 * given, which reveals how often they were tiled. The learning test builds its own images and
 * targets through draw and collate, then runs model, criterion and optimiser together.
 */
#include "quoril_tavrin/losses/criterion.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ATen/Parallel.h>
#include <torch/optim/adamw.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/targets.hpp"
#include "quoril_tavrin/losses/focal.hpp"
#include "quoril_tavrin/models/tavrin_detr.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::losses {
namespace {

using core::Json;
using models::DenoisingOutputs;
using models::LayerOutputs;
using models::ModelOutputs;
using models::TargetBatch;
using quoril_tavrin::testing::throws_with;
using Keys = std::vector<std::string>;

// Class ids run from 1 to k without gaps. Class 1 alone gets p_max points and the others 2, so
// with p_max of at least 2 the slot count of the label space is decided by class 1.
LabelSpace make_labelspace(int k, int p_max) {
  std::vector<ClassSpec> classes;
  for (int i = 1; i <= k; ++i) {
    std::string name = "c";
    name += std::to_string(i);
    classes.push_back({.id = i, .name = std::move(name), .n_points = i == 1 ? p_max : 2});
  }
  return LabelSpace(classes);
}

// The matcher of a test: returns the matches it is given and keeps what it saw.
class ScriptedMatcher : public PolylineHungarianMatcher {
 public:
  // Must be set before the criterion runs and hold one entry per image. It is returned unchanged
  // on every call, without comparing it to predictions or targets.
  std::vector<ImageMatch> script;
  // Grows by one entry per call, in layer order, and is never cleared, so tests read back() or
  // check the size.
  std::vector<MatchTargets> seen;
  std::vector<ImageMatch> forward(const at::Tensor&, const at::Tensor&,
                                  const MatchTargets& targets) override {
    seen.push_back(targets);
    return script;
  }
};

// Builds the pairs of one image: query q[i] goes with target slot g[i], read backwards where
// rev[i] is non-zero. The three lists must be equally long. The explicit integer dtype keeps empty
// lists usable as indices.
ImageMatch match(std::vector<std::int64_t> q, std::vector<std::int64_t> g, std::vector<int> rev) {
  auto rev_t = torch::zeros({static_cast<std::int64_t>(rev.size())}, torch::kBool);
  for (std::size_t i = 0; i < rev.size(); ++i) rev_t[static_cast<std::int64_t>(i)] = rev[i] != 0;
  return {torch::tensor(q, torch::kLong), torch::tensor(g, torch::kLong), rev_t};
}

// Targets of B images, G slots, P vertex slots, with the first n_real[b] slots
// real: random lines of class 1 + (slot % K), vertices as a valid prefix of
// 2..P slots and pad slots repeating the last one.
TargetBatch make_targets(std::vector<std::int64_t> n_real, std::int64_t g, std::int64_t p,
                         std::int64_t k) {
  const std::int64_t b = static_cast<std::int64_t>(n_real.size());
  TargetBatch t;
  t.labels = torch::zeros({b, g}, torch::kLong);
  t.points = torch::rand({b, g, p, 2});
  t.valid = torch::zeros({b, g, p}, torch::kBool);
  t.n_points = torch::zeros({b, g}, torch::kLong);
  t.lengths = torch::zeros({b, g});
  t.cut_ends = torch::zeros({b, g, 2}, torch::kBool);
  t.inst_mask = torch::zeros({b, g}, torch::kBool);
  for (std::int64_t i = 0; i < b; ++i) {
    for (std::int64_t j = 0; j < n_real[static_cast<std::size_t>(i)]; ++j) {
      // Vertex counts cycle through 2 to p: with p = 3, image 0 gives slot 0 two vertices and slot
      // 1 three. p must be at least 2, since p = 1 would take a remainder by zero.
      const std::int64_t n = 2 + (i + j) % (p - 1);
      t.labels[i][j] = 1 + j % k;
      t.inst_mask[i][j] = true;
      t.n_points[i][j] = n;
      t.valid[i][j].narrow(0, 0, n).fill_(true);
      // Copies the last valid vertex into the remaining slots. When n equals p the range is empty
      // and nothing is written.
      t.points[i][j].narrow(0, n, p - n).copy_(t.points[i][j][n - 1].expand({p - n, 2}));
    }
  }
  return t;
}

// Both tensors are created as leaves that require gradients, so a test can read their grad
// directly after a backward pass.
LayerOutputs make_layer(std::int64_t b, std::int64_t n, std::int64_t k, std::int64_t p) {
  return {torch::randn({b, n, k}, torch::requires_grad()),
          torch::rand({b, n, p, 2}).requires_grad_(true)};
}

// ---------------------------------------------------------------------------
// Configuration

TEST(ResolveLossCfg, NoOverridesGiveAFreshCopyOfTheDefaults) {
  const Json& defaults = config::DEFAULTS.at("loss");
  // Null and an empty object must behave alike.
  for (const Json& none : {Json(nullptr), Json::object()}) {
    Json cfg = resolve_loss_cfg(none);
    EXPECT_EQ(cfg, defaults);
    // Writes to a nested and a top-level entry of the result. Were the nested matcher section
    // shared with the defaults, the next resolve would show 99.
    cfg["matcher"]["cls"] = 99.0;
    cfg["cls"] = 99.0;
    EXPECT_EQ(resolve_loss_cfg(none), defaults);
  }
  EXPECT_NE(config::DEFAULTS.at("loss").at("matcher").at("cls"), Json(99.0));
}

TEST(ResolveLossCfg, OverridesReplaceKeysAndMergeTheMatcher) {
  const Json& defaults = config::DEFAULTS.at("loss");
  struct Case {
    const char* name;
    const char* overrides;
    Json want_matcher;
  };
  // The expected sections start from the defaults, because an override of one matcher entry must
  // keep its siblings.
  Json only_cls = defaults.at("matcher");
  only_cls["cls"] = 5.0;
  Json extra = defaults.at("matcher");
  extra["extra"] = 1;
  // A null or empty matcher section changes nothing, and an entry the defaults do not know is
  // added.
  const Case cases[] = {
      {"one_entry", R"({"matcher": {"cls": 5.0}})", only_cls},
      {"null", R"({"matcher": null})", defaults.at("matcher")},
      {"empty", R"({"matcher": {}})", defaults.at("matcher")},
      {"extra_entry", R"({"matcher": {"extra": 1}})", extra},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_loss_cfg(core::parse_json(c.overrides)).at("matcher"), c.want_matcher);
  }
  const Json cfg =
      resolve_loss_cfg(core::parse_json(R"({"unused": [1, 2], "points": "7.5", "pad": {"a": 1}})"));
  // Unknown keys are kept, and numeric text such as "7.5" stays text at this stage; conversion
  // belongs to the construction of the criterion.
  EXPECT_EQ(cfg.at("unused"), core::parse_json("[1, 2]"));
  EXPECT_EQ(cfg.at("points"), Json("7.5"));
  EXPECT_EQ(cfg.at("pad"), core::parse_json(R"({"a": 1})"));  // replaced whole, unchecked
  EXPECT_EQ(cfg.at("cls"), defaults.at("cls"));
  // The matcher section is merged entry by entry, so a plain number there cannot be accepted.
  EXPECT_THROW(resolve_loss_cfg(core::parse_json(R"({"matcher": 3})")), core::TypeError);
}

TEST(TavrinCriterion, WeightTableBlocks) {
  const auto ls = make_labelspace(2, 3);
  // The weights are chosen so that their products with aux_weight 0.5 and dn_weight 2 are exact in
  // binary and can be compared with equality.
  const Json cfg = core::parse_json(
      R"({"cls": 2, "points": 5, "direction": 0.5, "pad": 0.25, "heatmap_bce": 3,
          "heatmap_dice": 4, "aux_weight": 0.5, "dn_weight": 2})");
  // The table without auxiliary layers: four base terms, two heatmap terms, four denoising terms.
  const Keys ten = {"loss_cls",     "loss_points",  "loss_dir",    "loss_pad",
                    "loss_hm_bce",  "loss_hm_dice", "loss_dn_cls", "loss_dn_points",
                    "loss_dn_dir",  "loss_dn_pad"};
  // The auxiliary count is the layer count less one, but not below zero.
  for (const std::int64_t layers : {1, 0, -4}) {
    SCOPED_TRACE(layers);
    TavrinCriterion crit(ls, cfg, layers);
    EXPECT_EQ(crit->num_aux, 0);
    EXPECT_EQ(crit->weights.keys(), ten);
  }
  TavrinCriterion crit(ls, cfg, 6);
  const Keys keys = crit->weights.keys();
  // Six layers mean five auxiliary ones with four terms each: 20 + 10 = 30 entries.
  ASSERT_EQ(keys.size(), 30u);
  // The auxiliary block sits between the heatmap and the denoising entries: l0 takes 6 to 9, l1
  // starts at 10, l4 ends at 25 and denoising begins at 26.
  EXPECT_EQ(keys[6], "loss_cls_l0");
  EXPECT_EQ(keys[9], "loss_pad_l0");
  EXPECT_EQ(keys[10], "loss_cls_l1");
  EXPECT_EQ(keys[25], "loss_pad_l4");
  EXPECT_EQ(keys[26], "loss_dn_cls");
  EXPECT_EQ(crit->base_weights.keys(), Keys(ten.begin(), ten.begin() + 4));
  // Auxiliary weights are base times aux_weight, so points gives 5 * 0.5 = 2.5 and pad 0.25 * 0.5
  // = 0.125. Denoising weights are base times dn_weight, so cls gives 2 * 2 = 4. The heatmap
  // weights are taken as given.
  const std::pair<const char*, double> values[] = {
      {"loss_cls", 2.0},       {"loss_dir", 0.5},        {"loss_hm_bce", 3.0},
      {"loss_hm_dice", 4.0},   {"loss_points_l3", 2.5},  {"loss_pad_l4", 0.125},
      {"loss_dn_cls", 4.0},    {"loss_dn_pad", 0.5}};
  for (const auto& [key, want] : values) EXPECT_EQ(crit->weights.at(key), want) << key;
  EXPECT_EQ(crit->num_classes, 2);
  EXPECT_EQ(crit->p_max, 3);
  // The section above names no matcher, so its costs must come from the defaults.
  EXPECT_EQ(crit->matcher->cost_class, config::DEFAULTS.at("loss").at("matcher").at("cls"));
}

TEST(TavrinCriterion, OneToManyKConversion) {
  const auto ls = make_labelspace(2, 3);
  // Absent means 0, negative values are raised to 0, fractions are cut off and numeric text is
  // converted.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({})", 0}, {R"({"one_to_many_k": -2})", 0}, {R"({"one_to_many_k": 2.9})", 2},
      {R"({"one_to_many_k": "3"})", 3}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(TavrinCriterion(ls, core::parse_json(text), 2)->one_to_many_k, want) << text;
  }
}

TEST(TavrinCriterion, ConstructionFailsOnAMissingKeyOrBadValue) {
  const auto ls = make_labelspace(2, 3);
  // Text that is no number is refused while the criterion is being built, before it sees any
  // predictions.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { TavrinCriterion(ls, core::parse_json(R"({"dn_weight": "heavy"})"), 2); },
      "could not convert string to float: 'heavy'"));
}

TEST(TavrinCriterion, WeightForDerivesAuxiliaryKeysOnly) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 6);
  // Layer 7 lies beyond the five auxiliary layers planned for, so its weight is not in the table
  // yet and must be derived as base times aux_weight.
  const double base = crit->base_weights.at("loss_cls") * crit->aux_weight;
  const std::size_t before = crit->weights.size();
  // The first request also stores the key at the end of the table; the repeated one finds it there
  // and adds nothing.
  EXPECT_EQ(crit->weight_for("loss_cls_l7"), base);
  EXPECT_EQ(crit->weights.keys().back(), "loss_cls_l7");
  EXPECT_EQ(crit->weight_for("loss_cls_l7"), base);
  EXPECT_EQ(crit->weight_for("loss_cls_lx"), base);  // the suffix is not read
  // Two additions in total, for the suffixes l7 and lx.
  EXPECT_EQ(crit->weights.size(), before + 2);
  // A suffix only helps if the part before it is one of the four base terms. The heatmap and
  // denoising terms have no per-layer variants, and a refused key must not be stored.
  for (const char* key : {"loss_total", "loss_hm_bce_l0", "loss_dn_cls_l1"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(throws_with<core::KeyError>([&] { crit->weight_for(key); },
                                            std::string("no weight for loss key '") + key + "'"));
  }
  EXPECT_EQ(crit->weights.size(), before + 2);
}

// ---------------------------------------------------------------------------
// Layer checks and the forward pass

TEST(TavrinCriterion, CheckLayerMessages) {
  TavrinCriterion crit(make_labelspace(4, 16), Json(nullptr), 1);
  struct Case {
    const char* name;
    std::vector<std::int64_t> logits, points;
    const char* message;
  };
  // The label space has 4 classes and 16 slots, and each case breaks one expectation. In the last
  // one both shapes are valid by themselves and differ just in the number of queries, 300 against
  // 200.
  const Case cases[] = {
      {"classes", {2, 300, 5}, {2, 300, 16, 2}, "pred: pred_logits must be (B, N, 4), got (2, 300, 5)"},
      {"logits_rank", {2, 300}, {2, 300, 16, 2}, "pred: pred_logits must be (B, N, 4), got (2, 300)"},
      {"slots", {2, 300, 4}, {2, 300, 20, 2}, "pred: pred_points must be (B, N, 16, 2), got (2, 300, 20, 2)"},
      {"coords", {2, 300, 4}, {2, 300, 16, 3}, "pred: pred_points must be (B, N, 16, 2), got (2, 300, 16, 3)"},
      {"points_rank", {2, 300, 4}, {600, 16, 2}, "pred: pred_points must be (B, N, 16, 2), got (600, 16, 2)"},
      {"disagree", {2, 300, 4}, {2, 200, 16, 2},
       "pred: pred_logits (2, 300, 4) and pred_points (2, 200, 16, 2) disagree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { crit->check_layer(torch::zeros(c.logits), torch::zeros(c.points), "pred"); },
        c.message));
  }
}

TEST(TavrinCriterion, ForwardNamesTheFailingLayer) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 6);
  const auto targets = make_targets({2}, 3, 3, 2);
  ModelOutputs out;
  const auto final_layer = make_layer(1, 6, 2, 3);
  out.pred_logits = final_layer.pred_logits;
  out.pred_points = final_layer.pred_points;
  for (int i = 0; i < 5; ++i) out.aux_outputs.push_back(make_layer(1, 6, 2, 3));
  // One class too many in the fourth auxiliary layer; the index in the message counts from zero.
  out.aux_outputs[3].pred_logits = torch::zeros({1, 6, 3});
  EXPECT_TRUE(throws_with<core::ValueError>([&] { crit(out, targets); },
                                            "aux_outputs[3]: pred_logits must be (B, N, 2), got (1, 6, 3)"));
  // Repaired first, because otherwise this layer would still be reported and the denoising outputs
  // would not be reached.
  out.aux_outputs[3] = make_layer(1, 6, 2, 3);
  DenoisingOutputs dn;
  dn.pred_logits = torch::zeros({1, 4, 2});
  dn.pred_points = torch::zeros({1, 4, 3, 2});
  dn.aux_outputs = {make_layer(1, 4, 2, 3), make_layer(1, 5, 2, 3)};
  // Denoising layers are numbered with the main denoising output as 0, so its first auxiliary
  // layer is reported as dn_outputs[1]. The next layer is malformed too, in that its query count
  // differs, but the earlier one is named.
  dn.aux_outputs[0].pred_points = torch::zeros({1, 4, 2, 2});
  dn.dn_meta.gt_index = torch::full({1, 4}, -1, torch::kLong);
  dn.dn_meta.is_negative = torch::zeros({1, 4}, torch::kBool);
  out.dn_outputs = dn;
  EXPECT_TRUE(throws_with<core::ValueError>([&] { crit(out, targets); },
                                            "dn_outputs[1]: pred_points must be (B, N, 3, 2), got (1, 4, 2, 2)"));
}

TEST(TavrinCriterion, KeysFollowWhatTheOutputsHold) {
  torch::manual_seed(5);
  // The same targets with and without a heatmap: assigning the member in the copy leaves the
  // original without one.
  const auto targets_no_hm = make_targets({2, 1}, 3, 3, 2);
  auto targets = targets_no_hm;
  targets.heatmap = torch::rand({2, 2, 4, 4});
  const auto final_layer = make_layer(2, 6, 2, 3);
  // Just the final layer, with no auxiliary, heatmap or denoising outputs.
  ModelOutputs exported;
  exported.pred_logits = final_layer.pred_logits;
  exported.pred_points = final_layer.pred_points;
  const Keys base = {"loss_cls", "loss_points", "loss_dir", "loss_pad"};

  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 3);
  Keys want = base;
  want.push_back("loss_total");
  EXPECT_EQ(crit(exported, targets).keys(), want);

  // The heatmap terms need both the predicted logits and a target map; the two checks below each
  // leave one of them out.
  ModelOutputs hm_only_out = exported;
  hm_only_out.heatmap_logits = torch::randn({2, 2, 4, 4});
  EXPECT_EQ(crit(hm_only_out, targets_no_hm).keys(), want);  // no target heatmap
  EXPECT_EQ(crit(exported, targets).keys(), want);          // no heatmap logits

  ModelOutputs full = hm_only_out;
  full.aux_outputs = {make_layer(2, 6, 2, 3), make_layer(2, 6, 2, 3)};
  DenoisingOutputs dn;
  dn.pred_logits = torch::randn({2, 4, 2});
  dn.pred_points = torch::rand({2, 4, 3, 2});
  // The second image has one real instance, so its copies of the absent second one are marked -1,
  // meaning that the query belongs to no instance.
  dn.dn_meta.gt_index = torch::tensor({{0, 1, 0, 1}, {0, -1, 0, -1}}, torch::kLong);
  dn.dn_meta.is_negative = torch::tensor({{false, false, true, true}, {false, false, true, true}});
  full.dn_outputs = dn;
  const LossDict losses = crit(full, targets);
  // The order is base, auxiliary layers, heatmap, denoising, total. It differs from the weight
  // table, where the heatmap entries come before the auxiliary ones, so weights have to be looked
  // up by key and not by position.
  EXPECT_EQ(losses.keys(),
            (Keys{"loss_cls", "loss_points", "loss_dir", "loss_pad", "loss_cls_l0",
                  "loss_points_l0", "loss_dir_l0", "loss_pad_l0", "loss_cls_l1", "loss_points_l1",
                  "loss_dir_l1", "loss_pad_l1", "loss_hm_bce", "loss_hm_dice", "loss_dn_cls",
                  "loss_dn_points", "loss_dn_dir", "loss_dn_pad", "loss_total"}));
  for (const auto& item : losses) {
    EXPECT_EQ(item.value().dim(), 0) << item.key();
    EXPECT_EQ(item.value().scalar_type(), torch::kFloat) << item.key();
  }
  // The total is the weighted sum in insertion order and reaches every layer.
  double want_total = 0.0;
  for (const auto& item : losses) {
    if (item.key() != "loss_total") want_total += crit->weights.at(item.key()) * item.value().item<double>();
  }
  // The tolerance is relative, because the total is summed in single precision and the reference
  // in double.
  EXPECT_NEAR(losses["loss_total"].item<double>(), want_total, 1e-5 * std::abs(want_total));
  losses["loss_total"].backward();
  // A defined gradient on the last auxiliary layer shows that the total covers more than the final
  // layer.
  EXPECT_TRUE(full.aux_outputs[1].pred_points.grad().defined());
  EXPECT_GT(full.pred_logits.grad().abs().sum().item<double>(), 0.0);
}

TEST(TavrinCriterion, DenoisingKeysSumOverLayers) {
  torch::manual_seed(6);
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 1);
  const auto targets = make_targets({2}, 2, 3, 2);
  const auto final_layer = make_layer(1, 4, 2, 3);
  ModelOutputs out;
  out.pred_logits = final_layer.pred_logits;
  out.pred_points = final_layer.pred_points;
  DenoisingOutputs dn;
  const auto l0 = make_layer(1, 4, 2, 3);
  dn.pred_logits = l0.pred_logits;
  dn.pred_points = l0.pred_points;
  dn.dn_meta.gt_index = torch::tensor({{0, 1, 0, 1}}, torch::kLong);
  dn.dn_meta.is_negative = torch::tensor({{false, false, true, true}});
  out.dn_outputs = dn;
  const auto one = crit(out, targets);
  // With one denoising layer the forward pass must hand on the result of dn_losses unchanged,
  // hence the exact comparison.
  const auto alone = crit->dn_losses(l0.pred_logits, l0.pred_points, targets,
                                     dn.dn_meta.gt_index, dn.dn_meta.is_negative);
  for (const auto& item : alone) EXPECT_EQ(one[item.key()].item<float>(), item.value().item<float>());

  out.dn_outputs->aux_outputs = {make_layer(1, 4, 2, 3), make_layer(1, 4, 2, 3)};
  const auto three = crit(out, targets);
  std::vector<LayerOutputs> layers = {l0, out.dn_outputs->aux_outputs[0], out.dn_outputs->aux_outputs[1]};
  // Denoising layers do not get keys of their own: the three results are added up under the same
  // four names, unlike the suffixed keys of the auxiliary layers.
  for (const auto& item : alone) {
    double sum = 0.0;
    for (const auto& layer : layers) {
      sum += crit->dn_losses(layer.pred_logits, layer.pred_points, targets, dn.dn_meta.gt_index,
                             dn.dn_meta.is_negative)[item.key()].item<double>();
    }
    EXPECT_NEAR(three[item.key()].item<double>(), sum, 1e-6) << item.key();
  }
}

TEST(TavrinCriterion, OneToManyReachesAuxiliaryLayersOnly) {
  const auto targets = make_targets({2}, 3, 3, 2);
  // k of 0 or 1 leaves the 3 slots alone. For k = 3, the 12 queries allow 12 // (2 + 1) = 4
  // copies, so the cap does not bite and 3 * 3 = 9 slots reach the matcher.
  for (const auto& [k, want_aux] : {std::pair{0, 3}, std::pair{1, 3}, std::pair{3, 9}}) {
    SCOPED_TRACE(k);
    TavrinCriterion crit(make_labelspace(2, 3), Json{{"one_to_many_k", k}}, 3);
    auto scripted = std::make_shared<ScriptedMatcher>();
    // An empty match for the single image is enough, since this test looks just at the targets the
    // matcher receives.
    scripted->script = {match({}, {}, {})};
    crit->matcher = scripted;
    ModelOutputs out;
    const auto layer = make_layer(1, 12, 2, 3);
    out.pred_logits = layer.pred_logits;
    out.pred_points = layer.pred_points;
    out.aux_outputs = {make_layer(1, 12, 2, 3), make_layer(1, 12, 2, 3)};
    crit(out, targets);
    // One matcher call per layer, the final layer first. Its targets keep 3 slots whatever k is,
    // so the final layer stays one-to-one.
    ASSERT_EQ(scripted->seen.size(), 3u);
    EXPECT_EQ(scripted->seen[0].labels.size(1), 3);
    EXPECT_EQ(scripted->seen[1].labels.size(1), want_aux);
    EXPECT_EQ(scripted->seen[2].labels.size(1), want_aux);
  }
}

TEST(TavrinCriterion, MoreAuxiliaryLayersThanForeseenDeriveTheirWeights) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 4);
  // 10 entries plus 3 auxiliary layers of 4.
  ASSERT_EQ(crit->weights.size(), 22u);
  ModelOutputs out;
  const auto layer = make_layer(1, 6, 2, 3);
  out.pred_logits = layer.pred_logits;
  out.pred_points = layer.pred_points;
  for (int i = 0; i < 5; ++i) out.aux_outputs.push_back(make_layer(1, 6, 2, 3));
  const auto losses = crit(out, make_targets({2}, 3, 3, 2));
  // The outputs bring five auxiliary layers, two more than planned, so the forward pass itself
  // adds 2 * 4 weights. They land behind the denoising entries, from index 22 on.
  EXPECT_EQ(crit->weights.size(), 30u);
  EXPECT_EQ(crit->weights.keys()[22], "loss_cls_l3");
  EXPECT_EQ(crit->weights.keys()[29], "loss_pad_l4");
  EXPECT_EQ(crit->weights.at("loss_dir_l4"), crit->base_weights.at("loss_dir") * crit->aux_weight);
  EXPECT_TRUE(losses.contains("loss_pad_l4"));
}

TEST(TavrinCriterion, NonFiniteComponentsAreNamedInOrder) {
  torch::manual_seed(7);
  // A zero weight does not exempt a component from the test.
  TavrinCriterion crit(make_labelspace(2, 3), Json{{"aux_weight", 0.0}}, 3);
  const auto targets = make_targets({2}, 2, 3, 2);
  ModelOutputs out;
  const auto layer = make_layer(1, 4, 2, 3);
  out.pred_logits = layer.pred_logits;
  out.pred_points = layer.pred_points;
  out.aux_outputs = {make_layer(1, 4, 2, 3), make_layer(1, 4, 2, 3)};
  // A detached copy is needed because autograd refuses an in-place write to a leaf that requires
  // gradients.
  out.aux_outputs[1].pred_logits = out.aux_outputs[1].pred_logits.detach().clone();
  out.aux_outputs[1].pred_logits.index_put_({0, 2, 1}, std::numeric_limits<float>::quiet_NaN());
  DenoisingOutputs dn;
  dn.pred_logits = torch::randn({1, 2, 2});
  // Instance 0 of make_targets has 2 valid slots of 3: slot 2 is a pad slot.
  dn.pred_points = torch::rand({1, 2, 3, 2});
  // The infinity sits in a pad slot, so the denoising pad term is hit while the point and
  // direction terms, which cover valid slots, stay finite.
  dn.pred_points.index_put_({0, 0, 2, 0}, std::numeric_limits<float>::infinity());
  dn.dn_meta.gt_index = torch::tensor({{0, 1}}, torch::kLong);
  dn.dn_meta.is_negative = torch::tensor({{false, false}});
  out.dn_outputs = dn;
  EXPECT_TRUE(throws_with<core::ValueError>([&] { crit(out, targets); },
                                            "non-finite loss component(s): loss_cls_l1, loss_dn_pad"));
}

// ---------------------------------------------------------------------------
// Matched per-layer losses

TEST(TavrinCriterion, TileTargetsLaysCopiesOutWholeAxisFirst) {
  const auto t = make_targets({2, 1}, 3, 3, 2);
  const auto tiled = TavrinCriterionImpl::tile_targets(MatchTargets::of(t), 2);
  // Tiling lengthens the instance axis from 3 to 6 and leaves the batch and vertex axes alone.
  EXPECT_EQ(tiled.labels.sizes(), (std::vector<std::int64_t>{2, 6}));
  EXPECT_EQ(tiled.points.sizes(), (std::vector<std::int64_t>{2, 6, 3, 2}));
  // The order is s0, s1, s2, s0, s1, s2, so a tiled index is mapped back by its remainder modulo
  // 3. Repeating each slot in place would break that rule.
  for (std::int64_t c = 0; c < 2; ++c) {
    EXPECT_TRUE(torch::equal(tiled.labels.narrow(1, 3 * c, 3), t.labels));
    EXPECT_TRUE(torch::equal(tiled.points.narrow(1, 3 * c, 3), t.points));
    EXPECT_TRUE(torch::equal(tiled.valid.narrow(1, 3 * c, 3), t.valid));
    EXPECT_TRUE(torch::equal(tiled.inst_mask.narrow(1, 3 * c, 3), t.inst_mask));
  }
}

TEST(TavrinCriterion, OneToManyCapAndRemapping) {
  torch::manual_seed(8);
  TavrinCriterion crit(make_labelspace(3, 3), Json(nullptr), 2);
  auto scripted = std::make_shared<ScriptedMatcher>();
  crit->matcher = scripted;
  // 300 queries, 49 real instances of 60 slots, k = 8: 300 // 50 = 6 copies;
  // tiled index 130 names instance 130 mod 60 = 10.
  const auto targets = make_targets({49}, 60, 3, 3);
  const auto layer = make_layer(1, 300, 3, 3);
  auto points = layer.pred_points.detach().clone();
  // Query 5 predicts instance 10 exactly, pad slots included, so the point loss is zero only if
  // index 130 is mapped back to 10.
  points[0][5] = targets.points[0][10];
  scripted->script = {match({5}, {130}, {0})};
  const auto losses = crit->matched_losses(layer.pred_logits, points, targets, 8);
  ASSERT_EQ(scripted->seen.size(), 1u);
  // Six copies of the whole 60-slot axis: padding slots are tiled along with the real ones,
  // although the cap counts real instances.
  EXPECT_EQ(scripted->seen[0].labels.size(1), 360);
  EXPECT_EQ(losses["loss_points"].item<double>(), 0.0);
  auto want_target = torch::zeros({1, 300, 3});
  // Instance 10 has label 1 + 10 % 3 = 2 and class columns start at 0, so the positive is column
  // 1. There is a single positive, so the focal sum needs no division.
  want_target[0][5][targets.labels[0][10].item<std::int64_t>() - 1] = 1.0;
  EXPECT_NEAR(losses["loss_cls"].item<double>(),
              sigmoid_focal_loss(layer.pred_logits, want_target).item<double>(), 1e-5);

  // 100 queries and 60 instances: 100 // 61 = 1, no tiling.
  const auto crowded = make_targets({60}, 60, 3, 3);
  scripted->script = {match({}, {}, {})};
  crit->matched_losses(torch::zeros({1, 100, 3}), torch::zeros({1, 100, 3, 2}), crowded, 5);
  EXPECT_EQ(scripted->seen.back().labels.size(1), 60);

  // No instance axis at all: the cap gives min(k, N) and nothing breaks.
  const auto none = make_targets({0}, 0, 3, 3);
  crit->matched_losses(torch::zeros({1, 4, 3}), torch::zeros({1, 4, 3, 2}), none, 3);
  // Any number of copies of an empty axis is still empty, and the matcher is called all the same.
  EXPECT_EQ(scripted->seen.back().labels.size(1), 0);
}

TEST(TavrinCriterion, OneToManyCopiesAllCountAsPositives) {
  torch::manual_seed(9);
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 2);
  auto scripted = std::make_shared<ScriptedMatcher>();
  crit->matcher = scripted;
  const auto targets = make_targets({2}, 2, 3, 2);  // labels 1 and 2
  const auto layer = make_layer(1, 10, 2, 3);
  // Ten queries and two instances allow 10 // 3 = 3 copies, that is 6 tiled slots, and each of
  // them is matched to the query of the same number.
  scripted->script = {match({0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0})};
  const auto losses = crit->matched_losses(layer.pred_logits, layer.pred_points, targets, 3);
  EXPECT_EQ(scripted->seen[0].labels.size(1), 6);
  auto want_target = torch::zeros({1, 10, 2});
  // The tiled labels alternate 1, 2, 1, 2, so query q is positive in column q % 2.
  for (int q = 0; q < 6; ++q) want_target[0][q][q % 2] = 1.0;
  // The divisor is the 6 matched copies, not the 2 distinct instances; otherwise tiling would make
  // the classification term three times as large.
  EXPECT_NEAR(losses["loss_cls"].item<double>(),
              sigmoid_focal_loss(layer.pred_logits, want_target).item<double>() / 6.0, 1e-6);
}

TEST(TavrinCriterion, ReversedPairIsSupervisedAgainstTheReversedLine) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 1);
  auto scripted = std::make_shared<ScriptedMatcher>();
  crit->matcher = scripted;
  TargetBatch t = make_targets({1}, 1, 3, 2);
  t.points[0][0] = torch::tensor({{0.1f, 0.1f}, {0.5f, 0.1f}, {0.5f, 0.6f}});
  // make_targets gives this slot two valid vertices; all three are needed here so that the
  // reversal covers the whole line.
  t.valid[0][0].fill_(true);
  auto points = torch::zeros({1, 2, 3, 2});
  // Query 1 holds the target's vertices in opposite order; query 0 stays unmatched.
  points[0][1] = torch::tensor({{0.5f, 0.6f}, {0.5f, 0.1f}, {0.1f, 0.1f}});
  const auto logits = torch::zeros({1, 2, 2});
  // The matcher's flag decides which order is supervised: the same prediction costs nothing with
  // it and is charged for both ends without it.
  scripted->script = {match({1}, {0}, {1})};
  const auto rev = crit->matched_losses(logits, points, t);
  EXPECT_EQ(rev["loss_points"].item<double>(), 0.0);
  EXPECT_NEAR(rev["loss_dir"].item<double>(), 0.0, 1e-6);
  scripted->script = {match({1}, {0}, {0})};
  const auto fwd = crit->matched_losses(logits, points, t);
  // First vertex against the last: |0.4| + |0.5| twice over, over 3 slots.
  EXPECT_NEAR(fwd["loss_points"].item<double>(), 1.8 / 3.0, 1e-6);
}

TEST(TavrinCriterion, BatchWithoutInstancesKeepsEveryKey) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 1);
  const auto targets = make_targets({0, 0}, 2, 3, 2);
  const auto layer = make_layer(2, 5, 2, 3);
  const auto losses = crit->matched_losses(layer.pred_logits, layer.pred_points, targets);
  // Every query is a negative here, and the sum is divided by 1 since there are no positives to
  // count.
  EXPECT_NEAR(losses["loss_cls"].item<double>(),
              sigmoid_focal_loss(layer.pred_logits, torch::zeros({2, 5, 2})).item<double>(), 1e-6);
  // The three geometric keys share one zero tensor, so they stay present without three separate
  // terms being built.
  EXPECT_TRUE(losses["loss_points"].is_same(losses["loss_dir"]));
  EXPECT_TRUE(losses["loss_points"].is_same(losses["loss_pad"]));
  EXPECT_EQ(losses["loss_points"].item<double>(), 0.0);
  // The zero must remain connected to the predictions: backward succeeds and leaves a defined
  // gradient of zeros.
  losses["loss_points"].backward();
  EXPECT_EQ(layer.pred_points.grad().abs().sum().item<double>(), 0.0);
}

// ---------------------------------------------------------------------------
// Denoising losses

struct DnCase {
  // Slots 0 and 1 are real and slot 2 is padding, which the metadata test relies on. The
  // constructor overwrites the random geometry of the real slots.
  TargetBatch targets = make_targets({2}, 3, 3, 2);
  torch::Tensor logits = torch::randn({1, 4, 2});
  torch::Tensor points = torch::rand({1, 4, 3, 2});
  DnCase() {
    // Instance 0: three vertices; instance 1: two vertices a, b and a pad slot.
    targets.points[0][0] = torch::tensor({{0.1f, 0.1f}, {0.4f, 0.1f}, {0.4f, 0.5f}});
    targets.valid[0][0].fill_(true);
    targets.points[0][1] = torch::tensor({{0.2f, 0.2f}, {0.6f, 0.2f}, {0.6f, 0.2f}});
    targets.valid[0][1] = torch::tensor({true, true, false});
    // Query 0 is instance 0 reversed; query 1 sits at the midpoint of instance
    // 1 (both orders fit equally) with its pad slot on b.
    points[0][0] = torch::tensor({{0.4f, 0.5f}, {0.4f, 0.1f}, {0.1f, 0.1f}});
    points[0][1] = torch::tensor({{0.4f, 0.2f}, {0.4f, 0.2f}, {0.6f, 0.2f}});
  }
};

TEST(TavrinCriterion, DenoisingOrientationAndNegatives) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 1);
  DnCase c;
  // Queries 0 and 1 are positive copies of instances 0 and 1, query 2 is a negative copy of
  // instance 0, and query 3 belongs to nothing.
  const auto gi = torch::tensor({{0, 1, 0, -1}}, torch::kLong);
  const auto neg = torch::tensor({{false, false, true, false}});
  const auto losses = crit->dn_losses(c.logits, c.points, c.targets, gi, neg);
  EXPECT_EQ(losses.keys(), (Keys{"loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"}));
  // Query 0 matches its line backwards and costs nothing. Query 1 is 0.2 away in x at both
  // vertices, 0.4 in sum, and the divisor is the 3 + 2 valid slots.
  EXPECT_NEAR(losses["loss_dn_points"].item<double>(), 0.4 / 5.0, 1e-6);
  EXPECT_NEAR(losses["loss_dn_pad"].item<double>(), 0.0, 1e-7);  // the tie kept the forward order
  // Both segments of instance 0 point the right way. The predicted segment of query 1 has no
  // length and so no direction, which costs a full 1; the mean over 3 segments is 1/3.
  EXPECT_NEAR(losses["loss_dn_dir"].item<double>(), 1.0 / 3.0, 1e-6);
  // Positives and negative classified, the padding copy not; two positives set the scale.
  auto want = torch::zeros({3, 2});
  want[0][c.targets.labels[0][0].item<std::int64_t>() - 1] = 1.0;
  want[1][c.targets.labels[0][1].item<std::int64_t>() - 1] = 1.0;
  EXPECT_NEAR(losses["loss_dn_cls"].item<double>(),
              sigmoid_focal_loss(c.logits[0].narrow(0, 0, 3), want).item<double>() / 2.0, 1e-6);
  // The negative never reaches the point terms.
  auto moved = c.points.clone();
  // Query 2 is the negative copy; moving its points must leave the point term exactly as it was.
  moved[0][2].fill_(0.9f);
  const auto again = crit->dn_losses(c.logits, moved, c.targets, gi, neg);
  EXPECT_EQ(again["loss_dn_points"].item<double>(), losses["loss_dn_points"].item<double>());
}

TEST(TavrinCriterion, DenoisingWithoutPositives) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 1);
  DnCase c;
  const auto logits = c.logits.clone().requires_grad_(true);
  const auto points = c.points.clone().requires_grad_(true);
  // With every index at -1 and no negatives, no query is left even for classification, so all four
  // terms are zero.
  const auto padding = crit->dn_losses(logits, points, c.targets, torch::full({1, 4}, -1, torch::kLong),
                                       torch::zeros({1, 4}, torch::kBool));
  // The geometric terms share a single zero here too, as they do for matched layers without
  // instances.
  EXPECT_TRUE(padding["loss_dn_points"].is_same(padding["loss_dn_pad"]));
  (padding["loss_dn_cls"] + padding["loss_dn_points"]).backward();
  // The classification zero must stay tied to the logits as well, so that training on such a batch
  // still yields defined gradients.
  EXPECT_EQ(logits.grad().abs().sum().item<double>(), 0.0);
  EXPECT_EQ(points.grad().abs().sum().item<double>(), 0.0);
  for (const auto& item : padding) EXPECT_EQ(item.value().item<double>(), 0.0) << item.key();

  // The two queries that name an instance are classified as background and the two at -1 are
  // skipped although they are flagged negative. With no positives the divisor is 1.
  const auto negatives = crit->dn_losses(c.logits, c.points, c.targets,
                                         torch::tensor({{0, 1, -1, -1}}, torch::kLong),
                                         torch::ones({1, 4}, torch::kBool));
  EXPECT_NEAR(negatives["loss_dn_cls"].item<double>(),
              sigmoid_focal_loss(c.logits[0].narrow(0, 0, 2), torch::zeros({2, 2})).item<double>(),
              1e-6);
  EXPECT_EQ(negatives["loss_dn_points"].item<double>(), 0.0);
}

TEST(TavrinCriterion, DenoisingMetadataChecks) {
  TavrinCriterion crit(make_labelspace(2, 3), Json(nullptr), 1);
  DnCase c;
  // One message covers both tensors: the first call shortens gt_index to 3 of 4 queries, the
  // second drops the batch axis of is_negative.
  const char* shape = "dn_meta gt_index / is_negative must be (B, N_dn)";
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { crit->dn_losses(c.logits, c.points, c.targets, torch::zeros({1, 3}, torch::kLong),
                            torch::zeros({1, 4}, torch::kBool)); }, shape));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { crit->dn_losses(c.logits, c.points, c.targets, torch::zeros({1, 4}, torch::kLong),
                            torch::zeros({4}, torch::kBool)); }, shape));
  // Slot 2 is padding (inst_mask false): refused even for a negative copy.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { crit->dn_losses(c.logits, c.points, c.targets, torch::tensor({{0, 1, 2, -1}}, torch::kLong),
                            torch::tensor({{false, false, true, false}})); },
      "dn_meta.gt_index refers to a padded (inst_mask False) instance"));
}


// ---------------------------------------------------------------------------
// Learning check: the model and the criterion fit together

template <class T>
torch::Tensor tensor_of(const data::NdArray<T>& a, torch::ScalarType dtype) {
  // from_blob borrows the array's memory and takes no ownership, so the clone is what lets the
  // tensor outlive the sample. The const_cast merely satisfies the signature, as the data is only
  // read. dtype must have the same element size and meaning as T.
  return torch::from_blob(const_cast<T*>(a.data()), a.shape(), dtype).clone();
}

// Per-sample targets padded to the batch's largest instance count.
TargetBatch collate(const std::vector<data::SampleTarget>& samples) {
  const std::int64_t b = static_cast<std::int64_t>(samples.size());
  std::int64_t gmax = 0;
  for (const auto& s : samples) gmax = std::max(gmax, s.size());
  // The slot count is taken from the first sample, so the list must not be empty and the samples
  // must share one label space.
  const std::int64_t p = samples.front().points.shape()[1];
  TargetBatch t;
  t.labels = torch::zeros({b, gmax}, torch::kLong);
  t.points = torch::zeros({b, gmax, p, 2});
  t.valid = torch::zeros({b, gmax, p}, torch::kBool);
  t.n_points = torch::zeros({b, gmax}, torch::kLong);
  t.lengths = torch::zeros({b, gmax});
  t.cut_ends = torch::zeros({b, gmax, 2}, torch::kBool);
  t.inst_mask = torch::zeros({b, gmax}, torch::kBool);
  std::vector<torch::Tensor> heatmaps;
  for (std::int64_t i = 0; i < b; ++i) {
    const auto& s = samples[static_cast<std::size_t>(i)];
    const std::int64_t g = s.size();
    // Only the first g slots are filled; the others keep label 0 and false masks from the
    // allocation, which is how padding is recognised.
    t.labels[i].narrow(0, 0, g).copy_(tensor_of(s.labels, torch::kLong));
    t.points[i].narrow(0, 0, g).copy_(tensor_of(s.points, torch::kFloat));
    t.valid[i].narrow(0, 0, g).copy_(tensor_of(s.valid, torch::kBool));
    t.n_points[i].narrow(0, 0, g).copy_(tensor_of(s.n_points, torch::kLong));
    t.lengths[i].narrow(0, 0, g).copy_(tensor_of(s.lengths, torch::kFloat));
    t.cut_ends[i].narrow(0, 0, g).copy_(tensor_of(s.cut_ends, torch::kBool));
    t.inst_mask[i].narrow(0, 0, g).fill_(true);
    // The heatmap is optional in a sample and is dereferenced here without a test, so samples must
    // be built with a heatmap stride. Stacking them further requires equal map sizes.
    heatmaps.push_back(tensor_of(*s.heatmap, torch::kFloat));
  }
  t.heatmap = torch::stack(heatmaps);
  return t;
}

// Bright lines about 3 px wide on a dark 64 x 64 image.
torch::Tensor draw(const std::vector<data::LineInst>& lines) {
  auto img = torch::full({3, 64, 64}, 0.1f);
  // The accessor writes straight into img's memory and expects a CPU float tensor with exactly
  // three axes.
  auto acc = img.accessor<float, 3>();
  for (const auto& ln : lines) {
    // Visits each pair of neighbouring vertices; the form v + 1 < rows also copes with a line of
    // one point or none.
    for (Eigen::Index v = 0; v + 1 < ln.points.rows(); ++v) {
      const Eigen::RowVector2d a = ln.points.row(v), d = ln.points.row(v + 1) - a;
      // 201 samples per segment leave no gaps: even a 58 pixel segment advances by less than a
      // third of a pixel per step.
      for (int s = 0; s <= 200; ++s) {
        const Eigen::RowVector2d q = a + d * (s / 200.0);
        // Paints a block of 3 x 3 pixels around each sample, which gives the line its width.
        for (int y = static_cast<int>(q.y()) - 1; y <= static_cast<int>(q.y()) + 1; ++y) {
          for (int x = static_cast<int>(q.x()) - 1; x <= static_cast<int>(q.x()) + 1; ++x) {
            if (x < 0 || y < 0 || x >= 64 || y >= 64) continue;
            // Class 1 is bright in all three channels and class 2 only in the first, so colour
            // tells the classes apart and they can be learned from the image.
            for (int c = 0; c < 3; ++c) acc[c][y][x] = ln.category_id == 1 ? 0.9f : (c == 0 ? 0.9f : 0.3f);
          }
        }
      }
    }
  }
  return img;
}

// Builds a line instance from a class id and vertices in pixel coordinates of the 64 x 64 image.
// It overloads no function of the loss under test and serves the scenes below.
data::LineInst line(std::int64_t cat, std::vector<std::array<double, 2>> pts) {
  data::LineInst ln;
  ln.category_id = cat;
  ln.points = Points(static_cast<Eigen::Index>(pts.size()), 2);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    ln.points(static_cast<Eigen::Index>(i), 0) = pts[i][0];
    ln.points(static_cast<Eigen::Index>(i), 1) = pts[i][1];
  }
  return ln;
}

// One intra-op thread while it lives: the tiny model's tensors are too small to share out.
struct SingleThread {
  // The member initialiser runs before the constructor body, so the old thread count is read
  // before it is set to 1.
  int previous = at::get_num_threads();
  SingleThread() { at::set_num_threads(1); }
  // Restores the count on every way out of the scope, including the early return of a failed
  // ASSERT; the setting is shared by the process and would otherwise carry over to later tests.
  ~SingleThread() { at::set_num_threads(previous); }
};

TEST(TavrinCriterionLearning, TinyDetrHalvesTheLossOnFixedImages) {
  // It needs a name: an unnamed temporary would be destroyed at the end of this statement and the
  // limit lifted at once.
  const SingleThread single;
  // Fixes the initial weights and other random draws, so the loss curve does not change with the
  // order in which tests run.
  torch::manual_seed(0);
  // A bent road of 4 vertices and a straight lane of 2.
  const LabelSpace ls({{.id = 1, .name = "road", .n_points = 4}, {.id = 2, .name = "lane", .n_points = 2}});
  // The scenes hold 2, 1, 2 and 1 lines in differing class order, so the batch contains padding
  // and a slot's position says nothing about its class.
  const std::vector<std::vector<data::LineInst>> scenes = {
      {line(1, {{8, 10}, {30, 20}, {56, 12}}), line(2, {{10, 50}, {54, 56}})},
      {line(1, {{12, 56}, {20, 30}, {44, 8}})},
      {line(2, {{6, 30}, {58, 34}}), line(1, {{30, 60}, {36, 36}, {60, 40}})},
      {line(2, {{20, 6}, {24, 58}})},
  };
  std::vector<data::SampleTarget> samples;
  std::vector<torch::Tensor> images;
  for (const auto& lines : scenes) {
    // The image size given here must match the 64 x 64 pixels of draw, and the stride is what
    // makes the sample carry the heatmap that collate reads.
    samples.push_back(data::build_target(lines, ls, {64.0, 64.0}, {.heatmap_stride = 4}));
    images.push_back(draw(lines));
  }
  const TargetBatch targets = collate(samples);
  const torch::Tensor batch = torch::stack(images);

  Json m = config::DEFAULTS.at("model");
  m["backbone"] = "resnet_tiny";
  m["d_model"] = 32;
  m["nhead"] = 4;
  m["dim_feedforward"] = 64;
  m["decoder_layers"] = 2;
  m["deformable_points"] = 2;
  m["num_instances"] = 6;
  m["coarse_self_attn_layers"] = 0;
  m["denoising"] = {{"enabled", true}, {"max_groups", 2}};
  models::TavrinDETR model(ls, m);
  model->train();
  // The layer count comes from the same section as the model's, so the criterion plans for exactly
  // the one auxiliary layer of a two-layer decoder.
  TavrinCriterion crit(ls, Json(nullptr), m.at("decoder_layers").get<std::int64_t>());

  std::vector<torch::optim::OptimizerParamGroup> groups;
  // Each group carries its own learning rate and weight decay into the optimiser. The multiplier
  // of 1.0 lets the backbone learn at the full rate.
  for (const auto& g : model->param_groups(1e-3, {.lr_backbone_mult = 1.0})) {
    groups.emplace_back(g.params, std::make_unique<torch::optim::AdamWOptions>(
                                      torch::optim::AdamWOptions(g.lr).weight_decay(g.weight_decay)));
  }
  torch::optim::AdamW opt(groups, torch::optim::AdamWOptions(1e-3));

  // The classification terms alone can halve the total, so the point regression of the
  // last layer must halve too: a broken geometry path fails here.
  const int steps = 100;
  const char* const watched[] = {"loss_total", "loss_points"};
  std::map<std::string, std::vector<double>> history;
  for (int step = 0; step < steps; ++step) {
    // Gradients accumulate across backward calls, so they have to be cleared before each step.
    opt.zero_grad();
    // The targets go into the forward pass as well, because the denoising queries are made from
    // them.
    const auto out = model->forward(batch, &targets);
    ASSERT_TRUE(out.dn_outputs.has_value());
    const auto losses = crit(out, targets);
    losses["loss_total"].backward();
    opt.step();
    // Recorded values were computed before this step's update, so the first entry is the loss of
    // the untrained model.
    for (const char* key : watched) history[key].push_back(losses[key].item<double>());
  }
  for (const char* key : watched) {
    const std::vector<double>& h = history[key];
    double last = 0.0;
    // The mean of the last ten steps smooths out the variation between steps, so one lucky or
    // unlucky value does not decide the test.
    for (int i = steps - 10; i < steps; ++i) last += h[static_cast<std::size_t>(i)] / 10.0;
    EXPECT_LT(last, 0.5 * h.front()) << key << ": first " << h.front() << ", last ten " << last;
  }
}

}  // namespace
}  // namespace quoril_tavrin::losses
