/*
 * Builds detectors from JSON configurations and checks the results: concrete class, output shapes,
 * gradients, loaded weights and the errors for bad sections. A configuration goes to build_model,
 * which picks a factory by the name in its model section and returns the detector behind the
 * Detector interface; tests cast it down where they need the concrete class. check_model_config
 * takes the same configurations and is expected to report a missing weight file just as building
 * does. The name registry is state behind free functions, so a name registered midway changes what
 * later calls see.
 */
#include "quoril_tavrin/models/factory.hpp"

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/models/tavrin_detr.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "support/expect_error.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_detr.hpp"

#include <gtest/gtest.h>
#include <torch/nn/modules/linear.h>
#include <torch/types.h>
#include <torch/utils.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include "support/labelspaces.hpp"

namespace quoril_tavrin::models {
namespace {

using core::Json;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;

using quoril_tavrin::testing::roads;

// A stand-in model class that records the section it was built from.
class FakeDetector : public Detector {
 public:
  // In the initialiser the outer section is the member and the inner one the parameter. The 3-to-2
  // layer holds 3 * 2 weights and 2 biases, the 8 parameters that num_params() must report.
  explicit FakeDetector(Json section) : section(std::move(section)) {
    proj = register_module("proj", torch::nn::Linear(3, 2));
  }
  // Averaging over height and width turns (N, 3, H, W) into (N, 3), so any image size works but
  // the channel count must be 3. The projection gives (N, 2) and unsqueeze adds a query axis of
  // length one: (N, 1, 2).
  ModelOutputs forward(const torch::Tensor& images, const TargetBatch*) override {
    ModelOutputs out;
    out.pred_logits = proj(images.mean({2, 3})).unsqueeze(1);
    return out;
  }
  void set_export_mode(bool on) override { export_mode = on; }
  std::vector<ParamGroup> param_groups(double, const ParamGroupOptions&) const override {
    return {};
  }
  Json section;
  bool export_mode = false;
  // The nullptr makes an empty holder; the constructor fills it through register_module, without
  // which parameters() would not list the layer.
  torch::nn::Linear proj{nullptr};
};

TEST(BuildModel, DefaultConfigurationTrainsForwardAndBackward) {
  const auto cfg = config::config_from_dict(Json::object());
  const auto model = build_model(roads(), cfg);
  const auto* detr = dynamic_cast<const TavrinDETRImpl*>(model.get());
  ASSERT_NE(detr, nullptr);
  EXPECT_EQ(detr->d_model, 256);
  EXPECT_EQ(detr->num_levels, 4);
  EXPECT_EQ(detr->p_max, 4);
  EXPECT_EQ(detr->backbone->model_name, "resnet18");
  EXPECT_TRUE(model->is_training());

  // One image with two instances, each stored with p_max = 4 point slots; n_points gives 4 for the
  // first and 2 for the second.
  TargetBatch targets;
  targets.labels = torch::tensor({{1, 2}}, torch::kInt64);
  targets.inst_mask = torch::tensor({{true, true}});
  targets.points = torch::rand({1, 2, 4, 2});
  targets.n_points = torch::tensor({{4, 2}}, torch::kInt64);
  const auto out = model->forward(torch::rand({1, 3, 64, 64}), &targets);
  EXPECT_EQ(out.pred_logits.sizes().vec(), (Shape{1, 40, 2}));
  EXPECT_EQ(out.pred_points.sizes().vec(), (Shape{1, 40, 4, 2}));
  EXPECT_EQ(out.aux_outputs.size(), 5u);
  ASSERT_TRUE(out.heatmap_logits.has_value());
  EXPECT_FALSE(out.dn_outputs.has_value());  // denoising is off by default
  (out.pred_logits.sum() + out.pred_points.sum() + out.heatmap_logits->sum()).backward();
  // A parameter that backward() did not reach keeps an undefined gradient, so this counts the ones
  // that took part in the summed outputs.
  std::int64_t with_grad = 0;
  for (const auto& p : model->parameters()) with_grad += p.grad().defined() ? 1 : 0;
  EXPECT_GT(with_grad, 0);
  // Checked by name because the count above would pass with a single parameter reached.
  EXPECT_TRUE(detr->query_embed->ref_init->weight.grad().defined());
  EXPECT_GT(model->num_params(), 11'000'000);  // a ResNet-18 trunk and its decoder

  // The interface is all a caller needs: export mode and parameter groups.
  model->set_export_mode(true);
  // Export mode and evaluation mode are both on for the next forward call, which also gets no
  // targets, so the missing extra outputs are tied to that combination.
  model->eval();
  const torch::NoGradGuard no_grad;
  const auto exported = model->forward(torch::rand({1, 3, 64, 64}));
  EXPECT_TRUE(exported.aux_outputs.empty());
  EXPECT_FALSE(exported.heatmap_logits.has_value());
  EXPECT_FALSE(model->param_groups(1e-4).empty());
}

// The override names a handful of model keys and leaves the rest to config_from_dict, so denoising
// is switched on while its group count keeps the default.
TEST(BuildModel, DenoisingFromAMergedOverride) {
  Json override_cfg = {{"model",
                        {{"backbone", "resnet_tiny"},
                         {"d_model", 32},
                         {"nhead", 4},
                         {"dim_feedforward", 64},
                         {"decoder_layers", 2},
                         {"num_instances", 3},
                         {"denoising", {{"enabled", true}}}}}};
  const auto model = build_model(roads(), config::config_from_dict(override_cfg));
  TargetBatch targets;
  targets.labels = torch::tensor({{1}}, torch::kInt64);
  targets.inst_mask = torch::tensor({{true}});
  targets.points = torch::rand({1, 1, 4, 2});
  targets.n_points = torch::tensor({{4}}, torch::kInt64);
  const auto out = model->forward(torch::rand({1, 3, 64, 64}), &targets);
  // An ASSERT stops the test here; going on would dereference an empty optional.
  ASSERT_TRUE(out.dn_outputs.has_value());
  // One line, one group (the default): a positive and a negative copy.
  EXPECT_EQ(out.dn_outputs->dn_meta.num_instances, 2);
}

TEST(BuildModel, SelectsByNameThroughTheRegistry) {
  Json cfg = config::DEFAULTS;
  cfg["model"]["backbone"] = "resnet_tiny";
  cfg["model"]["d_model"] = 32;
  cfg["model"]["nhead"] = 4;
  // With no name in the section, build_model is still expected to produce the Tavrin DETR model.
  cfg["model"].erase("name");
  EXPECT_NE(dynamic_cast<TavrinDETRImpl*>(build_model(roads(), cfg).get()), nullptr);

  cfg["model"]["name"] = "fake_detector";
  // The list in the expected message is read from model_names() at this moment, so the text stays
  // right whatever else is registered. This check has to come before register_model below adds the
  // name.
  const std::string unknown =
      "unknown model name: 'fake_detector' (registered: " + core::list_repr(model_names()) + ")";
  EXPECT_TRUE(throws_with<core::ValueError>([&] { build_model(roads(), cfg); }, unknown));

  register_model("fake_detector", [](const LabelSpace&, const Json& section) {
    return std::make_shared<FakeDetector>(section);
  });
  const auto names = model_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "fake_detector"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "tavrin_detr"), names.end());
  const auto model = build_model(roads(), cfg);
  auto* fake = dynamic_cast<FakeDetector*>(model.get());
  ASSERT_NE(fake, nullptr);
  // The factory receives the whole model section, name included, even though it still carries keys
  // meant for another model.
  EXPECT_EQ(fake->section, cfg["model"]);
  EXPECT_EQ(model->forward(torch::rand({2, 3, 4, 4})).pred_logits.sizes().vec(), (Shape{2, 1, 2}));
  EXPECT_EQ(model->num_params(), 8);

