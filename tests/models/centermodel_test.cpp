/*
 * Tests a line detector that finds line centres as heatmap peaks, from its configuration checks
 * through decoding to its optimiser groups. Model tests start from the default section scaled
 * down, apply an edit and then expect either an exact error or a built network. Decode tests
 * bypass the network and pass in hand-made maps, so that the expected cells and vertices can be
 * worked out on paper: peak cell plus sub-pixel shift gives a midpoint, and offsets lead from it
 * to the vertices. The remaining tests fix parameter names, initial values and the outputs per
 * mode.
 */
#include "quoril_tavrin/models/centermodel.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/models/factory.hpp"
#include "support/expect_error.hpp"
#include "support/param_table.hpp"
#include "support/labelspaces.hpp"

namespace quoril_tavrin::models {
namespace {

using core::Json;
using quoril_tavrin::testing::describe;
using quoril_tavrin::testing::ParamRow;
using quoril_tavrin::testing::parameter_rows;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;
using Edit = std::function<void(Json&)>;

using quoril_tavrin::testing::roads;

// The default section selecting the baseline, scaled down: tiny ResNet, width 32, three lines.
Json tiny_section(const Edit& edit = {}) {
  Json m = config::DEFAULTS["model"];
  m["name"] = "tavrin_centernet";
  m["backbone"] = "resnet_tiny";
  m["d_model"] = 32;
  m["num_instances"] = 3;
  // The edit runs last, so it can also replace or erase the scaled-down values. An empty
  // std::function throws when called, hence the check.
  if (edit) edit(m);
  return m;
}

// The roads labelspace has two classes, with 4 and 2 points, which makes its p_max 4. The channel
// counts and masks expected further down rest on these numbers.
TavrinCenterNet tiny(const Edit& edit = {}) { return TavrinCenterNet(roads(), tiny_section(edit)); }

// Unknown keys are reported before changed ones, and changed ones before missing ones. Cases that
// break two rules at once expect the message of the earlier rule alone.
TEST(TavrinCenterNet, ConfigurationErrorsInTheirOrder) {
  const std::string detr_tail =
      "; these keys belong to tavrin_detr only - leave them at their DEFAULTS values";
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  // Key lists in the messages are sorted, whatever order the edit used. For p_max the limit is the
  // labelspace's own 4, so 3 is the nearest value to be refused.
  const Case cases[] = {
      {"unknown_keys_sorted", [](Json& m) { m["zzz"] = 1; m["foo"] = 2; },
       "unknown model config keys: ['foo', 'zzz']"},
      {"unknown_before_changed", [](Json& m) { m["zzz"] = 1; m["nhead"] = 4; },
       "unknown model config keys: ['zzz']"},
      {"changed_sorted_not_in_tuple_order",
       [](Json& m) { m["nhead"] = 4; m["aux_heatmap"] = false; m["dropout"] = 0.1; },
       "model.name='tavrin_centernet' has no use for ['aux_heatmap', 'dropout', 'nhead']" +
           detr_tail},
      {"changed_nested_denoising", [](Json& m) { m["denoising"]["enabled"] = true; },
       "model.name='tavrin_centernet' has no use for ['denoising']" + detr_tail},
      {"changed_before_missing", [](Json& m) { m["cross_attn"] = "dense"; m.erase("d_model"); },
       "model.name='tavrin_centernet' has no use for ['cross_attn']" + detr_tail},
      {"missing_sorted", [](Json& m) { m.erase("pretrained"); m.erase("backbone"); },
       "model config is missing keys: ['backbone', 'pretrained']"},
      {"missing_p_max_even_though_it_may_be_none", [](Json& m) { m.erase("p_max"); },
       "model config is missing keys: ['p_max']"},
      {"p_max_one_below", [](Json& m) { m["p_max"] = 3; },
       "model.p_max=3 is smaller than the labelspace p_max=4"},
      {"num_instances_zero", [](Json& m) { m["num_instances"] = 0; },
       "model.num_instances must be >= 1"},
      {"num_instances_negative", [](Json& m) { m["num_instances"] = -2; },
       "model.num_instances must be >= 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>([&] { tiny(c.edit); }, c.message));
  }
  // A section that is no mapping has no keys to check and is a TypeError, unlike the ValueErrors
  // above.
  EXPECT_TRUE(throws_with<core::TypeError>([] { TavrinCenterNet(roads(), Json(5)); },
                                           "model config must be a mapping, not int"));
  // Values are converted after the key checks, with the conversion's own error.
  EXPECT_THROW(tiny([](Json& m) { m["d_model"] = "wide"; }), core::ValueError);
}

TEST(TavrinCenterNet, ValuesAreCheckedBeforeAnythingIsBuiltWithTheKeyNamed) {
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  // The messages quote the value as it was written, so a sigma of -2 is reported as -2 although
  // the model holds it as a floating-point number.
  const Case cases[] = {
      {"text_width", [](Json& m) { m["d_model"] = "wide"; },
       "model.d_model: invalid literal for int() with base 10: 'wide'"},
      {"no_width", [](Json& m) { m["d_model"] = 0; }, "model.d_model must be >= 1, got 0"},
      {"text_instances", [](Json& m) { m["num_instances"] = "many"; },
       "model.num_instances: invalid literal for int() with base 10: 'many'"},
      {"negative_heatmap", [](Json& m) { m["heatmap_sigma"] = -2; },
       "model.heatmap_sigma must be a finite number > 0, got -2"},
      {"frozen_stages_text", [](Json& m) { m["frozen_stages"] = "all"; },
       "model.frozen_stages: invalid literal for int() with base 10: 'all'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>([&] { tiny(c.edit); }, c.message));
    // check_config has to refuse with the same text as the constructor, so that a section can be
    // validated without creating a model.
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { TavrinCenterNetImpl::check_config(roads(), tiny_section(c.edit)); }, c.message));
  }
  // A null list fails as soon as it is iterated, which makes it a TypeError; the key is still
  // named in front.
  EXPECT_TRUE(throws_with<core::TypeError>(
      [] { tiny([](Json& m) { m["out_indices"] = nullptr; }); },
      "model.out_indices: 'NoneType' object is not iterable"));
  // The count satisfies the >= 1 rule and is refused for the memory it would need. The amount is
  // left out of the comparison: rfind with position 0 returns 0 exactly when the message starts
  // with the given text.
  try {
    tiny([](Json& m) { m["num_instances"] = 1'000'000'000'000; });
    FAIL() << "built a model that decodes 10^12 lines per image";
  } catch (const core::MemoryError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("model.num_instances=1000000000000: the model needs at least ", 0), 0u)
        << e.what();
  }
}

TEST(TavrinCenterNet, DetrKeysAtTheirDefaultValuesAreAccepted) {
  struct Case {
    const char* name;
    Edit edit;
  };
  // Defaults are compared by value, not by number type or key order: 0 matches a default of 0.0,
  // 8.0 matches 8 and 1 matches true. Without this, a section that had been rewritten by another
  // tool could be refused although nothing in it changed.
  const Case cases[] = {
      {"defaults_as_they_are", {}},
      {"without_detr_keys",
       [](Json& m) {
         // Unlike the keys this model reads, the DETR keys may be absent altogether.
         for (const auto& key : DETR_ONLY_KEYS) m.erase(key);
       }},
      {"int_for_equal_float", [](Json& m) { m["dropout"] = 0; }},
      {"float_for_equal_int", [](Json& m) { m["nhead"] = 8.0; }},
      {"int_for_equal_bool", [](Json& m) { m["aux_heatmap"] = 1; }},
      {"denoising_in_another_key_order",
       [](Json& m) {
         Json dn = Json::object();
         dn["max_groups"] = 1;
         dn["enabled"] = false;
         dn["label_noise"] = 0.2;
         dn["point_noise"] = 0.03;
         dn["neg_scale"] = 2;
         dn["max_instances"] = 40;
         m["denoising"] = dn;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(tiny(c.edit));
  }
}

TEST(TavrinCenterNet, ResolvedValuesAndBuffers) {
  // Both erased keys are optional, in contrast to p_max, whose absence is an error. The sigma then
  // falls back to 2.0.
  auto plain = tiny([](Json& m) {
    m.erase("name");
    m.erase("heatmap_sigma");
  });
  EXPECT_EQ(plain->num_classes, 2);
  EXPECT_EQ(plain->d_model, 32);
  EXPECT_EQ(plain->p_max, 4);
  EXPECT_EQ(plain->num_instances, 3);
  EXPECT_EQ(plain->heatmap_sigma, 2.0);
  EXPECT_EQ(plain->stride, 4);
  EXPECT_FALSE(plain->export_mode);
  EXPECT_TRUE(plain->is_training());
  EXPECT_TRUE(torch::equal(plain->n_points_table, torch::tensor({0, 4, 2}, torch::kInt64)));
  // Row c is true in its first n_points_table[c] columns: none in row 0, four in row 1 and two in
  // row 2.
  const auto ls_mask = torch::tensor({false, false, false, false, true, true, true, true,
                                      true, true, false, false}).view({3, 4});
  EXPECT_TRUE(torch::equal(plain->valid_slot_mask, ls_mask));

  auto equal_p = tiny([](Json& m) { m["p_max"] = 4; m["heatmap_sigma"] = 3; });
  EXPECT_TRUE(torch::equal(equal_p->valid_slot_mask, ls_mask));
  EXPECT_EQ(equal_p->heatmap_sigma, 3.0);

  // A p_max above the labelspace's pads the mask with two false columns per row. The offset head
  // grows with it, to 2 * 6 = 12 channels, an x and a y for each point slot.
  auto wide = tiny([](Json& m) { m["p_max"] = 6; });
  EXPECT_EQ(wide->p_max, 6);
  EXPECT_TRUE(torch::equal(wide->valid_slot_mask,
                           torch::cat({ls_mask, torch::zeros({3, 2}, torch::kBool)}, 1)));
  EXPECT_EQ(wide->offset_head->out->weight.size(0), 12);

  std::set<std::string> buffers;
  for (const auto& item : plain->named_buffers()) buffers.insert(item.key());
  EXPECT_TRUE(buffers.contains("n_points_table"));
  EXPECT_TRUE(buffers.contains("valid_slot_mask"));
}

TEST(TavrinCenterNet, WeightNamesOfTrunkAndHeads) {
  auto model = tiny();
  std::vector<ParamRow> got;
  std::vector<std::string> tops;
  for (const auto& row : parameter_rows(*model)) {
    const std::string top = row.name.substr(0, row.name.find('.'));
    // A top-level name is noted whenever it differs from the previous one. A module whose
    // parameters were split up by another's would therefore appear twice and fail the comparison.
    if (tops.empty() || tops.back() != top) tops.push_back(top);
    // Backbone and neck rows are left out of the detailed table; for them just the position in the
    // order is checked.
    if (top != "backbone" && top != "neck") got.push_back(row);
  }
  EXPECT_EQ(tops, (std::vector<std::string>{"backbone", "neck", "trunk", "center_head",
                                            "offset_head", "subpixel_head"}));
  std::vector<ParamRow> want = {{"trunk.0.weight", {32, 32, 3, 3}},
                                {"trunk.1.weight", {32}},
                                {"trunk.1.bias", {32}}};
  // Output channels per head: one for each of the 2 classes, x and y for each of the 4 points, and
  // x and y within the cell.
  for (const auto& [head, out] : std::vector<std::pair<std::string, std::int64_t>>{
           {"center_head", 2}, {"offset_head", 8}, {"subpixel_head", 2}}) {
    want.push_back({head + ".net.0.weight", {32, 32, 3, 3}});
    want.push_back({head + ".net.1.weight", {32}});
    want.push_back({head + ".net.1.bias", {32}});
    want.push_back({head + ".out.weight", {out, 32, 1, 1}});
    want.push_back({head + ".out.bias", {out}});
  }
  // Comparing the sizes first keeps the loop from indexing past the end of the expected rows.
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].name == want[i].name && got[i].shape == want[i].shape;
  }
  EXPECT_TRUE(same) << "got:\n" << describe(got) << "expected:\n" << describe(want);
}

// Counting starts at 32, or at the second argument, and halves until the number divides the
// channels. For 100 channels 32, 16 and 8 leave a remainder and 4 fits; 7 goes all the way down to
// 1.
TEST(TavrinCenterNetGn, GroupCountIsTheLargestHalvingThatDivides) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {256, 32}, {96, 32}, {48, 16}, {100, 4}, {7, 1}};
  for (const auto& [channels, groups] : cases) {
    SCOPED_TRACE(channels);
    const auto norm = detail::gn(channels);
    EXPECT_EQ(norm->options.num_groups(), groups);
    EXPECT_EQ(norm->options.num_channels(), channels);
  }
  // Starting from 8, which does not divide 12, one halving gives 4.
  EXPECT_EQ(detail::gn(12, 8)->options.num_groups(), 4);
}

