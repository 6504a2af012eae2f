/*
 * Exercises the whole detector on a scaled-down configuration, from reading the section to the
 * gradients and optimiser groups. Tests start from tiny_section, apply a small edit to the JSON
 * and build a model on the roads labelspace, so a case states only what differs from the base. The
 * configuration tests compare full error messages, which fixes both the wording and the order of
 * the checks. The later tests run random images through forward, with targets_for supplying lines
 * where denoising is wanted, and check shapes, optional outputs and agreement between branches.
 * Expected sizes follow from three instances, four vertex slots, two classes and two decoder
 * layers.
 */
#include "quoril_tavrin/models/tavrin_detr.hpp"

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "support/expect_error.hpp"

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include <functional>
#include <set>
#include <string>
#include <vector>
#include "support/labelspaces.hpp"

namespace quoril_tavrin::models {
namespace {

using core::Json;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;
using Edit = std::function<void(Json&)>;

using quoril_tavrin::testing::roads;

// The default section scaled down: tiny ResNet, width 32, two decoder layers, three lines.
Json tiny_section(const Edit& edit = {}) {
  Json m = config::DEFAULTS["model"];
  m["backbone"] = "resnet_tiny";
  m["d_model"] = 32;
  m["nhead"] = 4;
  m["dim_feedforward"] = 64;
  m["decoder_layers"] = 2;
  m["deformable_points"] = 2;
  m["num_instances"] = 3;
  // The edit runs last so that it can override or erase the scaled-down values too. The test for
  // emptiness is needed because calling an empty std::function throws.
  if (edit) edit(m);
  return m;
}

TavrinDETR tiny(const Edit& edit = {}) { return TavrinDETR(roads(), tiny_section(edit)); }

// This replaces the whole denoising section, so settings other than enabled fall back to the
// generator's defaults.
void enable_dn(Json& m) { m["denoising"] = {{"enabled", true}}; }

// Two images; the first holds lines at positions 0 and 2, the second one line at position 1.
TargetBatch targets_for(bool any_real = true) {
  TargetBatch t;
  t.labels = torch::tensor({{1, 0, 2}, {0, 1, 0}}, torch::kInt64);
  // With any_real false the mask is cleared while labels and points stay filled in, so code that
  // looks at labels instead of the mask would still see lines.
  t.inst_mask = torch::tensor({{true, false, true}, {false, true, false}}) & any_real;
  t.points = torch::rand({2, 3, 4, 2});
  // The counts agree with the labels: class 1 has 4 points, class 2 has 2, and unused positions
  // have 0. They must stay in step with the labelspace's n_points_table.
  t.n_points = torch::tensor({{4, 0, 2}, {0, 4, 0}}, torch::kInt64);
  return t;
}

// At the default 64 x 64 the four backbone levels are 16, 8, 4 and 2 cells wide, so even the
// coarsest is not a single cell.
torch::Tensor images(std::int64_t b = 2, std::int64_t h = 64, std::int64_t w = 64) {
  return torch::rand({b, 3, h, w});
}

// Only neighbouring repeats are merged, so a prefix that came back after another one would be
// listed twice and the order check would notice. A name without a dot, such as level_embed, is
// kept whole because find returns npos.
std::vector<std::string> top_level_prefixes(const torch::nn::Module& m) {
  std::vector<std::string> out;
  for (const auto& item : m.named_parameters()) {
    const std::string top = item.key().substr(0, item.key().find('.'));
    if (out.empty() || out.back() != top) out.push_back(top);
  }
  return out;
}

// Several cases break two rules at once, and the expected message shows which check has to come
// first: unknown keys, then missing keys, then the denoising keys, then p_max.
TEST(TavrinDETR, ConfigurationErrorsInTheirOrder) {
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  const Case cases[] = {
      {"unknown_keys_sorted",
       [](Json& m) {
         // The keys go in as zzz, foo but are reported as foo, zzz, so the message does not depend
         // on insertion order.
         m["zzz"] = 1;
         m["foo"] = 2;
       },
       "unknown model config keys: ['foo', 'zzz']"},
      {"unknown_before_missing",
       [](Json& m) {
         // Both an unknown and a missing key are present, and only the unknown one may be
         // reported.
         m["zzz"] = 1;
         m.erase("d_model");
       },
       "unknown model config keys: ['zzz']"},
      {"missing_sorted",
       [](Json& m) {
         // All the missing keys are gathered into one message, sorted, instead of stopping at the
         // first.
         m.erase("nhead");
         m.erase("backbone");
         m.erase("denoising");
       },
       "model config is missing keys: ['backbone', 'denoising', 'nhead']"},
      {"missing_p_max_even_though_it_may_be_none", [](Json& m) { m.erase("p_max"); },
       "model config is missing keys: ['p_max']"},
      {"dn_unknown_even_when_disabled",
       [](Json& m) {
         // Disabling the section skips its values but not its key names, so a misspelt setting is
         // still reported.
         m["denoising"] = {{"enabled", false}, {"jitter", 1}, {"alpha", 2}};
       },
       "unknown model.denoising keys: ['alpha', 'jitter']"},
      {"dn_unknown_before_p_max",
       [](Json& m) {
         // p_max=1 would also be refused, being below the labelspace's 4, but the denoising keys
         // are checked earlier.
         m["denoising"] = {{"jitter", 1}};
         m["p_max"] = 1;
       },
       "unknown model.denoising keys: ['jitter']"},
      {"p_max_smaller", [](Json& m) { m["p_max"] = 3; },
       "model.p_max=3 is smaller than the labelspace p_max=4"},
      {"num_levels_over_backbone", [](Json& m) { m["num_levels"] = 5; },
       "model.num_levels=5 exceeds the 4 backbone levels"},
      {"num_levels_over_short_backbone",
       [](Json& m) {
         // The limit is the number of chosen stages, not the backbone's four: two indices give two
         // levels, so asking for three fails.
         m["out_indices"] = {2, 3};
         m["num_levels"] = 3;
       },
       "model.num_levels=3 exceeds the 2 backbone levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>([&] { tiny(c.edit); }, c.message));
  }
  // This calls the constructor directly because tiny_section can only produce a mapping.
  EXPECT_TRUE(throws_with<core::TypeError>([] { TavrinDETR(roads(), Json(5)); },
                                           "model config must be a mapping, not int"));
  EXPECT_TRUE(
      throws_with<core::TypeError>([] { tiny([](Json& m) { m["denoising"] = Json::array({1}); }); },
                                   "model.denoising must be a mapping, not list"));
  // Values are converted as they are read: a text width is refused by the conversion.
  EXPECT_THROW(tiny([](Json& m) { m["d_model"] = "wide"; }), core::ValueError);
}

TEST(TavrinDETR, ValuesAreCheckedBeforeAnythingIsBuiltWithTheKeyNamed) {
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  // The values are picked so that one rule decides. Width 30 is even but leaves 2 when divided by
  // 4 heads, while -8 passes both evenness and divisibility and falls only to the range check. For
  // nhead=0 the range check has to precede the division test, since an integer remainder by zero
  // is undefined. A NaN dropout needs care as well: it is neither below 0 nor at least 1, so two
  // plain out-of-range comparisons would let it through.
  const Case value_errors[] = {
      {"text_width", [](Json& m) { m["d_model"] = "wide"; },
       "model.d_model: invalid literal for int() with base 10: 'wide'"},
      {"dropout_above_one", [](Json& m) { m["dropout"] = 2; }, "model.dropout must be in [0, 1), got 2"},
      {"dropout_one", [](Json& m) { m["dropout"] = 1.0; }, "model.dropout must be in [0, 1), got 1"},
      {"dropout_nan", [](Json& m) { m["dropout"] = "nan"; }, "model.dropout must be in [0, 1), got nan"},
      {"heads_do_not_divide", [](Json& m) { m["d_model"] = 30; },
       "model.d_model=30 is not divisible by model.nhead=4: d_model must be divisible by n_heads"},
      {"no_heads", [](Json& m) { m["nhead"] = 0; }, "model.nhead must be >= 1, got 0"},
      {"negative_width", [](Json& m) { m["d_model"] = -8; }, "model.d_model must be >= 1, got -8"},
      {"odd_width_with_position_embedding",
       [](Json& m) {
         // 15 divides evenly by 3 heads, so evenness is the only rule left to refuse this width.
         m["d_model"] = 15;
         m["nhead"] = 3;
       },
       "model.d_model=15 must be even: the position embedding gives d_model / 2 features per axis"},
      {"no_feed_forward", [](Json& m) { m["dim_feedforward"] = 0; },
       "model.dim_feedforward must be >= 1, got 0"},
      {"no_levels", [](Json& m) { m["num_levels"] = 0; }, "model.num_levels must be >= 1, got 0"},
      {"no_decoder_layers", [](Json& m) { m["decoder_layers"] = 0; },
       "model.decoder_layers must be >= 1, got 0"},
      {"no_sampling_points", [](Json& m) { m["deformable_points"] = 0; },
       "model.deformable_points must be >= 1, got 0"},
      {"no_instances", [](Json& m) { m["num_instances"] = 0; }, "model.num_instances must be >= 1"},
      {"flat_heatmap", [](Json& m) { m["heatmap_sigma"] = 0; },
       "model.heatmap_sigma must be a finite number > 0, got 0"},
      {"unknown_backbone", [](Json& m) { m["backbone"] = "vgg"; },
       "model.backbone: unknown backbone 'vgg'; known backbones: ['resnet18', 'resnet34', "
       "'resnet50', 'resnet_tiny']"},
      {"bad_stage", [](Json& m) { m["out_indices"] = {1, 5}; },
       "model.out_indices: out_indices must be increasing stage indices within 1..4, got [1, 5]"},
      {"pretrained_without_a_file", [](Json& m) { m["pretrained"] = true; },
       "model.pretrained=True: pretrained backbone weights are read from a local file, and this "
       "names none; set the file's path (tavrin train --backbone-weights FILE); nothing is "
       "downloaded"},
      {"negative_groups",
       [](Json& m) { m["denoising"] = {{"enabled", true}, {"max_groups", -1}}; },
       "model.denoising.max_groups must be >= 0, got -1"},
      {"label_noise_above_one",
       [](Json& m) { m["denoising"] = {{"enabled", true}, {"label_noise", 1.5}}; },
       "model.denoising.label_noise must be in [0, 1], got 1.5"},
      {"infinite_point_noise",
       [](Json& m) { m["denoising"] = {{"enabled", true}, {"point_noise", "inf"}}; },
       "model.denoising.point_noise must be a finite number >= 0, got inf"},
  };
  for (const auto& c : value_errors) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>([&] { tiny(c.edit); }, c.message));
    // The same message must come from check_config, which is called without a model object, so a
    // caller can validate a section without paying for construction.
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { TavrinDETRImpl::check_config(roads(), tiny_section(c.edit)); }, c.message));
  }
  EXPECT_TRUE(throws_with<core::TypeError>(
      [] { tiny([](Json& m) { m["out_indices"] = nullptr; }); },
      "model.out_indices: 'NoneType' object is not iterable"));
  // Disabled denoising settings are not read at all.
  EXPECT_NO_THROW(tiny([](Json& m) { m["denoising"] = {{"enabled", false}, {"max_groups", -1}}; }));
  // An odd width is fine where nothing embeds positions.
  EXPECT_NO_THROW(tiny([](Json& m) {
    // The same 15 and 3 were refused above; only the number of coarse layers differs.
    m["d_model"] = 15;
    m["nhead"] = 3;
    m["coarse_self_attn_layers"] = 0;
  }));

  // Sizes the machine cannot hold are refused by the setting that makes them so, before a
  // single tensor is allocated (either would take terabytes).
  for (const auto& [key, value] : {std::pair{"d_model", 1'000'000}, std::pair{"num_instances", 100'000'000}}) {
    SCOPED_TRACE(key);
    try {
      // The key and value come from the loop, so both settings go through the same path and the
      // message must name the one that was changed.
      tiny([&](Json& m) { m[key] = value; });
      FAIL() << "built a model of " << key << " " << value;
    } catch (const core::MemoryError& e) {
      // Only the start of the message and one later phrase are compared, because the amounts in
      // between depend on the model and the machine.
      const std::string expected =
          std::string("model.") + key + "=" + std::to_string(value) + ": the model needs at least ";
      // rfind with start position 0 can match only at the very beginning, which makes this a
      // starts-with test.
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(" of memory and swap of this machine"), std::string::npos);
    }
  }
  // The full-size defaults must pass the same checks, including the memory estimate, without
  // building the model.
  EXPECT_NO_THROW(TavrinDETRImpl::check_config(roads(), config::DEFAULTS["model"]));
}