  // A name added at run time and a built-in one are refused alike, so a registration cannot
  // replace an existing factory.
  for (const char* name : {"fake_detector", "tavrin_detr"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { register_model(name, [](const LabelSpace&, const Json&) { return nullptr; }); },
        std::string("model name already registered: '") + name + "'"));
  }
}

TEST(BuildModel, ACheckpointsModelNeedsNoBackboneWeightFile) {
  testing::TempDir dir;
  Json cfg = config::DEFAULTS;
  cfg["model"] = testing::tiny_detr_model(3);
  // The assignment above replaced the whole model section; this round trip merges it over the
  // defaults again and hands back plain JSON that can be edited.
  cfg = config::config_from_dict(cfg).to_dict();
  TimmBackbone source("resnet_tiny", TimmBackboneOptions{.out_indices = {1, 2}});
  const auto file = dir.path() / "tiny.pt";
  engine::save_state_dict(file, engine::state_dict(*source));
  cfg["model"]["pretrained"] = file.string();
  const auto pretrained = build_model(roads(), cfg);
  // The comparison is exact, so the first convolution must hold the very values saved from source.
  // The cast is to a reference and throws if another class was built.
  EXPECT_TRUE(torch::equal(dynamic_cast<TavrinDETRImpl&>(*pretrained).backbone->conv1->weight,
                           source->conv1->weight));
  // A weight file path gives the backbone a tenth of the learning rate; pretrained = false gives
  // 1.0 further down.
  EXPECT_EQ(default_lr_backbone_mult(cfg["model"]), 0.1);
  // Checking loads the file into a backbone of its own, and leaves the generator alone.
  torch::manual_seed(3);
  const torch::Tensor first = torch::rand({4});
  torch::manual_seed(3);
  // Both draws follow the same seed, so a random number taken in here and not undone would shift
  // the sequence and change the second draw.
  check_model_config(roads(), cfg);
  EXPECT_TRUE(torch::equal(torch::rand({4}), first));
  // The file holds resnet_tiny weights, so asking for resnet18 must fail on the mismatch. Working
  // on a copy leaves cfg usable below.
  Json wider = cfg;
  wider["model"]["backbone"] = "resnet18";
  EXPECT_THROW(check_model_config(roads(), wider), core::ValueError);

  // Weights that a checkpoint replaces at once are not read, so the file may be gone.
  std::filesystem::remove(file);
  EXPECT_THROW(build_model(roads(), cfg), core::FileNotFoundError);
  EXPECT_THROW(check_model_config(roads(), cfg), core::FileNotFoundError);
  // Skipping the weights must not change the model's structure; the number of state entries is
  // compared, not their values.
  const auto restored = build_model(roads(), cfg, {.pretrained_weights = false});
  EXPECT_EQ(engine::state_dict(*restored).size(), engine::state_dict(*pretrained).size());

  cfg["model"]["pretrained"] = false;
  EXPECT_EQ(default_lr_backbone_mult(cfg["model"]), 1.0);
  EXPECT_NO_THROW(check_model_config(roads(), cfg));
  // At this width a single square float32 weight would need 10^12 values, about 4 TB.
  cfg["model"]["d_model"] = 1'000'000;
  EXPECT_THROW(check_model_config(roads(), cfg), core::MemoryError);
  // The huge width is still set, yet the expected error is ValueError, so the name has to be
  // refused before memory comes into it.
  cfg["model"]["name"] = "no_such_model";
  EXPECT_THROW(check_model_config(roads(), cfg), core::ValueError);
}

// A missing section is a KeyError, while a configuration or a section that is not an object is a
// TypeError, so callers can tell the two apart.
TEST(BuildModel, RefusesConfigurationsWithoutAModelSection) {
  EXPECT_TRUE(throws_with<core::KeyError>(
      [] {
        build_model(roads(), Json{{"loss", Json::object()}});
      },
      "'model'"));
  EXPECT_THROW(build_model(roads(), Json::array()), core::TypeError);
  EXPECT_THROW(build_model(roads(), Json{{"model", 3}}), core::TypeError);
  // The model's own checks reach the caller unchanged.
  Json cfg = config::DEFAULTS;
  cfg["model"]["dropout_rate"] = 0.1;
  EXPECT_TRUE(throws_with<core::ValueError>([&] { build_model(roads(), cfg); },
                                            "unknown model config keys: ['dropout_rate']"));
}

}  // namespace
}  // namespace quoril_tavrin::models