TEST(TavrinCenterNet, FreshHeadsAndTheirPrecision) {
  auto model = tiny();
  const auto h = torch::randn({2, 32, 5, 7});
  // Whatever the features are, fresh heads predict zero offsets and a sub-pixel position of 0.5,
  // so before any training the vertices of a line all decode to the middle of its cell.
  EXPECT_TRUE(torch::equal(model->offset_head(h), torch::zeros({2, 8, 5, 7})));
  EXPECT_TRUE(torch::equal(model->subpixel_head(h), torch::full({2, 2, 5, 7}, 0.5)));
  const auto& out_bias = model->center_head->out->bias;
  EXPECT_TRUE(torch::equal(out_bias, torch::full({2}, static_cast<float>(CENTER_PRIOR_BIAS))));
  // The last layer has just 2 * 32 = 64 weights, so their measured deviation scatters. The wide
  // band still tells a small normal initialisation from zeros and from LibTorch's default, whose
  // deviation here is about 0.1.
  const float out_std = model->center_head->out->weight.std().item<float>();
  EXPECT_GT(out_std, 0.005f);
  EXPECT_LT(out_std, 0.02f);

  // Layers in a lower precision (mixed precision runs them so on CUDA): only the result
  // is converted, so the maps are fp32 whatever the layers computed in.
  for (auto* head : {&model->center_head, &model->offset_head, &model->subpixel_head}) {
    (*head)->to(torch::kBFloat16);
    // The conversion changes the model's heads in place, so it has to come after the checks of
    // their fresh weights.
    EXPECT_EQ((*head)(h.to(torch::kBFloat16)).scalar_type(), torch::kFloat32);
  }
}

