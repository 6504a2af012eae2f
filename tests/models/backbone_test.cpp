/*
 * Checks a ResNet feature extractor from construction to gradients, together with the stem pooling
 * and the image normaliser that belong to it. Most cases build the small "resnet_tiny" network,
 * push random images through it and compare names, shapes or tensors. Expected parameter tables
 * are put together block by block, and batch norm buffers are copied before a forward pass so that
 * a later comparison shows which of them moved. The weight tests save a network into a temporary
 * directory and read it back, first through constructor options and then through a model
 * configuration section.
 */
#include "quoril_tavrin/models/backbone.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "support/expect_error.hpp"
#include "support/param_table.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::ParamRow;
using quoril_tavrin::testing::parameters_match;
using quoril_tavrin::testing::TempDir;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;

// Sums the elements of trainable and frozen parameters alike. Running means and other buffers are
// not parameters, so they stay out of the total.
std::int64_t count_parameters(const torch::nn::Module& m) {
  std::int64_t n = 0;
  for (const auto& p : m.parameters()) n += p.numel();
  return n;
}

// Expected rows of one residual block with two convolutions. The convolutions have no bias rows,
// since the batch norm after each brings its own. The input width matters to conv1 and the
// shortcut alone: in = 8, out = 16 gives conv1 {16, 8, 3, 3} but conv2 {16, 16, 3, 3}.
std::vector<ParamRow> basic_block(const std::string& prefix, std::int64_t in, std::int64_t out,
                                  bool downsample) {
  std::vector<ParamRow> rows = {{prefix + "conv1.weight", {out, in, 3, 3}},
                                {prefix + "bn1.weight", {out}},
                                {prefix + "bn1.bias", {out}},
                                {prefix + "conv2.weight", {out, out, 3, 3}},
                                {prefix + "bn2.weight", {out}},
                                {prefix + "bn2.bias", {out}}};
  // A shortcut that changes the width needs a 1x1 projection and its own norm, or the final
  // addition would meet tensors of different shapes.
  if (downsample) {
    rows.push_back({prefix + "downsample.0.weight", {out, in, 1, 1}});
    rows.push_back({prefix + "downsample.1.weight", {out}});
    rows.push_back({prefix + "downsample.1.bias", {out}});
  }
  return rows;
}

TEST(TimmBackbone, TinyVariantHasTheStandardResNetNames) {
  TimmBackbone net("resnet_tiny");
  std::vector<ParamRow> want = {{"conv1.weight", {8, 3, 7, 7}}, {"bn1.weight", {8}}, {"bn1.bias", {8}}};
  // layer1 keeps the stem's 8 channels and so has no projection rows; the later stages double the
  // width and do.
  for (const auto& rows : {basic_block("layer1.0.", 8, 8, false), basic_block("layer2.0.", 8, 16, true),
                           basic_block("layer3.0.", 16, 32, true), basic_block("layer4.0.", 32, 64, true)}) {
    want.insert(want.end(), rows.begin(), rows.end());
  }
  EXPECT_TRUE(parameters_match(*net, want));
  // Running statistics are buffers and do not appear in the parameter table above, yet weight
  // files carry them under these names too.
  const auto buffers = net->named_buffers();
  EXPECT_NE(buffers.find("bn1.running_mean"), nullptr);
  EXPECT_NE(buffers.find("layer2.0.downsample.1.num_batches_tracked"), nullptr);
  EXPECT_EQ(net->channels, (Shape{8, 16, 32, 64}));
  // A stride is the number of input pixels per feature cell, counted from the image and not from
  // the previous stage.
  EXPECT_EQ(net->strides, (Shape{4, 8, 16, 32}));
}