TEST(TavrinDETR, AcceptedSectionsAndResolvedValues) {
  {
    SCOPED_TRACE("name and heatmap_sigma may be left out");
    auto model = tiny([](Json& m) {
      m.erase("name");
      m.erase("heatmap_sigma");
    });
    // With the key erased the constructor supplies 2.0 itself; the next line shows that an
    // explicit value, here an integer, is taken over as a double.
    EXPECT_EQ(model->heatmap_sigma, 2.0);
    EXPECT_EQ(tiny([](Json& m) { m["heatmap_sigma"] = 3; })->heatmap_sigma, 3.0);
  }
  struct PCase {
    const char* name;
    Json p_max;
    std::int64_t want;
  };
  // A null p_max means the labelspace value of 4. Larger values are allowed and only add slots,
  // and text is converted as other numbers are.
  const PCase cases[] = {{"none_is_the_labelspace_value", nullptr, 4},
                         {"equal", 4, 4},
                         {"larger_widens_the_mask", 6, 6},
                         {"text_converted", "5", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = tiny([&](Json& m) { m["p_max"] = c.p_max; });
    EXPECT_EQ(model->p_max, c.want);
    // The number of queries grows with p_max, not with the points a class uses: p_max=6 gives 3 *
    // 6 = 18.
    EXPECT_EQ(model->num_queries(), 3 * c.want);
    EXPECT_TRUE(torch::equal(model->n_points_table, torch::tensor({0, 4, 2}, torch::kInt64)));
    // Row 0 has no valid slot, row 1 has the first 4 and row 2 the first 2. With p_max=6, columns
    // 4 and 5 therefore stay false in all three rows.
    auto want = torch::zeros({3, c.want}, torch::kBool);
    want[1].slice(0, 0, 4).fill_(true);
    want[2].slice(0, 0, 2).fill_(true);
    EXPECT_TRUE(torch::equal(model->valid_slot_mask, want));
  }
  auto model = tiny();
  EXPECT_EQ(model->num_classes, 2);
  EXPECT_EQ(model->d_model, 32);
  EXPECT_EQ(model->num_levels, 4);
  EXPECT_EQ(model->cross_attn, "deformable");
  EXPECT_EQ(model->decoder_layers, 2);
  EXPECT_FALSE(model->export_mode);
  // A new model is in training mode, so tests that want inference behaviour have to call eval or
  // train(false).
  EXPECT_TRUE(model->is_training());
}

TEST(TavrinDETR, OptionalMembersFollowTheSection) {
  struct Case {
    const char* name;
    Edit edit;
    bool coarse, level_embed, heatmap, dn;
  };
  // A negative layer count acts like zero, and the attention kind is compared with case intact:
  // "Dense" is accepted but gets no level embedding. A null, empty or disabled denoising section
  // leaves the generator out in the same way.
  const Case cases[] = {
      {"defaults", {}, true, false, true, false},
      {"no_coarse_layers", [](Json& m) { m["coarse_self_attn_layers"] = 0; }, false, false, true,
       false},
      {"negative_coarse_layers", [](Json& m) { m["coarse_self_attn_layers"] = -2; }, false, false,
       true, false},
      {"dense", [](Json& m) { m["cross_attn"] = "dense"; }, true, true, true, false},
      {"Dense_is_not_dense", [](Json& m) { m["cross_attn"] = "Dense"; }, true, false, true, false},
      {"no_heatmap", [](Json& m) { m["aux_heatmap"] = false; }, true, false, false, false},
      {"denoising_none", [](Json& m) { m["denoising"] = nullptr; }, true, false, true, false},
      {"denoising_empty", [](Json& m) { m["denoising"] = Json::object(); }, true, false, true,
       false},
      {"denoising_disabled",
       [](Json& m) {
         m["denoising"] = {{"enabled", false}, {"max_groups", 2}};
       },
       true, false, true, false},
      {"denoising_enabled", enable_dn, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = tiny(c.edit);
    // The members are inspected as holders first: an optional part that is switched off must be an
    // empty holder, since callers test is_empty before using it.
    EXPECT_EQ(!model->coarse_encoder.is_empty(), c.coarse);
    EXPECT_EQ(model->level_embed.defined(), c.level_embed);
    EXPECT_EQ(!model->heatmap_head.is_empty(), c.heatmap);
    EXPECT_EQ(!model->dn.is_empty(), c.dn);
    // Registration is checked separately from the holders. A part that exists but is not
    // registered would be missing from parameters and checkpoints, and a registered leftover would
    // add names to them.
    const auto children = model->named_children();
    EXPECT_EQ(children.contains("coarse_encoder"), c.coarse);
    EXPECT_EQ(children.contains("heatmap_head"), c.heatmap);
    EXPECT_EQ(children.contains("dn"), c.dn);
    // Passing false limits the list to the model's own parameters, so a submodule's name cannot
    // satisfy the check.
    EXPECT_EQ(model->named_parameters(false).contains("level_embed"), c.level_embed);
  }
  auto dense = tiny([](Json& m) { m["cross_attn"] = "dense"; });
  // There is one row per feature level and one column per model feature, 4 by 32 here.
  EXPECT_EQ(dense->level_embed.sizes().vec(), (Shape{4, 32}));
  EXPECT_TRUE(dense->level_embed.requires_grad());

  auto dn = tiny(enable_dn);
  // enable_dn sets nothing but enabled, so these are the values used for absent keys. p_max is the
  // exception: it comes from the model, not from the denoising section.
  EXPECT_EQ(dn->dn->label_noise, 0.2);
  EXPECT_EQ(dn->dn->point_noise, 0.03);
  EXPECT_EQ(dn->dn->neg_scale, 2.0);
  EXPECT_EQ(dn->dn->max_instances, 40);
  EXPECT_EQ(dn->dn->max_groups, 5);
  EXPECT_EQ(dn->dn->p_max, 4);
  auto tuned = tiny([](Json& m) {
    // The number 1 counts as true and the text "3" becomes an integer, so these settings are
    // converted like the top-level ones.
    m["denoising"] = {{"enabled", 1}, {"label_noise", 0}, {"max_groups", "3"}};
  });
  EXPECT_EQ(tuned->dn->label_noise, 0.0);
  EXPECT_EQ(tuned->dn->max_groups, 3);

  for (const std::int64_t layers : {1, 3}) {
    SCOPED_TRACE(layers);
    // Each decoder layer has its own class head, which is what split_outputs relies on when it
    // indexes heads by layer.
    EXPECT_EQ(tiny([&](Json& m) { m["decoder_layers"] = layers; })->class_heads->size(),
              static_cast<std::size_t>(layers));
  }
}

// Dense attention and denoising are both switched on so that all the optional members take part in
// the order.
TEST(TavrinDETR, WeightNamesFollowTheMemberOrder) {
  auto model = tiny([](Json& m) {
    m["cross_attn"] = "dense";
    enable_dn(m);
  });
  // The model's own parameter precedes those of its submodules, which follow in registration
  // order. Registering members in another order changes this list and with it the order of the
  // optimiser groups and of the saved state.
  EXPECT_EQ(
      top_level_prefixes(*model),
      (std::vector<std::string>{"level_embed", "backbone", "neck", "coarse_encoder", "query_embed",
                                "decoder", "class_heads", "heatmap_head", "dn"}));
  const auto params = model->named_parameters();
  // The sizes tie back to the section: 2 classes by width 32 for a class head, 4 vertex slots for
  // pt_content, and one row more than the 2 classes for the denoising label embedding.
  const std::pair<const char*, Shape> named[] = {
      {"class_heads.1.proj.weight", {2, 32}},     {"query_embed.ref_init.bias", {2}},
      {"query_embed.pt_content.weight", {4, 32}}, {"dn.label_embed.weight", {3, 32}},
      {"dn.dn_indicator.weight", {1, 32}},        {"heatmap_head.out.weight", {2, 128, 1, 1}},
      {"backbone.conv1.weight", {8, 3, 7, 7}}};
  for (const auto& [name, shape] : named) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(params.contains(name));
    EXPECT_EQ(params[name].sizes().vec(), shape);
  }
  const auto state = engine::state_dict(*model);
  // The state also holds buffers. The two lookup tables come right after the model's own parameter
  // and before the entries of its submodules.
  EXPECT_EQ(state.keys()[0], "level_embed");
  EXPECT_EQ(state.keys()[1], "n_points_table");
  EXPECT_EQ(state.keys()[2], "valid_slot_mask");
}

TEST(TavrinDETR, NumParamsCountsFrozenParametersUnlessAsked) {
  auto model = tiny();
  std::int64_t all = 0, frozen = 0;
  for (const auto& p : model->parameters()) all += p.numel();
  EXPECT_EQ(model->num_params(), all);
  EXPECT_EQ(model->num_params(true), all);
  for (auto& p : model->backbone->parameters()) {
    // Freezing happens after the total was taken, so the plain count must stay at that total while
    // the trainable count drops by exactly the frozen elements.
    p.set_requires_grad(false);
    frozen += p.numel();
  }
  EXPECT_EQ(model->num_params(), all);
  EXPECT_EQ(model->num_params(/*trainable_only=*/true), all - frozen);
}

TEST(TavrinDETR, OutputContractPerMode) {
  struct Case {
    const char* name;
    Edit edit;
    bool training, with_targets, any_real, export_mode;
    bool want_heatmap, want_dn;
  };
  // Denoising output needs five things together: a generator, training mode, targets, at least one
  // real line and export mode off. The first five rows take away one of them at a time; the
  // remaining rows satisfy them all and vary the attention kind and the heatmap. Export mode also
  // drops the heatmap and the auxiliary layers.
  const Case cases[] = {
      {"eval_with_targets", enable_dn, false, true, true, false, true, false},
      {"train_without_generator", {}, true, true, true, false, true, false},
      {"train_without_targets", enable_dn, true, false, true, false, true, false},
      {"train_batch_without_lines", enable_dn, true, true, false, false, true, false},
      {"train_export_mode", enable_dn, true, true, true, true, false, false},
      {"train_denoising", enable_dn, true, true, true, false, true, true},
      {"train_denoising_dense",
       [](Json& m) {
         enable_dn(m);
         m["cross_attn"] = "dense";
       },
       true, true, true, false, true, true},
      {"train_denoising_no_heatmap",
       [](Json& m) {
         enable_dn(m);
         m["aux_heatmap"] = false;
       },
       true, true, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = tiny(c.edit);
    // Both switches are set after construction because they belong to the model's state and not to
    // its configuration.
    model->train(c.training);
    model->set_export_mode(c.export_mode);
    const auto targets = targets_for(c.any_real);
    // A null pointer stands for a call without targets. The batch outlives the call because it is
    // a local of this loop pass.
    const auto out = model->forward(images(), c.with_targets ? &targets : nullptr);
    EXPECT_EQ(out.pred_logits.sizes().vec(), (Shape{2, 3, 2}));
    EXPECT_EQ(out.pred_points.sizes().vec(), (Shape{2, 3, 4, 2}));
    EXPECT_EQ(out.pred_logits.scalar_type(), torch::kFloat32);
    EXPECT_EQ(out.pred_points.scalar_type(), torch::kFloat32);
    EXPECT_TRUE(((out.pred_points >= 0) & (out.pred_points <= 1)).all().item<bool>());
    // The last decoder layer is the main output, so two layers leave one auxiliary result. The
    // assertion is fatal because later checks rely on these lengths.
    ASSERT_EQ(out.aux_outputs.size(), c.export_mode ? 0u : 1u);
    for (const auto& layer : out.aux_outputs) {
      EXPECT_EQ(layer.pred_logits.sizes().vec(), (Shape{2, 3, 2}));
      EXPECT_EQ(layer.pred_points.sizes().vec(), (Shape{2, 3, 4, 2}));
    }
    ASSERT_EQ(out.heatmap_logits.has_value(), c.want_heatmap);
    if (c.want_heatmap) {
      // The heatmap has one channel per class at a quarter of the image size: 64 / 4 = 16.
      EXPECT_EQ(out.heatmap_logits->sizes().vec(), (Shape{2, 2, 16, 16}));
      EXPECT_EQ(out.heatmap_logits->scalar_type(), torch::kFloat32);
    }
    ASSERT_EQ(out.dn_outputs.has_value(), c.want_dn);
    if (c.want_dn) {
      // Two images with 2 and 1 lines: 2 slots, 5 groups, 20 copies of 4 point queries.
      const auto& dn = *out.dn_outputs;
      EXPECT_EQ(dn.dn_meta.num_groups, 5);
      // The larger image has 2 lines, so both images get 2 slots, and a group holds twice that
      // many copies: 2 * 2 = 4. Five groups then give 5 * 4 = 20.
      EXPECT_EQ(dn.dn_meta.dn_per_group, 4);
      EXPECT_EQ(dn.dn_meta.num_instances, 20);
      EXPECT_EQ(dn.pred_logits.sizes().vec(), (Shape{2, 20, 2}));
      EXPECT_EQ(dn.pred_points.sizes().vec(), (Shape{2, 20, 4, 2}));
      ASSERT_EQ(dn.aux_outputs.size(), 1u);
      EXPECT_EQ(dn.aux_outputs[0].pred_logits.sizes().vec(), (Shape{2, 20, 2}));
      // Entries are positions in the target batch, so the gap at position 1 of the first image is
      // skipped, giving 0 and 2. The second image has one line, and its spare slot is marked -1.
      EXPECT_TRUE(torch::equal(dn.dn_meta.gt_index.slice(1, 0, 2),
                               torch::tensor({{0, 2}, {1, -1}}, torch::kInt64)));
    }
  }
}

TEST(TavrinDETR, DenoisingQueriesDoNotChangeTheMatchingOutputs) {
  for (const char* kind : {"deformable", "dense"}) {
    SCOPED_TRACE(kind);
    auto model = tiny([&](Json& m) {
      enable_dn(m);
      m["cross_attn"] = kind;
    });
    const auto x = images();
    const auto targets = targets_for();
    // The two passes share the model and the images and differ only in the targets, so a larger
    // difference would mean that matching queries can see the denoising ones. The tolerance leaves
    // room for rounding when more queries are processed together.
    const auto plain = model->forward(x);
    const auto with_dn = model->forward(x, &targets);
    ASSERT_TRUE(with_dn.dn_outputs.has_value());
    EXPECT_TRUE(torch::allclose(plain.pred_logits, with_dn.pred_logits, 1e-5, 1e-5));
    EXPECT_TRUE(torch::allclose(plain.pred_points, with_dn.pred_points, 1e-5, 1e-5));
    EXPECT_TRUE(torch::allclose(plain.aux_outputs[0].pred_logits,
                                with_dn.aux_outputs[0].pred_logits, 1e-5, 1e-5));
  }
}

TEST(TavrinDETR, OneDecoderLayerHasNoAuxiliaryLayers) {
  auto model = tiny([](Json& m) {
    enable_dn(m);
    // The only layer is the main output, so nothing remains for the auxiliary lists, either for
    // the matching queries or for the denoising ones.
    m["decoder_layers"] = 1;
  });
  const auto targets = targets_for();
  const auto out = model->forward(images(), &targets);
  EXPECT_TRUE(out.aux_outputs.empty());
  // This has to be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(out.dn_outputs.has_value());
  EXPECT_TRUE(out.dn_outputs->aux_outputs.empty());
}

TEST(TavrinDETR, HeatmapSeesTheNecksMapWhenTheEncoderReplacesTheOnlyLevel) {
  auto model = tiny([](Json& m) {
    // With a single level the finest map is also the one the coarse encoder works on. Using more
    // levels would hide the difference, because the encoder would then leave the finest map alone.
    m["out_indices"] = {1};
    m["num_levels"] = 1;
  });
  ASSERT_FALSE(model->coarse_encoder.is_empty());
  // The maps are recomputed by hand below, so layers that behave differently in training must be
  // in inference mode for both runs to agree.
  model->eval();
  const torch::NoGradGuard no_grad;
  const auto x = images(1);
  const auto out = model->forward(x);
  // This repeats the model's steps in order: normaliser, backbone, then neck, whose first output
  // is the finest map.
  const auto finest =
      model->neck->forward(model->backbone->forward(model->normalizer->forward(x)))[0];
  ASSERT_TRUE(out.heatmap_logits.has_value());
  EXPECT_TRUE(
      torch::allclose(*out.heatmap_logits, model->heatmap_head->forward(finest), 1e-6, 1e-6));
  // The heatmap of the encoded map has to differ. Without this check the match above would prove
  // nothing if the encoder happened to leave its input unchanged.
  const auto encoded = model->coarse_encoder->forward(finest, model->pos2d->forward(finest));
  EXPECT_FALSE(torch::allclose(model->heatmap_head->forward(encoded), *out.heatmap_logits));
}

TEST(TavrinDETR, LevelSizesAreCachedPerResolutionAndDevice) {
  auto model = tiny();
  const auto ref = torch::zeros({1, 2});
  // Shapes are written height first. For a 64 x 96 image the finest level is 64 / 4 = 16 by 96 / 4
  // = 24, and each further level halves both.
  const SpatialShapes at64x96 = {{16, 24}, {8, 12}, {4, 6}, {2, 3}};
  const auto first = model->level_wh(at64x96, ref);
  // The table is width first, so {16, 24} becomes the row {24, 16}.
  EXPECT_TRUE(torch::equal(
      first, torch::tensor({{24.0f, 16.0f}, {12.0f, 8.0f}, {6.0f, 4.0f}, {3.0f, 2.0f}})));
  EXPECT_EQ(first.scalar_type(), torch::kFloat32);
  // is_same compares tensor identity, so an equal but newly built table would fail here.
  EXPECT_TRUE(model->level_wh(at64x96, ref).is_same(first));
  // A forward pass at the same size reuses the table; one at another size replaces it.
  model->forward(images(1, 64, 96));
  EXPECT_TRUE(model->level_wh(at64x96, ref).is_same(first));
  // Only one resolution is kept, so the 64 x 64 pass drops the 64 x 96 table. Asking for it again
  // must give a new tensor with the same values.
  model->forward(images(1, 64, 64));
  const auto rebuilt = model->level_wh(at64x96, ref);
  EXPECT_FALSE(rebuilt.is_same(first));
  EXPECT_TRUE(torch::equal(rebuilt, first));
}

TEST(TavrinDETR, SplitOutputsChecksTheDecoderResults) {
  auto model = tiny();
  // Twelve point queries are three instances of four vertices, matching the tiny section.
  const auto hs = torch::randn({1, 12, 32});
  const auto pts = torch::rand({1, 12, 2});
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        // The two lists pair up layer by layer, so a missing or surplus points tensor must be an
        // error and not silently shorten the result.
        model->split_outputs({hs, hs}, {pts}, 0, 12);
      },
      "zip() argument 2 is shorter than argument 1"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        model->split_outputs({hs}, {pts, pts}, 0, 12);
      },
      "zip() argument 2 is longer than argument 1"));
  EXPECT_TRUE(throws_with<core::IndexError>(
      [&] {
        // The list lengths agree this time, but the model has two class heads, so the third layer
        // finds none at index 2.
        model->split_outputs({hs, hs, hs}, {pts, pts, pts}, 0, 12);
      },
      "index 2 is out of range"));
  // The range 0 to 5 holds five point queries, which cannot be cut into groups of four.
  EXPECT_TRUE(throws_with<core::ValueError>([&] { model->split_outputs({hs}, {pts}, 0, 5); },
                                            "5 point queries is not a multiple of p_max=4"));
  // The range 4 to 12 skips the first instance and leaves 8 point queries, which make 8 / 4 = 2
  // instances. The same call can therefore pick out part of a longer query sequence.
  const auto layers = model->split_outputs({hs, hs}, {pts, pts}, 4, 12);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[1].pred_logits.sizes().vec(), (Shape{1, 2, 2}));
  EXPECT_TRUE(torch::equal(layers[1].pred_points, pts.slice(1, 4, 12).view({1, 2, 4, 2})));
  // The second layer must go through the second head. Comparing with head 1 directly would fail if
  // one head served both layers.
  EXPECT_TRUE(torch::equal(layers[1].pred_logits,
                           model->class_heads->at<ClassHeadImpl>(1).forward(hs.slice(1, 4, 12))));
}