TEST(TavrinCenterNetHead, InitialisationDrawsComeAfterBothLayersExist) {
  namespace nn = torch::nn;
  // Replays the random draws the head is expected to make: both constructors first, then the
  // Kaiming weights, then the output weights. Another order would use up the generator differently
  // and give other weights for the same seed, so moving an initialisation inside the head fails
  // here.
  torch::manual_seed(3);
  detail::Head head(8, 16, 3, 0.25, 0.01);
  torch::manual_seed(3);
  nn::Conv2d conv(nn::Conv2dOptions(8, 16, 3).padding(1).bias(false));
  // The bias must stay on, although it is not compared with this layer's: its default
  // initialisation draws random numbers too, and leaving it out would shift the draws that follow.
  nn::Conv2d out(nn::Conv2dOptions(16, 3, 1));
  {
    torch::NoGradGuard no_grad;
    nn::init::kaiming_normal_(conv->weight, 0.0, torch::kFanOut, torch::kReLU);
    nn::init::normal_(out->weight, 0.0, 0.01);
  }
  EXPECT_TRUE(torch::equal(head->net->at<nn::Conv2dImpl>(0).weight, conv->weight));
  EXPECT_TRUE(torch::equal(head->out->weight, out->weight));
  EXPECT_TRUE(torch::equal(head->out->bias, torch::full({3}, 0.25f)));

  // The trunk's convolution is Kaiming-normal in fan-out mode: deviation sqrt(2 / (32 * 9)).
  auto model = tiny();
  // With 32 * 32 * 9 = 9216 weights the measured deviation lies close to the expected 0.083, so a
  // narrow tolerance is enough.
  const float trunk_std = model->trunk->at<nn::Conv2dImpl>(0).weight.std().item<float>();
  EXPECT_NEAR(trunk_std, std::sqrt(2.0f / 288.0f), 0.006f);
}