TEST(TimmBackbone, StandardVariantsHaveTheStandardSizes) {
  struct Case {
    const char* name;
    std::int64_t params;  // the usual ImageNet models without their 1000-class classifier
    Shape channels;
    std::vector<ParamRow> samples;
  };
  // The classifier left out holds width * 1000 weights and 1000 biases: 513000 for the 512-wide
  // networks and 2049000 for resnet50. The sample rows tell block types apart. In resnet50 even
  // layer1 has a projection, because its blocks widen 64 channels to 256, whereas resnet34's
  // "layer3.5" exists only if that stage has at least six blocks.
  const Case cases[] = {
      {"resnet18", 11176512, {64, 128, 256, 512},
       {{"layer2.0.downsample.0.weight", {128, 64, 1, 1}}, {"layer4.1.conv2.weight", {512, 512, 3, 3}}}},
      {"resnet34", 21284672, {64, 128, 256, 512},
       {{"layer3.5.conv1.weight", {256, 256, 3, 3}}, {"layer4.2.bn2.bias", {512}}}},
      {"resnet50", 23508032, {256, 512, 1024, 2048},
       {{"layer1.0.downsample.0.weight", {256, 64, 1, 1}},
        {"layer2.0.conv2.weight", {128, 128, 3, 3}},
        {"layer4.2.conv3.weight", {2048, 512, 1, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimmBackbone net(c.name);
    EXPECT_EQ(count_parameters(*net), c.params);
    EXPECT_EQ(net->channels, c.channels);
    const auto params = net->named_parameters();
    for (const auto& row : c.samples) {
      // find gives a null pointer for an unknown name, so the assertion has to stop the test
      // before the pointer is used.
      const auto* p = params.find(row.name);
      ASSERT_NE(p, nullptr) << row.name;
      EXPECT_EQ(p->sizes().vec(), row.shape) << row.name;
    }
    if (std::string(c.name) == "resnet50") {
      const auto maps = net(torch::randn({1, 3, 64, 64}));
      ASSERT_EQ(maps.size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) {
        // A 64 x 64 image at strides 4, 8, 16 and 32 gives sides 16, 8, 4 and 2, which is 16
        // shifted right by i.
        EXPECT_EQ(maps[i].sizes().vec(), (Shape{1, c.channels[i], 16 >> i, 16 >> i}));
      }
    }
  }
}

TEST(TimmBackbone, ReturnsTheRequestedStagesFinestFirst) {
  TimmBackbone all("resnet_tiny");
  // Height and width differ so that swapped axes would show: 64 x 96 becomes 16 x 24 in the first
  // map and 2 x 3 in the last.
  const auto maps = all(torch::randn({2, 3, 64, 96}));
  ASSERT_EQ(maps.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(maps[i].sizes().vec(), (Shape{2, all->channels[i], 16 >> i, 24 >> i}));
  }
  // Stage indices count from 1, so {2, 3} picks layer2 and layer3, and channels and strides
  // describe just those two maps.
  TimmBackbone some("resnet_tiny", TimmBackboneOptions{.out_indices = {2, 3}});
  EXPECT_EQ(some->channels, (Shape{16, 32}));
  EXPECT_EQ(some->strides, (Shape{8, 16}));
  // Stages after the last requested one are not built.
  EXPECT_EQ(some->named_parameters().find("layer4.0.conv1.weight"), nullptr);
  const auto two = some(torch::randn({1, 3, 64, 64}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].sizes().vec(), (Shape{1, 32, 4, 4}));
}

TEST(TimmBackbone, RefusesUnknownNamesAndStageIndices) {
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { TimmBackbone("resnet101"); },
      "unknown backbone 'resnet101'; known backbones: ['resnet18', 'resnet34', 'resnet50', "
      "'resnet_tiny']"));
  // One list for each way to break the rule: empty, below 1, descending, repeated and above 4. The
  // increase must be strict, which is why {3, 3} is refused.
  const std::pair<Shape, std::string> bad[] = {
      {{}, "[]"}, {{0, 1}, "[0, 1]"}, {{2, 1}, "[2, 1]"}, {{3, 3}, "[3, 3]"}, {{5}, "[5]"}};
  for (const auto& [indices, text] : bad) {
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { TimmBackbone("resnet_tiny", TimmBackboneOptions{.out_indices = indices}); },
        "out_indices must be increasing stage indices within 1..4, got " + text));
  }
}