TEST(TavrinDETR, BackwardReachesEveryBranch) {
  auto model = tiny([](Json& m) {
    enable_dn(m);
    m["cross_attn"] = "dense";
  });
  const auto targets = targets_for();
  // The sum backpropagated below takes in an auxiliary output on purpose: head 0 serves the first
  // layer, and its logits do not appear in the main output. The denoising terms do the same for
  // the generator's embeddings.
  const auto out = model->forward(images(), &targets);
  ASSERT_TRUE(out.dn_outputs.has_value());
  (out.pred_logits.sum() + out.pred_points.sum() + out.heatmap_logits->sum() +
   out.aux_outputs[0].pred_logits.sum() + out.dn_outputs->pred_logits.sum() +
   out.dn_outputs->pred_points.sum())
      .backward();
  const auto params = model->named_parameters();
  for (const char* name :
       {"level_embed", "backbone.conv1.weight", "neck.output_convs.0.weight",
        "coarse_encoder.layers.0.linear1.weight", "query_embed.pt_content.weight",
        "query_embed.inst_content.weight", "class_heads.0.proj.weight", "heatmap_head.out.bias",
        "dn.label_embed.weight", "dn.dn_indicator.weight"}) {
    SCOPED_TRACE(name);
    const auto grad = params[name].grad();
    ASSERT_TRUE(grad.defined());
    // A defined gradient can still be all zeros, so its size is checked as well to show that a
    // signal arrived.
    EXPECT_GT(grad.abs().sum().item<float>(), 0.0f);
  }
}