TEST(TavrinCenterNet, NumParamsCountsFrozenParametersUnlessAsked) {
  auto model = tiny();
  std::int64_t total = 0;
  for (const auto& p : model->parameters()) total += p.numel();
  EXPECT_EQ(model->num_params(), total);
  EXPECT_EQ(model->num_params(true), total);
  // The tensor is a handle to the model's own parameter, so switching off its gradient below takes
  // effect in the model.
  const torch::Tensor weight = model->trunk->named_parameters()["0.weight"];
  weight.set_requires_grad(false);
  EXPECT_EQ(model->num_params(), total);
  EXPECT_EQ(model->num_params(true), total - weight.numel());
}

TEST(TavrinCenterNet, OutputsPerMode) {
  auto model = tiny();
  const auto images = torch::rand({2, 3, 64, 64});
  TargetBatch targets;
  targets.labels = torch::tensor({{1}, {2}}, torch::kInt64);

  // In training mode the result is the raw maps alone, 64 / 4 = 16 cells a side; nothing is
  // decoded, and the fields that belong to other models stay empty.
  const auto train = model->forward(images);
  ASSERT_TRUE(train.center_maps.has_value());
  EXPECT_EQ(train.center_maps->center_logits.sizes().vec(), (Shape{2, 2, 16, 16}));
  EXPECT_EQ(train.center_maps->offsets.sizes().vec(), (Shape{2, 8, 16, 16}));
  EXPECT_EQ(train.center_maps->subpixel.sizes().vec(), (Shape{2, 2, 16, 16}));
  EXPECT_EQ(train.center_maps->center_logits.scalar_type(), torch::kFloat32);
  EXPECT_FALSE(train.pred_logits.defined());
  EXPECT_FALSE(train.pred_points.defined());
  EXPECT_TRUE(train.aux_outputs.empty());
  EXPECT_FALSE(train.heatmap_logits.has_value());
  EXPECT_FALSE(train.dn_outputs.has_value());

  model->eval();
  const auto eval = model->forward(images);
  const auto with_targets = model->forward(images, &targets);
  model->set_export_mode(true);
  const auto exported = model->forward(images);
  ASSERT_TRUE(eval.center_maps.has_value());
  // Two images, three slots and two classes; the points have four vertices of x and y per slot,
  // whatever the class.
  EXPECT_EQ(eval.pred_logits.sizes().vec(), (Shape{2, 3, 2}));
  EXPECT_EQ(eval.pred_points.sizes().vec(), (Shape{2, 3, 4, 2}));
  // No guard disables gradients in this test, so the result is free of them because decoding
  // itself leaves the graph.
  EXPECT_FALSE(eval.pred_logits.requires_grad());
  // Targets and export mode must not alter an evaluation result. The comparison can be exact
  // because weights and images are the same in the three calls.
  for (const auto* other : {&with_targets, &exported}) {
    EXPECT_TRUE(torch::equal(other->pred_logits, eval.pred_logits));
    EXPECT_TRUE(torch::equal(other->pred_points, eval.pred_points));
    EXPECT_TRUE(torch::equal(other->center_maps->center_logits, eval.center_maps->center_logits));
  }
  // The decoded outputs are the decode of the returned maps.
  const auto again = model->decode(eval.center_maps->center_logits, eval.center_maps->offsets,
                                   eval.center_maps->subpixel);
  EXPECT_TRUE(torch::equal(again.pred_logits, eval.pred_logits));
  EXPECT_TRUE(torch::equal(again.pred_points, eval.pred_points));
}