// Running statistics of every batch norm, by name.
engine::StateDict norm_stats(const torch::nn::Module& m) {
  engine::StateDict out;
  // The clone is needed because a training pass updates these buffers in place. Without it the
  // snapshot would share their storage and no change could be seen.
  for (const auto& b : m.named_buffers()) out.insert(b.key(), b.value().clone());
  return out;
}

// Stops at the first buffer under the prefix that differs from the snapshot. A prefix that matches
// no buffer also gives false, so a mistyped name would look like unchanged statistics. The batch
// counters take part in the comparison as well as means and variances.
bool stats_changed(const engine::StateDict& before, const torch::nn::Module& m,
                   const std::string& prefix) {
  for (const auto& b : m.named_buffers()) {
    if (b.key().starts_with(prefix) && !torch::equal(before[b.key()], b.value())) return true;
  }
  return false;
}

TEST(TimmBackbone, FrozenStagesStayFixedInTraining) {
  TimmBackbone net("resnet_tiny", TimmBackboneOptions{.frozen_stages = 1});
  for (const auto& p : net->named_parameters()) {
    const bool frozen = p.key().starts_with("conv1.") || p.key().starts_with("bn1.") ||
                        p.key().starts_with("layer1.");
    EXPECT_EQ(p.value().requires_grad(), !frozen) << p.key();
  }
  // train() comes after construction on purpose: it switches submodules to training mode by
  // default, and the frozen norms have to stay out of that. Turning off gradients alone would not
  // stop their running statistics from moving.
  net->train();
  const auto before = norm_stats(*net);
  net(torch::randn({2, 3, 32, 32}));
  EXPECT_FALSE(stats_changed(before, *net, "bn1."));
  EXPECT_FALSE(stats_changed(before, *net, "layer1."));
  EXPECT_TRUE(stats_changed(before, *net, "layer2."));

  // Zero freezes the stem alone; the first parameter of the first stage must still be trainable.
  TimmBackbone stem_only("resnet_tiny", TimmBackboneOptions{.frozen_stages = 0});
  EXPECT_FALSE(stem_only->conv1->weight.requires_grad());
  EXPECT_TRUE(stem_only->layers[0]->parameters()[0].requires_grad());
}

TEST(TimmBackbone, FreezeBnFixesEveryNormButNoConvolution) {
  TimmBackbone net("resnet_tiny", TimmBackboneOptions{.freeze_bn = true});
  for (const auto& p : net->named_parameters()) {
    // The shortcut's convolution is called "downsample.0" and lacks "conv" in its name, so it
    // needs its own test. "downsample.1" is its norm and counts as frozen.
    const bool conv = p.key().find("conv") != std::string::npos ||
                      p.key().find("downsample.0") != std::string::npos;
    EXPECT_EQ(p.value().requires_grad(), conv) << p.key();
  }
  net->train();
  const auto before = norm_stats(*net);
  net(torch::randn({2, 3, 32, 32}));
  EXPECT_FALSE(stats_changed(before, *net, ""));
}