// Tensors are matched by identity, since different parameters can hold equal values, for instance
// biases that all start at zero. The marker returned at the end turns a missing parameter into a
// readable mismatch.
std::string group_of(const std::vector<ParamGroup>& groups, const torch::Tensor& p) {
  for (const auto& g : groups) {
    for (const auto& q : g.params) {
      if (q.is_same(p)) return g.name;
    }
  }
  return "<none>";
}

TEST(TavrinDETR, ParamGroupsSplitByKindAndDecay) {
  auto model = tiny(enable_dn);
  const auto groups = model->param_groups(1e-4);
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"backbone_decay", "backbone_no_decay", "main_decay",
                                      "main_no_decay", "offsets_decay", "offsets_no_decay"}));
  // The set collects tensor identities and the counter collects entries. Both are needed: if one
  // parameter were listed twice and another left out, the total would still be right but the set
  // would be smaller.
  std::set<const void*> seen;
  std::size_t total = 0;
  for (const auto& g : groups) {
    SCOPED_TRACE(g.name);
    EXPECT_FALSE(g.params.empty());
    const bool backbone = g.name.starts_with("backbone");
    const bool offsets = g.name.starts_with("offsets");
    // Without options, the backbone and the offsets learn at a tenth of the base rate: 1e-4 * 0.1
    // = 1e-5.
    const double mult = backbone || offsets ? 0.1 : 1.0;
    EXPECT_EQ(g.lr_mult, mult);
    EXPECT_EQ(g.lr, 1e-4 * mult);
    // The suffix of the group name decides the decay. The value 1e-4 is the default decay and
    // equals the base rate only by coincidence of this call.
    EXPECT_EQ(g.weight_decay, g.name.ends_with("_no_decay") ? 0.0 : 1e-4);
    for (const auto& p : g.params) seen.insert(p.unsafeGetTensorImpl());
    total += g.params.size();
  }
  EXPECT_EQ(total, model->parameters().size());
  EXPECT_EQ(seen.size(), total);

  const auto params = model->named_parameters();
  // The placement depends on more than the top-level name. Biases, normalisation weights and
  // embedding tables get no decay even when they are matrices. Sampling offsets are split from the
  // attention weights of the same module, and ref_init joins the offsets although it belongs to
  // the query embedding.
  const std::pair<const char*, const char*> placed[] = {
      {"backbone.conv1.weight", "backbone_decay"},
      {"backbone.bn1.weight", "backbone_no_decay"},
      {"backbone.layer1.0.bn1.bias", "backbone_no_decay"},
      {"decoder.layers.0.cross_attn.sampling_offsets.weight", "offsets_decay"},
      {"decoder.layers.1.cross_attn.sampling_offsets.bias", "offsets_no_decay"},
      {"query_embed.ref_init.weight", "offsets_decay"},
      {"query_embed.ref_init.bias", "offsets_no_decay"},
      {"query_embed.inst_pos.weight", "main_no_decay"},
      {"query_embed.pt_content.weight", "main_no_decay"},
      {"dn.label_embed.weight", "main_no_decay"},
      {"dn.dn_indicator.weight", "main_no_decay"},
      {"decoder.layers.0.norm1.weight", "main_no_decay"},
      {"decoder.layers.0.cross_attn.attention_weights.weight", "main_decay"},
      {"class_heads.0.proj.weight", "main_decay"},
      {"heatmap_head.out.weight", "main_decay"},
      {"heatmap_head.net.1.weight", "main_no_decay"},
  };
  for (const auto& [name, group] : placed) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(params.contains(name));
    EXPECT_EQ(group_of(groups, params[name]), group);
  }

  auto dense = tiny([](Json& m) { m["cross_attn"] = "dense"; });
  // A base rate of 2 gives rates of 1.0, 0.5 and 2.0 for backbone, offsets and the rest, so a
  // multiplier applied to the wrong kind shows up.
  const auto dense_groups = dense->param_groups(
      2, {.lr_backbone_mult = 0.5, .lr_offsets_mult = 0.25, .weight_decay = 0.05});
  ASSERT_FALSE(dense_groups.empty());
  // The groups appear in the order in which their first parameter is met, not sorted by name. Here
  // level_embed comes first, so main_no_decay leads, whereas the earlier model starts with the
  // backbone.
  EXPECT_EQ(dense_groups[0].name, "main_no_decay");
  EXPECT_TRUE(dense_groups[0].params[0].is_same(dense->level_embed));
  for (const auto& g : dense_groups) {
    SCOPED_TRACE(g.name);
    const double mult = g.name.starts_with("backbone")  ? 0.5
                        : g.name.starts_with("offsets") ? 0.25
                                                        : 1.0;
    EXPECT_EQ(g.lr, 2.0 * mult);
    EXPECT_EQ(g.weight_decay, g.name.ends_with("_no_decay") ? 0.0 : 0.05);
  }
}

TEST(TavrinDETR, ParamGroupsLeaveOutFrozenParameters) {
  auto model = tiny();
  for (auto& p : model->backbone->parameters()) p.set_requires_grad(false);
  const auto groups = model->param_groups(1e-4);
  for (const auto& g : groups) EXPECT_FALSE(g.name.starts_with("backbone")) << g.name;
  std::size_t total = 0;
  for (const auto& g : groups) total += g.params.size();
  // Exactly the backbone's parameters may be missing. The count would reveal it if freezing them
  // dropped others too.
  EXPECT_EQ(total, model->parameters().size() - model->backbone->parameters().size());

  for (auto& p : model->parameters()) p.set_requires_grad(false);
  // With nothing left to train the list itself is empty, instead of holding groups without
  // parameters.
  EXPECT_TRUE(model->param_groups(1e-4).empty());
}

}  // namespace
}  // namespace quoril_tavrin::models