// Maps for one image with K = 1: the given logits (rows x cols), sub-pixel 0.5 and zero
// offsets, so that every decoded vertex is the centre of its cell.
struct Maps {
  torch::Tensor logits, offsets, subpixel;
};
// The width is taken from the first row, so there must be at least one row and they must have
// equal lengths, or the view fails. p has to match the model's p_max, since decode refuses any
// number of offset channels other than 2 * p_max.
Maps one_class(const std::vector<std::vector<float>>& rows, std::int64_t p = 4) {
  const auto h = static_cast<std::int64_t>(rows.size());
  const auto w = static_cast<std::int64_t>(rows.front().size());
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return {torch::tensor(flat).view({1, 1, h, w}), torch::zeros({1, 2 * p, h, w}),
          torch::full({1, 2, h, w}, 0.5)};
}

// The (row, column) of every slot whose logit row holds a value above NEG_LOGIT.
std::vector<std::pair<std::int64_t, std::int64_t>> selected_cells(const ModelOutputs& out,
                                                                  std::int64_t h,
                                                                  std::int64_t w) {
  std::vector<std::pair<std::int64_t, std::int64_t>> cells;
  for (std::int64_t s = 0; s < out.pred_logits.size(1); ++s) {
    // Empty slots are skipped, so an index into the result is a slot number only while empty slots
    // come after the filled ones.
    if (out.pred_logits[0][s].max().item<float>() <= NEG_LOGIT) continue;
    const float x = out.pred_points[0][s][0][0].item<float>();
    const float y = out.pred_points[0][s][0][1].item<float>();
    // Points are fractions of the grid, so scaling and truncating gives the cell back: column 2 of
    // 4 decodes to 2.5 / 4 = 0.625, and 0.625 * 4 = 2.5 is cut to 2. The half-cell shift keeps
    // rounding errors away from cell borders.
    cells.emplace_back(static_cast<std::int64_t>(y * h), static_cast<std::int64_t>(x * w));
  }
  return cells;
}