TEST(TimmBackbone, PretrainedWeightsComeOnlyFromALocalFile) {
  TempDir dir;
  // Asking for pretrained weights without naming a file is an error, not a quiet fall back to
  // random weights.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { TimmBackbone("resnet_tiny", TimmBackboneOptions{.pretrained = true}); },
      "backbone 'resnet_tiny': pretrained weights are read from a local file and none was "
      "named (pretrained_weights); nothing is downloaded"));
  const auto missing = dir.path() / "missing.pt";
  EXPECT_TRUE(throws_with<core::FileNotFoundError>(
      [&] { TimmBackbone("resnet_tiny", TimmBackboneOptions{.pretrained = true, .pretrained_weights = missing}); },
      missing.string() + ": no such file"));

  // A classifier state dict: the backbone keys plus "fc.*", which are left out.
  TimmBackbone source("resnet_tiny");
  auto weights = engine::state_dict(*source);
  // Ten classes on the 64 channels of the last stage, the shape a classifier on top of this
  // backbone would have.
  weights.insert("fc.weight", torch::randn({10, 64}));
  weights.insert("fc.bias", torch::randn({10}));
  const auto file = dir.path() / "tiny.pt";
  engine::save_state_dict(file, weights);
  // The next network draws its random start from this seed and not from the state that produced
  // the source, so equal convolution weights have to come from the file.
  torch::manual_seed(99);
  TimmBackbone loaded("resnet_tiny", TimmBackboneOptions{.pretrained = true, .pretrained_weights = file});
  EXPECT_TRUE(torch::equal(loaded->conv1->weight, source->conv1->weight));
  EXPECT_TRUE(torch::equal(loaded->named_parameters()["layer4.0.bn2.bias"],
                           source->named_parameters()["layer4.0.bn2.bias"]));
  // A file for another architecture is refused with the file named first.
  TimmBackbone other("resnet18", TimmBackboneOptions{.out_indices = {1}});
  // This resnet18 was built up to stage 1, so its file lacks the later stages, and its stem is 64
  // channels wide where resnet_tiny has 8.
  const auto wrong = dir.path() / "r18.pt";
  engine::save_state_dict(wrong, engine::state_dict(*other));
  // Caught by hand because just the beginning of the message is compared; the details of the
  // mismatch follow it.
  try {
    TimmBackbone("resnet_tiny", TimmBackboneOptions{.pretrained = true, .pretrained_weights = wrong});
    FAIL() << "loaded weights of another architecture";
  } catch (const core::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        wrong.string() + ": Error(s) in loading state_dict for TimmBackbone:"))
        << e.what();
  }
}

TEST(TimmBackbone, AModelSectionNamesItsWeightFileInPretrained) {
  TempDir dir;
  TimmBackbone source("resnet_tiny");
  const auto file = dir.path() / "tiny.pt";
  engine::save_state_dict(file, engine::state_dict(*source));
  // A section has a single key for both questions, whether to load weights and from where; the
  // lambda varies that key and holds the others fixed.
  auto section = [](core::Json pretrained) {
    return core::Json{{"backbone", "resnet_tiny"}, {"pretrained", std::move(pretrained)},
                      {"out_indices", {2, 3}},     {"grad_checkpointing", false},
                      {"freeze_bn", false},        {"frozen_stages", -1}};
  };

  const BackboneConfig config = backbone_config(section(file.string()));
  EXPECT_TRUE(config.options.pretrained);
  EXPECT_EQ(config.options.pretrained_weights, file);
  EXPECT_EQ(config.channels, (Shape{16, 32}));
  EXPECT_TRUE(torch::equal(backbone_from_cfg(section(file.string()))->conv1->weight,
                           source->conv1->weight));
  // With each of these values loading is off, and the network keeps its own random convolution
  // weights, which differ from the saved ones.
  for (const core::Json& off : {core::Json(false), core::Json(nullptr), core::Json("")}) {
    SCOPED_TRACE(off.dump());
    EXPECT_FALSE(backbone_config(section(off)).options.pretrained);
    EXPECT_FALSE(torch::equal(backbone_from_cfg(section(off))->conv1->weight, source->conv1->weight));
  }
  const auto missing = dir.path() / "gone.pt";
  // A missing file is reported while the section is being resolved, before backbone_from_cfg is
  // involved.
  EXPECT_TRUE(throws_with<core::FileNotFoundError>([&] { backbone_config(section(missing.string())); },
                                                   missing.string() + ": no such file"));
  EXPECT_THROW(backbone_config(section(1)), core::ValueError);
  // The widths are those of the stage outputs, 512 and 1024 for stages 2 and 3 of resnet50, not
  // the narrower ones inside its blocks.
  EXPECT_EQ(backbone_config({{"backbone", "resnet50"}, {"pretrained", false}, {"out_indices", {2, 3}},
                             {"grad_checkpointing", false}, {"freeze_bn", false}, {"frozen_stages", -1}})
                .channels,
            (Shape{512, 1024}));
}

// Checkpointing discards a stage's intermediate results and runs the stage again during the
// backward pass. Gradients must not change through this, and the second run must not update the
// batch norm statistics again.
TEST(TimmBackbone, GradientCheckpointingGivesTheSameGradientsAndStatistics) {
  // With 0 the stem is frozen and the images need no gradient, so the first stage receives an
  // input outside the graph. Its parameters must get gradients all the same.
  for (const std::int64_t frozen : {-1, 0}) {
    SCOPED_TRACE(frozen);
    // Seeding before each constructor gives both networks the same initial weights, without which
    // the comparison would mean nothing.
    torch::manual_seed(3);
    TimmBackbone plain("resnet_tiny", TimmBackboneOptions{.frozen_stages = frozen});
    torch::manual_seed(3);
    TimmBackbone ckpt("resnet_tiny", TimmBackboneOptions{.grad_checkpointing = true, .frozen_stages = frozen});
    const auto x = torch::randn({2, 3, 32, 32});
    for (auto* net : {&plain, &ckpt}) {
      (*net)->train();
      auto maps = (*net)(x);
      // The name of the backward node proves that the last map really came from a checkpointed
      // stage; otherwise the test could pass with checkpointing switched off.
      const bool recomputed = maps[3].grad_fn()->name().find("CheckpointStage") != std::string::npos;
      EXPECT_EQ(recomputed, net == &ckpt);
      (maps[0].square().mean() + maps[3].sum()).backward();
    }
    const auto a = plain->named_parameters();
    const auto b = ckpt->named_parameters();
    for (const auto& p : a) {
      if (!p.value().requires_grad()) continue;
      ASSERT_TRUE(b[p.key()].grad().defined()) << p.key();
      // Recomputation reorders float sums: compare relative to the gradient's scale.
      const auto& ga = p.value().grad();
      const auto& gb = b[p.key()].grad();
      const double scale = ga.abs().max().item<double>();
      // The fixed term keeps the bound above zero where a gradient is zero throughout. A largest
      // entry of 2.0 allows a difference of 2.01e-5.
      EXPECT_LE((ga - gb).abs().max().item<double>(), 1e-5 * scale + 1e-7) << p.key();
    }
    const auto sa = plain->named_buffers();
    const auto sb = ckpt->named_buffers();
    // These include the batch counters, which would read 2 instead of 1 if the recomputation had
    // updated the norms once more.
    for (const auto& s : sa) EXPECT_TRUE(torch::allclose(s.value(), sb[s.key()])) << s.key();
  }
}