TEST(TavrinCenterNetDecode, PeaksFillTheSlotsInScoreOrder) {
  using Cells = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> logits;
    std::int64_t n;
    Cells want;  // in slot order; a plateau's members in any order
  };
  // A peak is a cell that no neighbour exceeds, diagonal ones included, so equal neighbours both
  // count. In single precision the sigmoids of 30 and 40 both round to 1, which makes those two
  // cells tie as well although their raw logits differ.
  const Case cases[] = {
      {"single_maximum_then_no_peak",
       {{-5, -2, -1, -2}, {-4, -1, 0, -1}, {-5, -2, -1, -2}, {-8, -5, -4, -5}}, 3, {{1, 2}}},
      {"corner_peak_is_not_suppressed_by_the_border",
       {{3, 1, 0}, {1, 0, -1}, {0, -1, -2}}, 2, {{0, 0}}},
      {"two_separate_peaks_by_score", {{1, -3, -3, -3, 2}, {-3, -3, -3, -3, -3}}, 2,
       {{0, 4}, {0, 0}}},
      {"plateau_cells_are_all_peaks", {{-5, 3, 3, -5}, {-5, -5, -5, -5}}, 3, {{0, 1}, {0, 2}}},
      {"saturated_logits_tie_as_well", {{-5, 30, 40, -5}}, 2, {{0, 1}, {0, 2}}},
  };
  auto model = tiny();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Maps maps = one_class(c.logits);
    const auto out = model->decode(maps.logits, maps.offsets, maps.subpixel, c.n);
    EXPECT_EQ(out.pred_logits.sizes().vec(), (Shape{1, c.n, 1}));
    const auto got = selected_cells(out, maps.logits.size(2), maps.logits.size(3));
    // Each selected slot carries the raw logit of its own cell.
    for (std::size_t s = 0; s < got.size(); ++s) {
      const auto [j, i] = got[s];
      EXPECT_EQ(out.pred_logits[0][static_cast<std::int64_t>(s)][0].item<float>(),
                maps.logits[0][0][j][i].item<float>());
    }
    auto sorted = got;
    // Tied cases list their cells in row and column order and are sorted to match. The others stay
    // unsorted, because sorting would hide a wrong score order: {0, 4} with logit 2 has to come
    // before {0, 0} with logit 1.
    const bool tie = std::string(c.name).starts_with("plateau") ||
                     std::string(c.name).starts_with("saturated");
    if (tie) std::sort(sorted.begin(), sorted.end());  // equal scores: any order
    EXPECT_EQ(sorted, c.want);
  }
}

TEST(TavrinCenterNetDecode, SlotsWithoutAPeakCarryNoScore) {
  // One local maximum and N = 3: the two further selections are suppressed cells, among
  // them neighbours of the peak with raw logits nearly as high.
  const Maps maps = one_class({{2.9f, 2.9f, 2.9f}, {2.9f, 3.0f, 2.9f}, {2.9f, 2.9f, 2.9f}});
  const auto out = tiny()->decode(maps.logits, maps.offsets, maps.subpixel, 3);
  EXPECT_FLOAT_EQ(out.pred_logits[0][0][0].item<float>(), 3.0f);
  // Slots 1 and 2 must hold exactly NEG_LOGIT and not the 2.9 of some suppressed cell, which would
  // pass for a confident detection.
  EXPECT_TRUE(torch::equal(out.pred_logits[0].slice(0, 1),
                           torch::full({2, 1}, static_cast<float>(NEG_LOGIT))));
}

TEST(TavrinCenterNetDecode, SlotsBeyondTheCellsAreEmpty) {
  // Used for its offsets and sub-pixel maps on a 4 x 4 grid; the flat logits are replaced by
  // random ones on the next line.
  Maps maps = one_class(std::vector<std::vector<float>>(4, std::vector<float>(4, 0.0f)));
  maps.logits = torch::randn({1, 1, 4, 4});
  auto model = tiny();
  const auto out = model->decode(maps.logits, maps.offsets, maps.subpixel, 100);
  EXPECT_EQ(out.pred_logits.sizes().vec(), (Shape{1, 100, 1}));
  // Sixteen cells can fill at most 16 of the 100 slots, which leaves 84 rows of padding.
  EXPECT_TRUE(torch::equal(out.pred_logits[0].slice(0, 16),
                           torch::full({84, 1}, static_cast<float>(NEG_LOGIT))));
  EXPECT_TRUE(torch::equal(out.pred_points[0].slice(0, 16), torch::zeros({84, 4, 2})));
  // The first 16 slots carry real positions even where the cell was no peak. The smallest possible
  // coordinate is 0.5 / 4 = 0.125, so zero marks padding here.
  EXPECT_GT(out.pred_points[0].slice(0, 0, 16).min().item<float>(), 0.0f);
  EXPECT_EQ(model->num_instances, 3);  // the call's count is for that call only

  const auto five = model->decode(maps.logits, maps.offsets, maps.subpixel, 5);
  EXPECT_EQ(five.pred_points.sizes().vec(), (Shape{1, 5, 4, 2}));
  const auto own = model->decode(maps.logits, maps.offsets, maps.subpixel);
  EXPECT_EQ(own.pred_points.sizes().vec(), (Shape{1, 3, 4, 2}));
}

TEST(TavrinCenterNetDecode, SelectedClassGetsItsRawLogitAndTheOthersNegLogit) {
  // Three class channels, although the model was built for two: decode takes the number of classes
  // from the logits it is given.
  auto logits = torch::full({1, 3, 2, 2}, -6.0f);
  logits[0][2][1][0] = 1.5f;  // the best cell of the batch, in class index 2
  const auto out = tiny()->decode(logits, torch::zeros({1, 8, 2, 2}),
                                  torch::full({1, 2, 2, 2}, 0.5), 1);
  // The classes that were not selected read -10000 and not their raw -6, so a slot stands for a
  // single class.
  EXPECT_TRUE(torch::equal(out.pred_logits,
                           torch::tensor({-10000.0f, -10000.0f, 1.5f}).view({1, 1, 3})));
}

TEST(TavrinCenterNetDecode, VerticesAreMidpointPlusOffsetClampedPerCoordinate) {
  // A 2 x 4 grid, so that a swap of width and height shows; the peak at row 1, column 3.
  auto logits = torch::full({1, 1, 2, 4}, -4.0f);
  logits[0][0][1][3] = 2.0f;
  auto subpixel = torch::zeros({1, 2, 2, 4});
  subpixel[0][0][1][3] = 0.25f;
  subpixel[0][1][1][3] = 0.75f;
  auto offsets = torch::zeros({1, 8, 2, 4});
  // Offsets from the midpoint (0.8125, 0.875), chosen to leave the image in three places. Point 1
  // has x = 1.3125, cut to 1, and y = 0.775; point 2 has x = -1.1875, cut to 0; point 3 has y =
  // 1.375, cut to 1. The other coordinate of each point keeps its value.
  const float off[4][2] = {{0.0f, 0.0f}, {0.5f, -0.1f}, {-2.0f, 0.0f}, {0.1f, 0.5f}};
  for (int p = 0; p < 4; ++p) {
    // x and y alternate along the channels, so point p owns channels 2p and 2p + 1.
    offsets[0][2 * p][1][3] = off[p][0];
    offsets[0][2 * p + 1][1][3] = off[p][1];
  }
  const auto out = tiny()->decode(logits, offsets, subpixel, 1);
  // Midpoint ((3 + 0.25) / 4, (1 + 0.75) / 2) = (0.8125, 0.875).
  const auto want =
      torch::tensor({0.8125f, 0.875f, 1.0f, 0.775f, 0.0f, 0.875f, 0.9125f, 1.0f}).view({1, 1, 4, 2});
  EXPECT_TRUE(torch::allclose(out.pred_points, want, 0.0, 1e-6)) << out.pred_points;
}

TEST(TavrinCenterNetDecode, ErrorsAndGradientFreedom) {
  auto model = tiny();
  // The model's p_max of 4 asks for 8 offset channels. The message gives both counts, even though
  // one of them is right.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        model->decode(torch::zeros({1, 1, 4, 4}), torch::zeros({1, 6, 4, 4}),
                      torch::zeros({1, 2, 4, 4}));
      },
      "offsets must have 8 channels and subpixel 2, got 6 / 2"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        model->decode(torch::zeros({1, 1, 4, 4}), torch::zeros({1, 8, 4, 4}),
                      torch::zeros({1, 3, 4, 4}));
      },
      "offsets must have 8 channels and subpixel 2, got 8 / 3"));
  // Logits without a batch dimension fail when their shape is taken apart, before the channel
  // counts come into play.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        model->decode(torch::zeros({1, 4, 4}), torch::zeros({1, 8, 4, 4}),
                      torch::zeros({1, 2, 4, 4}));
      },
      "not enough values to unpack (expected 4, got 3)"));

  // Inputs that do require gradients: the result must be cut off from them also when decode is
  // called directly and not through forward.
  const auto logits = torch::randn({1, 2, 4, 4}, torch::requires_grad());
  const auto offsets = torch::randn({1, 8, 4, 4}, torch::requires_grad());
  const auto out = model->decode(logits, offsets, torch::rand({1, 2, 4, 4}));
  EXPECT_FALSE(out.pred_logits.requires_grad());
  EXPECT_FALSE(out.pred_points.requires_grad());
}