// Same bits as LibTorch's pooling: values (NaNs included), chosen cells and gradients.
TEST(StemMaxPool, EqualsTorchMaxPoolBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Shape shape;
    std::function<torch::Tensor(const Shape&)> make;
  };
  const auto randn = [](const Shape& s) { return torch::randn(s); };
  // Rounded and rectified: many windows tie, on zeros and on equal values.
  const auto ties = [](const Shape& s) { return torch::relu(torch::round(torch::randn(s) * 2.0)); };
  const auto with_nans = [nan](const Shape& s) {
    torch::Tensor t = torch::randn(s);
    return torch::where(torch::rand(s) < 0.2, torch::full(s, nan), t);
  };
  // About 40 % of the cells are -inf, so some windows can hold nothing else. A search that starts
  // at -inf and accepts only larger values would choose no cell there.
  const auto infinities = [inf](const Shape& s) {
    const torch::Tensor u = torch::rand(s);
    return torch::where(u < 0.4, torch::full(s, -inf), torch::where(u > 0.9, torch::full(s, inf), torch::randn(s)));
  };
  // Odd and even sides meet the border differently. Sides 7 and 8 both give 4 outputs, but the
  // last window reaches into the padding for 7 and ends on the last cell for 8.
  const std::vector<Case> cases = {
      {"one cell", {1, 1, 1, 1}, randn},      {"one row", {1, 2, 1, 5}, randn},
      {"one column", {1, 2, 6, 1}, randn},    {"odd sizes", {2, 3, 7, 9}, randn},
      {"even sizes", {2, 3, 8, 6}, randn},    {"stem sized", {2, 16, 64, 64}, randn},
      {"ties", {2, 4, 11, 10}, ties},         {"all equal", {1, 2, 5, 6}, [](const Shape& s) { return torch::ones(s); }},
      {"NaNs", {2, 4, 9, 12}, with_nans},     {"infinities", {2, 4, 10, 7}, infinities},
      {"all -inf", {1, 2, 4, 5}, [inf](const Shape& s) { return torch::full(s, -inf); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const torch::Tensor x = c.make(c.shape);
    const auto [want, want_index] = at::max_pool2d_with_indices(x, {3, 3}, {2, 2}, {1, 1});
    const auto [got, got_index] = detail::stem_max_pool_with_indices(x);
    // Compared as integers, a NaN equals itself and 0.0 differs from -0.0; a floating-point
    // comparison would give the opposite in both cases.
    EXPECT_TRUE(torch::equal(got.view(torch::kInt32), want.view(torch::kInt32)));
    EXPECT_TRUE(torch::equal(got_index, want_index));

    // Random weights per output make a gradient sent to the wrong one of several tied cells
    // visible.
    const torch::Tensor grad = torch::randn(want.sizes());
    const torch::Tensor a = x.clone().requires_grad_(true), b = x.clone().requires_grad_(true);
    torch::max_pool2d(a, {3, 3}, {2, 2}, {1, 1}).backward(grad);
    detail::stem_max_pool(b).backward(grad);
    EXPECT_TRUE(torch::equal(b.grad(), a.grad()));
  }
  // Other layouts and types take LibTorch's own kernel.
  const torch::Tensor x = torch::randn({2, 3, 8, 8}).to(torch::kDouble);
  EXPECT_TRUE(torch::equal(detail::stem_max_pool(x), torch::max_pool2d(x, {3, 3}, {2, 2}, {1, 1})));
  // The shape is the usual {2, 3, 8, 8}, but the channels lie innermost in memory, so the tensor
  // is not contiguous.
  const torch::Tensor strided = torch::randn({2, 8, 8, 3}).permute({0, 3, 1, 2});
  EXPECT_TRUE(torch::equal(detail::stem_max_pool(strided), torch::max_pool2d(strided, {3, 3}, {2, 2}, {1, 1})));
}

TEST(ImageNormalizer, UsesTheImageNetChannelStatistics) {
  ImageNormalizer norm;
  const auto x = torch::tensor({0.485f, 0.456f, 0.406f}).view({1, 3, 1, 1}).expand({2, 3, 2, 2});
  // The expected value is zero, where a relative tolerance has no effect; the absolute one does
  // the work.
  EXPECT_TRUE(torch::allclose(norm(x), torch::zeros({2, 3, 2, 2}), 0.0, 1e-6));
  const auto one = norm(torch::ones({1, 3, 1, 1})).flatten();
  // A white pixel gives 0.515 / 0.229, about 2.249, in the first channel and 0.594 / 0.225 = 2.64
  // in the last, so a reversed channel order would fail.
  EXPECT_NEAR(one[0].item<float>(), (1.0 - 0.485) / 0.229, 1e-5);
  EXPECT_NEAR(one[2].item<float>(), (1.0 - 0.406) / 0.225, 1e-5);
  // The statistics are neither parameters nor buffers, so they add no keys to a state dict.
  EXPECT_EQ(norm->parameters().size() + norm->buffers().size(), 0u);
}

}  // namespace
}  // namespace quoril_tavrin::models