TEST(TavrinCenterNet, ParamGroupsByKindAndDecay) {
  auto model = tiny();
  const auto groups = model->param_groups(1e-3);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front().name, "backbone_decay");  // conv1.weight comes first
  std::vector<std::string> names;
  std::size_t counted = 0;
  std::set<const void*> seen;
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    names.push_back(g.name);
    const bool backbone = g.name.starts_with("backbone");
    // "main_decay" and "main_no_decay" share the ending "_decay", so the test has to look for the
    // longer one.
    const bool decay = !g.name.ends_with("no_decay");
    EXPECT_DOUBLE_EQ(g.lr, backbone ? 1e-4 : 1e-3);
    EXPECT_DOUBLE_EQ(g.lr_mult, backbone ? 0.1 : 1.0);
    EXPECT_EQ(g.weight_decay, decay ? 1e-4 : 0.0);
    for (const auto& p : g.params) {
      // In this model the number of dimensions separates the two kinds: convolution weights have
      // four, norm weights and biases one.
      EXPECT_EQ(p.dim() > 1, decay);
      seen.insert(p.unsafeGetTensorImpl());
      ++counted;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"backbone_decay", "backbone_no_decay",
                                             "main_decay", "main_no_decay"}));
  // Equal counts mean that no parameter was left out, and equal set size means that none sits in
  // two groups, where an optimiser would update it twice.
  EXPECT_EQ(counted, model->parameters().size());
  EXPECT_EQ(seen.size(), counted);

  // The offsets multiplier has nothing to act on; a zero backbone multiplier keeps the groups.
  const auto scaled = model->param_groups(1e-3, {.lr_backbone_mult = 0.0, .lr_offsets_mult = 5.0});
  ASSERT_EQ(scaled.size(), groups.size());
  // A zero rate still leaves the backbone groups in the list, with the same parameters as before.
  EXPECT_EQ(scaled[0].lr, 0.0);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(scaled[i].params.size(), groups[i].params.size());
  }
}

TEST(TavrinCenterNet, ParamGroupsFollowTheNameRules) {
  auto model = tiny();
  // Frozen parameters are left out and groups without parameters are dropped. With the whole model
  // frozen, the groups found further down can hold nothing but the two tensors added there.
  for (auto& p : model->parameters()) p.set_requires_grad(false);
  EXPECT_TRUE(model->param_groups(1e-3).empty());

  // Parameters whose names probe the rules: a 2-D ".bias" ending, "bias" inside a 2-D name,
  // and a name that starts with the word backbone but not with "backbone.".
  auto extra = std::make_shared<torch::nn::Module>();
  const auto bias2d = extra->register_parameter("bias", torch::zeros({2, 2}));
  const auto biased = extra->register_parameter("biased_weight", torch::zeros({2, 2}));
  model->register_module("backbone_extra", extra);
  const auto groups = model->param_groups(1e-3);
  ASSERT_EQ(groups.size(), 2u);
  // Groups stand in the order of their first parameter. The 2-D tensor escapes decay because its
  // name ends in ".bias", and "backbone_extra" counts as main because the rule wants the dot after
  // "backbone".
  EXPECT_EQ(groups[0].name, "main_no_decay");  // backbone_extra.bias comes first
  ASSERT_EQ(groups[0].params.size(), 1u);
  EXPECT_TRUE(groups[0].params[0].is_same(bias2d));
  // "biased_weight" merely contains the word, so its two dimensions decide and it is decayed.
  EXPECT_EQ(groups[1].name, "main_decay");
  ASSERT_EQ(groups[1].params.size(), 1u);
  EXPECT_TRUE(groups[1].params[0].is_same(biased));
}

TEST(TavrinCenterNet, TheFactoryBuildsIt) {
  Json cfg = config::DEFAULTS;
  cfg["model"] = tiny_section();
  const auto model = build_model(roads(), cfg);
  // The factory's return type does not show which model was built; the cast gives null for any
  // other class.
  const auto* center = dynamic_cast<const TavrinCenterNetImpl*>(model.get());
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(center->d_model, 32);
  // A changed DETR key must be refused through the factory as well, which shows that the section
  // reaches the model's own checks.
  cfg["model"]["nhead"] = 2;
  EXPECT_THROW(build_model(roads(), cfg), core::ValueError);
}

}  // namespace
}  // namespace quoril_tavrin::models
