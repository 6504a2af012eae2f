/*
 * Builds and runs a residual convolutional backbone that turns an image batch into feature maps of
 * decreasing resolution. The constructor picks a row of an architecture table, builds stages up to
 * the deepest one requested, initialises them, optionally loads weights from a local file, and
 * then freezes layers. In the forward pass the data goes through the stem convolution, a
 * hand-written max pooling and the stages, and the requested stage outputs are collected. During
 * training a stage can be checkpointed: its activations are dropped and recomputed in the backward
 * pass under the recorded autocast state. Batch norms listed in frozen_norms_ are put back into
 * evaluation mode after each mode change.
 */
#include "quoril_tavrin/models/backbone.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/autocast_mode.h>
#include <torch/autograd.h>
#include <torch/custom_class.h>
#include <torch/nn/init.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "quoril_tavrin/models/model_config.hpp"

namespace quoril_tavrin::models {

namespace nn = torch::nn;

// ---------------------------------------------------------------------------
// ImageNormalizer

torch::Tensor ImageNormalizerImpl::forward(const torch::Tensor& images) {
  // Plain constants rather than buffers: they are not learned and should not
  // appear among the saved weights.
  const auto options = images.options();
  // Built with the options of the images, so dtype and device match, and shaped to broadcast over
  // (B, 3, H, W). The images must be floating point, since an integer dtype would truncate these
  // fractions to zero.
  const torch::Tensor mean = torch::tensor({0.485, 0.456, 0.406}, options).view({1, 3, 1, 1});
  const torch::Tensor std = torch::tensor({0.229, 0.224, 0.225}, options).view({1, 3, 1, 1});
  // A first-channel value of 0.485 becomes 0, and 1.0 becomes (1 - 0.485) / 0.229, about 2.25.
  return (images - mean) / std;
}

// ---------------------------------------------------------------------------
// Blocks

namespace {

// For the odd kernels used here, padding of kernel / 2 gives an output side of (n - 1) / stride +
// 1 whatever the kernel size. A 3x3 main path and a 1x1 shortcut with equal total stride therefore
// end at the same size. The bias is left out because the batch norm that follows has its own
// shift.
nn::Conv2d conv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride) {
  return nn::Conv2d(
      nn::Conv2dOptions(in, out, kernel).stride(stride).padding(kernel / 2).bias(false));
}

// Returns an empty holder when the input can be added to the block's result as it is, and callers
// test for that. 64 channels to 64 at stride 1 needs no layer; 64 to 128, or a stride of 2, needs
// the projection.
nn::Sequential downsample_or_none(std::int64_t inplanes, std::int64_t out, std::int64_t stride) {
  if (stride == 1 && inplanes == out) return nn::Sequential(nullptr);
  return nn::Sequential(conv(inplanes, out, 1, stride), nn::BatchNorm2d(out));
}

}  // namespace

detail::BasicBlockImpl::BasicBlockImpl(std::int64_t inplanes, std::int64_t planes,
                                       std::int64_t stride) {
  conv1 = register_module("conv1", conv(inplanes, planes, 3, stride));
  bn1 = register_module("bn1", nn::BatchNorm2d(planes));
  conv2 = register_module("conv2", conv(planes, planes, 3, 1));
  bn2 = register_module("bn2", nn::BatchNorm2d(planes));
  // Registered just for blocks that need it, so the parameter names contain "downsample" exactly
  // where the layer exists. State dict keys depend on this.
  if (auto ds = downsample_or_none(inplanes, planes * EXPANSION, stride)) {
    downsample = register_module("downsample", ds);
  }
}

// The activations work in place: batch norm keeps its input for the backward pass, not its
// output, and the residual sum is kept by nothing.
torch::Tensor detail::BasicBlockImpl::forward(const torch::Tensor& x) {
  // The in-place activation overwrites the batch norm's output and leaves x intact, which the
  // shortcut below still has to read.
  torch::Tensor out = bn1(conv1(x)).relu_();
  out = bn2(conv2(out));
  out += downsample ? downsample->forward(x) : x;
  return out.relu_();
}

detail::BottleneckImpl::BottleneckImpl(std::int64_t inplanes, std::int64_t planes,
                                       std::int64_t stride) {
  conv1 = register_module("conv1", conv(inplanes, planes, 1, 1));
  bn1 = register_module("bn1", nn::BatchNorm2d(planes));
  // The stride sits on the 3x3 convolution, not on the 1x1 before it. Moving it would keep all
  // weight shapes, so existing weights would still fit but give different features.
  conv2 = register_module("conv2", conv(planes, planes, 3, stride));
  bn2 = register_module("bn2", nn::BatchNorm2d(planes));
  conv3 = register_module("conv3", conv(planes, planes * EXPANSION, 1, 1));
  bn3 = register_module("bn3", nn::BatchNorm2d(planes * EXPANSION));
  if (auto ds = downsample_or_none(inplanes, planes * EXPANSION, stride)) {
    downsample = register_module("downsample", ds);
  }
}

torch::Tensor detail::BottleneckImpl::forward(const torch::Tensor& x) {
  torch::Tensor out = bn1(conv1(x)).relu_();
  out = bn2(conv2(out)).relu_();
  // No activation here: the third result stays signed until the shortcut has been added, and the
  // sum is then rectified.
  out = bn3(conv3(out));
  out += downsample ? downsample->forward(x) : x;
  return out.relu_();
}

// ---------------------------------------------------------------------------
// The stem's pooling

namespace {

// LibTorch's rule for the next value of a window: a larger value or a NaN replaces the
// current one.
inline bool replaces(float v, float current) { return (v > current) | (v != v); }

// Output column j of one input row over the columns 2j - 1 .. 2j + 1 that lie in the row.
void pool_column(const float* row, std::int64_t w, std::int64_t j, std::int32_t base, float& value,
                 std::int32_t& index) {
  // Clamping replaces padding, so a padded cell can't win. For w = 7 and j = 3 the window 5 .. 7
  // shrinks to 5 .. 6; for j = 0 it starts at 0 instead of -1.
  const std::int64_t lo = std::max<std::int64_t>(2 * j - 1, 0);
  const std::int64_t hi = std::min<std::int64_t>(2 * j + 1, w - 1);
  // Starting from a real cell rather than from minus infinity gives a valid index even when the
  // whole window is minus infinity.
  value = row[lo];
  index = base + static_cast<std::int32_t>(lo);
  for (std::int64_t x = lo + 1; x <= hi; ++x) {
    // Equal values keep the earlier column. A NaN stays against ordinary numbers but yields to a
    // later NaN, so the index ends on the last NaN of the window.
    if (replaces(row[x], value)) {
      value = row[x];
      index = base + static_cast<std::int32_t>(x);
    }
  }
}

// The columns j0 .. j1 - 1, whose three input columns all lie in the row (vectorised).
void pool_full_columns(const float* __restrict row, float* __restrict value,
                       std::int32_t* __restrict index, std::int64_t j0, std::int64_t j1,
                       std::int32_t base) {
  // The same scan as pool_column, unrolled to three cells and written as selections instead of
  // branches, which lets the loop be vectorised. The caller must keep 2j - 1 at 0 or above and 2j
  // + 1 below the row width, as there is no clamping.
  for (std::int64_t j = j0; j < j1; ++j) {
    const auto first = base + static_cast<std::int32_t>(2 * j - 1);
    float m = row[2 * j - 1];
    std::int32_t k = first;
    const float b = row[2 * j];
    bool t = replaces(b, m);
    m = t ? b : m;
    k = t ? first + 1 : k;
    const float c = row[2 * j + 1];
    t = replaces(c, m);
    m = t ? c : m;
    k = t ? first + 2 : k;
    value[j] = m;
    index[j] = k;
  }
}

// The next input row of a window row: its reduced values replace the current ones by the
// same rule (vectorised).
void merge_row(const float* __restrict value, const std::int32_t* __restrict index,
               float* __restrict out, std::int32_t* __restrict out_index, std::int64_t n) {
  for (std::int64_t j = 0; j < n; ++j) {
    const float v = value[j], current = out[j];
    const std::int32_t k = index[j], current_k = out_index[j];
    // Value and index are chosen by one test, so they stay in step. On a tie the earlier row keeps
    // its cell, as in a row-major scan.
    const bool t = replaces(v, current);
    out[j] = t ? v : current;
    out_index[j] = t ? k : current_k;
  }
}

// One (H, W) plane. Each input row is reduced over the output columns first, then the rows
// of each window: the first row whose value replaces the earlier ones', at its first
// replacing column, is the cell that the row-major scan of the whole window ends on.
void pool_plane(const float* in, std::int64_t h, std::int64_t w, std::int64_t oh, std::int64_t ow,
                std::vector<float>& row_value, std::vector<std::int32_t>& row_index,
                std::vector<std::int32_t>& window_index, float* out, std::int64_t* indices) {
  // Output columns 1 .. full - 1 have all three input columns inside the row.
  const std::int64_t full = std::max<std::int64_t>(1, std::min(ow, (w - 2) / 2 + 1));
  // Each row is reduced once, although an odd row can belong to two windows: row 3 is the last of
  // window 1 and the first of window 2. With w = 7 there are 4 output columns and full is 3, so
  // column 3 takes the clamped path; with w = 8 full is 4 and just column 0 does.
  for (std::int64_t y = 0; y < h; ++y) {
    const float* row = in + y * w;
    float* value = row_value.data() + y * ow;
    std::int32_t* index = row_index.data() + y * ow;
    const auto base = static_cast<std::int32_t>(y * w);
    pool_column(row, w, 0, base, value[0], index[0]);
    pool_full_columns(row, value, index, 1, full, base);
    for (std::int64_t j = full; j < ow; ++j) pool_column(row, w, j, base, value[j], index[j]);
  }
  // Window i covers input rows 2i - 1 .. 2i + 1, clamped to the plane. Its first row is copied as
  // the starting value, and the others are merged from top to bottom, an order that ties and NaNs
  // depend on.
  for (std::int64_t i = 0; i < oh; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(2 * i - 1, 0);
    const std::int64_t hi = std::min<std::int64_t>(2 * i + 1, h - 1);
    float* o = out + i * ow;
    std::copy_n(row_value.data() + lo * ow, ow, o);
    std::copy_n(row_index.data() + lo * ow, ow, window_index.data());
    for (std::int64_t y = lo + 1; y <= hi; ++y) {
      merge_row(row_value.data() + y * ow, row_index.data() + y * ow, o, window_index.data(), ow);
    }
    // The 32-bit indices used in the loops are widened here to the 64-bit ones that the library's
    // backward kernel takes.
    std::copy_n(window_index.data(), ow, indices + i * ow);
  }
}

// These describe the pooling to the library calls. The loops above have the same 3x3 window,
// stride 2 and padding 1 written into their arithmetic, so a change here has to be made there too.
constexpr std::array<std::int64_t, 2> kPoolKernel{3, 3}, kPoolStride{2, 2}, kPoolPadding{1, 1},
    kPoolDilation{1, 1};

// Gives the hand-written pooling a derivative. Writing through raw pointers leaves nothing for
// autograd to record, so the input and the winning indices are saved and the library's own
// backward kernel routes the gradient to those cells.
class StemMaxPool : public torch::autograd::Function<StemMaxPool> {
 public:
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& x) {
    auto [out, indices] = detail::stem_max_pool_with_indices(x);
    ctx->save_for_backward({x, indices});
    return out;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    // An undefined gradient means that nothing flows back through this output, and it is passed on
    // as such.
    if (!grads[0].defined()) return {torch::Tensor()};
    const auto saved = ctx->get_saved_variables();
    return {at::max_pool2d_with_indices_backward(grads[0], saved[0], kPoolKernel, kPoolStride,
                                                 kPoolPadding, kPoolDilation, false, saved[1])};
  }
};

}  // namespace

std::tuple<torch::Tensor, torch::Tensor> detail::stem_max_pool_with_indices(const torch::Tensor& x) {
  // The fast path reads raw floats in row-major order, so it needs a contiguous 4-D float tensor
  // on the CPU. Its cell indices are 32-bit, hence the bound of 2^31 on h * w. Everything else,
  // empty planes included, goes to the library kernel.
  const bool plain = x.device().is_cpu() && x.scalar_type() == torch::kFloat && x.dim() == 4 &&
                     x.is_contiguous() && x.size(2) > 0 && x.size(3) > 0 &&
                     x.size(2) * x.size(3) < (std::int64_t{1} << 31);
  if (!plain) {
    return at::max_pool2d_with_indices(x, kPoolKernel, kPoolStride, kPoolPadding, kPoolDilation);
  }
  const std::int64_t h = x.size(2), w = x.size(3);
  // With padding 1 and kernel 3, (h + 2 - 3) / 2 + 1 reduces to this: both h = 7 and h = 8 give 4.
  const std::int64_t oh = (h - 1) / 2 + 1, ow = (w - 1) / 2 + 1;
  const std::int64_t planes = x.size(0) * x.size(1);
  torch::Tensor out = torch::empty({x.size(0), x.size(1), oh, ow}, x.options());
  torch::Tensor indices = torch::empty({x.size(0), x.size(1), oh, ow}, x.options().dtype(torch::kLong));
  const float* in = x.data_ptr<float>();
  float* o = out.data_ptr<float>();
  std::int64_t* ind = indices.data_ptr<std::int64_t>();
  // Planes are independent and write to separate ranges of the outputs, so they can be split among
  // threads without locking. The scratch buffers are allocated inside the task, one set per range,
  // and reused for its planes.
  at::parallel_for(0, planes, 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> row_value(static_cast<std::size_t>(h * ow));
    std::vector<std::int32_t> row_index(static_cast<std::size_t>(h * ow));
    std::vector<std::int32_t> window_index(static_cast<std::size_t>(ow));
    for (std::int64_t p = begin; p < end; ++p) {
      pool_plane(in + p * h * w, h, w, oh, ow, row_value, row_index, window_index, o + p * oh * ow,
                 ind + p * oh * ow);
    }
  });
  return {out, indices};
}

torch::Tensor detail::stem_max_pool(const torch::Tensor& x) {
  // The autograd function is used when a gradient may be asked for; otherwise the indices are
  // dropped and nothing is saved.
  if (torch::GradMode::is_enabled() && x.requires_grad()) return StemMaxPool::apply(x);
  return std::get<0>(stem_max_pool_with_indices(x));
}

// ---------------------------------------------------------------------------
// Gradient checkpointing

namespace {

// What a recomputation needs: the stage, its batch norms (whose running
// statistics must not count the batch twice) and the autocast state of the
// forward pass.
struct StageRecompute : torch::CustomClassHolder {
  // The holder shares ownership, so the stage lives until the backward pass. Recomputation reads
  // the parameters as they are then, so they must not be updated between forward and backward.
  nn::Sequential stage{nullptr};
  std::vector<nn::BatchNorm2d> norms;
  // The four autocast fields are overwritten with the current state in TimmBackboneImpl::forward
  // before the stage runs.
  bool cpu_autocast = false;
  bool gpu_autocast = false;
  at::ScalarType cpu_dtype = at::kBFloat16;
  at::ScalarType gpu_dtype = at::kHalf;
};

// Sets the autocast state of a recorded forward pass and restores the current one.
class AutocastReplay {
 public:
  // The initialisers read the current state before the body overwrites it. Recomputing under
  // another autocast state could give other dtypes and so gradients that do not belong to the
  // recorded output.
  explicit AutocastReplay(const StageRecompute& r)
      : cpu_(at::autocast::is_cpu_enabled()),
        gpu_(at::autocast::is_enabled()),
        cpu_dtype_(at::autocast::get_autocast_cpu_dtype()),
        gpu_dtype_(at::autocast::get_autocast_gpu_dtype()) {
    at::autocast::set_cpu_enabled(r.cpu_autocast);
    at::autocast::set_enabled(r.gpu_autocast);
    at::autocast::set_autocast_cpu_dtype(r.cpu_dtype);
    at::autocast::set_autocast_gpu_dtype(r.gpu_dtype);
  }
  // Restoring in the destructor also covers an exception thrown while the stage is recomputed.
  ~AutocastReplay() {
    at::autocast::set_cpu_enabled(cpu_);
    at::autocast::set_enabled(gpu_);
    at::autocast::set_autocast_cpu_dtype(cpu_dtype_);
    at::autocast::set_autocast_gpu_dtype(gpu_dtype_);
  }
  // A copy would restore the saved state a second time, possibly over a newer one.
  AutocastReplay(const AutocastReplay&) = delete;
  AutocastReplay& operator=(const AutocastReplay&) = delete;

 private:
  bool cpu_;
  bool gpu_;
  at::ScalarType cpu_dtype_;
  at::ScalarType gpu_dtype_;
};

// Trades time for memory. Autograd runs a custom function's forward with gradient recording off,
// so the stage's inner activations are freed; backward runs the stage again with recording on and
// differentiates that run. Random state is not replayed, so a layer that draws random numbers
// would not repeat its result.
class CheckpointStage : public torch::autograd::Function<CheckpointStage> {
 public:
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& x,
                               const c10::intrusive_ptr<StageRecompute>& recompute) {
    ctx->save_for_backward({x});
    // The capsule carries the non-tensor state to backward, where it is cast back to
    // StageRecompute; the types in both places must agree.
    ctx->saved_data["stage"] = c10::IValue::make_capsule(recompute);
    return recompute->stage->forward(x);
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const torch::Tensor x = ctx->get_saved_variables()[0];
    const auto recompute = c10::static_intrusive_pointer_cast<StageRecompute>(
        ctx->saved_data["stage"].toCapsule());
    // Detaching makes this a leaf, so the inner backward pass stops here and leaves the gradient
    // in input.grad() instead of running on into the earlier layers.
    const torch::Tensor input = x.detach().requires_grad_(true);
    std::vector<std::array<torch::Tensor, 3>> stats;
    for (const auto& bn : recompute->norms) {
      // Cloned because the second run in training mode updates these buffers in place; a plain
      // tensor handle would show the updated values.
      stats.push_back({bn->running_mean.clone(), bn->running_var.clone(),
                       bn->num_batches_tracked.clone()});
    }
    torch::Tensor out;
    {
      // Gradient recording is normally off inside a backward pass, and without it the recomputed
      // output would have no graph to differentiate.
      const torch::AutoGradMode grad_on(true);
      const AutocastReplay replay(*recompute);
      out = recompute->stage->forward(input);
    }
    // Batch-norm backward keeps the running statistics among its saved tensors,
    // so they are put back only after the gradients are through.
    torch::autograd::backward({out}, {grads[0]});
    {
      const torch::NoGradGuard no_grad;
      for (std::size_t i = 0; i < stats.size(); ++i) {
        const auto& bn = recompute->norms[i];
        bn->running_mean.copy_(stats[i][0]);
        bn->running_var.copy_(stats[i][1]);
        bn->num_batches_tracked.copy_(stats[i][2]);
      }
    }
    // One entry for each argument of forward after the context: the gradient of x, and an
    // undefined tensor for the recompute state. Parameter gradients are not returned, as the inner
    // backward call has already accumulated them in the parameters.
    return {input.grad(), torch::Tensor()};
  }
};

bool has_trainable(const nn::Module& module) {
  const auto params = module.parameters();
  return std::any_of(params.begin(), params.end(),
                     [](const torch::Tensor& p) { return p.requires_grad(); });
}

}  // namespace

// ---------------------------------------------------------------------------
// TimmBackbone

namespace {

// One row of the table below. Blocks and widths hold one entry per stage, and widths are counted
// before the block's expansion factor, which is why resnet34 and resnet50 share them.
struct Architecture {
  std::string_view name;
  bool bottleneck;
  std::array<std::int64_t, 4> blocks;
  std::array<std::int64_t, 4> widths;
  std::int64_t stem;
};

constexpr Architecture kArchitectures[] = {
    {"resnet18", false, {2, 2, 2, 2}, {64, 128, 256, 512}, 64},
    {"resnet34", false, {3, 4, 6, 3}, {64, 128, 256, 512}, 64},
    {"resnet50", true, {3, 4, 6, 3}, {64, 128, 256, 512}, 64},
    {"resnet_tiny", false, {1, 1, 1, 1}, {8, 16, 32, 64}, 8},
};

const Architecture& find_architecture(const std::string& name) {
  std::vector<std::string> known;
  for (const auto& arch : kArchitectures) {
    // The reference points into the constant table, so callers may hold it for as long as they
    // like.
    if (arch.name == name) return arch;
    known.emplace_back(arch.name);
  }
  std::sort(known.begin(), known.end());
  throw core::ValueError("unknown backbone " + core::str_repr(name) + "; known backbones: " +
                         core::list_repr(known));
}

void check_out_indices(const std::vector<std::int64_t>& indices) {
  bool ok = !indices.empty();
  for (std::size_t i = 0; ok && i < indices.size(); ++i) {
    // Strict increase rules out duplicates and makes the last entry the deepest stage, which the
    // constructor relies on. {2, 3, 4} passes; {2, 2}, {0, 1} and an empty list fail.
    ok = indices[i] >= 1 && indices[i] <= 4 && (i == 0 || indices[i] > indices[i - 1]);
  }
  if (!ok) {
    throw core::ValueError("out_indices must be increasing stage indices within 1..4, got " +
                           core::list_repr(indices));
  }
}

std::int64_t expansion_of(const Architecture& arch) {
  return arch.bottleneck ? detail::BottleneckImpl::EXPANSION : detail::BasicBlockImpl::EXPANSION;
}

// Channels of the maps of stages `indices` (checked), finest first.
std::vector<std::int64_t> level_channels(const Architecture& arch,
                                         const std::vector<std::int64_t>& indices) {
  std::vector<std::int64_t> out;
  for (const std::int64_t index : indices) {
    // Stage indices count from 1 and the table from 0, so stage 2 reads widths[1].
    out.push_back(arch.widths[static_cast<std::size_t>(index - 1)] * expansion_of(arch));
  }
  return out;
}

// Keeps the entries that have a counterpart in a backbone of n_stages stages. The classifier's
// "fc." entries go, and so do stages past the last one built.
engine::StateDict backbone_weights(const std::filesystem::path& path, std::size_t n_stages) {
  engine::StateDict kept;
  for (const auto& item : engine::read_state_dict(path)) {
    const std::string& key = item.key();
    if (key.starts_with("fc.")) continue;
    bool unbuilt_stage = false;
    // With two stages built, "layer3." and "layer4." are dropped; with four the loop does not run.
    // The closing dot ends the stage number, so a longer number would not match.
    for (std::size_t s = n_stages + 1; s <= 4; ++s) {
      unbuilt_stage = unbuilt_stage || key.starts_with("layer" + std::to_string(s) + ".");
    }
    if (!unbuilt_stage) kept.insert(key, item.value());
  }
  return kept;
}

void collect_norms(const std::shared_ptr<nn::Module>& module, std::vector<nn::BatchNorm2d>& out) {
  // The module itself is tested apart from its descendants, because a batch norm such as bn1 can
  // be passed in directly. The walk below leaves the module out, so it isn't listed twice.
  if (auto bn = std::dynamic_pointer_cast<nn::BatchNorm2dImpl>(module)) out.emplace_back(bn);
  for (const auto& child : module->modules(/*include_self=*/false)) {
    if (auto bn = std::dynamic_pointer_cast<nn::BatchNorm2dImpl>(child)) out.emplace_back(bn);
  }
}

}  // namespace

TimmBackboneImpl::TimmBackboneImpl(const std::string& name, const TimmBackboneOptions& options)
    : model_name(name),
      out_indices(options.out_indices),
      grad_checkpointing(options.grad_checkpointing) {
  const Architecture& arch = find_architecture(name);
  check_out_indices(options.out_indices);
  const std::int64_t expansion = expansion_of(arch);

  conv1 = register_module(
      "conv1", nn::Conv2d(nn::Conv2dOptions(3, arch.stem, 7).stride(2).padding(3).bias(false)));
  bn1 = register_module("bn1", nn::BatchNorm2d(arch.stem));
  // Stages past the deepest requested one are not built: {2, 3} gives three stages, and the first
  // still runs although its map is not returned.
  const auto n_stages = static_cast<std::size_t>(options.out_indices.back());
  std::int64_t inplanes = arch.stem;
  for (std::size_t s = 0; s < n_stages; ++s) {
    const std::int64_t planes = arch.widths[s];
    nn::Sequential stage;
    for (std::int64_t b = 0; b < arch.blocks[s]; ++b) {
      // The first stage keeps the resolution, which the stem has already reduced by 4; each later
      // stage halves it in its first block.
      const std::int64_t stride = (s > 0 && b == 0) ? 2 : 1;
      if (arch.bottleneck) {
        stage->push_back(detail::Bottleneck(inplanes, planes, stride));
      } else {
        stage->push_back(detail::BasicBlock(inplanes, planes, stride));
      }
      // Just the first block of a stage sees the previous width; the following ones take the
      // expanded output of their predecessor.
      inplanes = planes * expansion;
    }
    // These names form the parameter prefixes that backbone_weights filters on, so the two must
    // change together.
    layers.push_back(register_module("layer" + std::to_string(s + 1), stage));
  }
  channels = level_channels(arch, options.out_indices);
  for (const std::int64_t index : options.out_indices) {
    // The stem contributes a factor of 4 and each stage after the first a factor of 2, so stages 1
    // to 4 have strides 4, 8, 16 and 32.
    strides.push_back(std::int64_t{1} << (index + 1));
  }

  {
    torch::NoGradGuard no_grad;
    for (const auto& module : modules(/*include_self=*/false)) {
      // Initialisation comes before the weights are loaded, so that loaded values replace the
      // random ones and not the reverse.
      if (auto* c = module->as<nn::Conv2dImpl>()) {
        nn::init::kaiming_normal_(c->weight, 0.0, torch::kFanOut, torch::kReLU);
      } else if (auto* bn = module->as<nn::BatchNorm2dImpl>()) {
        // Scale 1 and shift 0 make each batch norm start as plain normalisation.
        nn::init::ones_(bn->weight);
        nn::init::zeros_(bn->bias);
      }
    }
  }

  if (options.pretrained) {
    if (options.pretrained_weights.empty()) {
      throw core::ValueError("backbone " + core::str_repr(name) +
                             ": pretrained weights are read from a local file and none was "
                             "named (pretrained_weights); nothing is downloaded");
    }
    const engine::StateDict weights = backbone_weights(options.pretrained_weights, n_stages);
    try {
      engine::load_state_dict(*this, weights);
    } catch (const core::ValueError& e) {
      // Rethrown with the file's path in front, so the message tells which file did not fit.
      throw core::ValueError(options.pretrained_weights.string() + ": " + e.what());
    }
  }

  std::vector<std::shared_ptr<nn::Module>> frozen;
  // A negative value freezes nothing, 0 freezes the stem, and k freezes the stem and the first k
  // stages. A k beyond the built stages is cut to their number.
  if (options.frozen_stages >= 0) {
    frozen.push_back(conv1.ptr());
    frozen.push_back(bn1.ptr());
    const auto k = static_cast<std::size_t>(std::max<std::int64_t>(options.frozen_stages, 0));
    for (std::size_t s = 0; s < std::min(k, layers.size()); ++s) frozen.push_back(layers[s].ptr());
  }
  for (const auto& module : frozen) {
    for (auto& p : module->parameters()) p.requires_grad_(false);
    // Stopping the gradients is not enough for a frozen layer: its batch norms would still update
    // their running statistics in training mode, so they are collected for evaluation mode too.
    collect_norms(module, frozen_norms_);
  }
  if (options.freeze_bn) {
    // Called during construction, so the module itself has no owner yet and
    // only its children are walked.
    frozen_norms_.clear();
    for (const auto& child : children()) collect_norms(child, frozen_norms_);
  }
  // With freeze_bn the list was rebuilt from all children, so it covers every batch norm of the
  // backbone once, inside frozen stages or not. Otherwise it holds those of the frozen layers.
  for (auto& bn : frozen_norms_) {
    for (auto& p : bn->parameters()) p.requires_grad_(false);
    bn->eval();
  }
}

void TimmBackboneImpl::train(bool on) {
  // The base call switches all submodules, the frozen norms among them, so they have to be reset
  // after it and not before.
  nn::Module::train(on);
  for (auto& bn : frozen_norms_) bn->eval();
}

std::vector<torch::Tensor> TimmBackboneImpl::forward(const torch::Tensor& x) {
  torch::Tensor h = detail::stem_max_pool(bn1(conv1(x)).relu_());
  std::vector<torch::Tensor> features;
  features.reserve(out_indices.size());
  std::size_t next = 0;
  for (std::size_t s = 0; s < layers.size(); ++s) {
    auto& stage = layers[s];
    // Checkpointing pays off only if a backward pass will come, so it is skipped in evaluation,
    // with gradients disabled, or when neither the input nor the stage needs a gradient, as in a
    // frozen stage right after a frozen stem.
    const bool checkpoint = grad_checkpointing && is_training() &&
                            torch::GradMode::is_enabled() &&
                            (h.requires_grad() || has_trainable(*stage));
    if (checkpoint) {
      auto recompute = c10::make_intrusive<StageRecompute>();
      recompute->stage = stage;
      // All norms of the stage are listed, since the recomputation would otherwise update their
      // running statistics a second time for the same batch.
      collect_norms(stage.ptr(), recompute->norms);
      recompute->cpu_autocast = at::autocast::is_cpu_enabled();
      recompute->gpu_autocast = at::autocast::is_enabled();
      recompute->cpu_dtype = at::autocast::get_autocast_cpu_dtype();
      recompute->gpu_dtype = at::autocast::get_autocast_gpu_dtype();
      // A stage behind frozen layers gets an input without history; it must still
      // require grad, or the recomputation (and the stage's gradients) never happens.
      const torch::Tensor input = h.requires_grad() ? h : h.detach().requires_grad_(true);
      h = CheckpointStage::apply(input, recompute);
    } else {
      h = stage->forward(h);
    }
    // One cursor is enough because out_indices is strictly increasing. With {2, 4} it waits at 2
    // during stage 1, takes stage 2, skips stage 3 and takes stage 4.
    if (next < out_indices.size() && out_indices[next] == static_cast<std::int64_t>(s + 1)) {
      // The stored map is the same tensor that the next stage reads, which is fine as long as
      // blocks do not write to their input.
      features.push_back(h);
      ++next;
    }
  }
  return features;
}

BackboneConfig backbone_config(const core::Json& cfg) {
  BackboneConfig out;
  out.name = keyed_text(cfg.at("backbone"), "model.backbone");
  // Called for its check alone, so that an unknown name is reported against its configuration key
  // before other settings are read.
  with_key("model.backbone", [&] { find_architecture(out.name); });
  const core::Json& pretrained = cfg.at("pretrained");
  // A non-empty string is taken as a path to a weights file. An empty string falls through to the
  // truth test, which refuses other values that ask for pretrained weights without naming a file.
  if (pretrained.is_string() && !pretrained.get<std::string>().empty()) {
    out.options.pretrained = true;
    out.options.pretrained_weights = pretrained.get<std::string>();
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // absent. Checking here reports a wrong path before any network is built.
    if (!std::filesystem::exists(out.options.pretrained_weights, ec)) {
      throw core::FileNotFoundError(out.options.pretrained_weights.string() + ": no such file");
    }
  } else if (core::truth(pretrained)) {
    throw core::ValueError("model.pretrained=" + core::repr(pretrained) +
                           ": pretrained backbone weights are read from a local file, and this "
                           "names none; set the file's path (tavrin train --backbone-weights "
                           "FILE); nothing is downloaded");
  }
  const core::Json& indices = cfg.at("out_indices");
  with_key("model.out_indices", [&] {
    if (!indices.is_array()) {
      throw core::TypeError(std::string("'") + core::python_type_name(indices) +
                            "' object is not iterable");
    }
    // The options come with a default list, which must be emptied or the configured stages would
    // be appended to it.
    out.options.out_indices.clear();
    for (const auto& item : indices) out.options.out_indices.push_back(core::to_int(item));
    // Has to pass before level_channels runs below, which uses each index minus one to address a
    // table of four widths without a check of its own.
    check_out_indices(out.options.out_indices);
  });
  out.options.grad_checkpointing = core::truth(cfg.at("grad_checkpointing"));
  out.options.freeze_bn = core::truth(cfg.at("freeze_bn"));
  out.options.frozen_stages = keyed_int(cfg.at("frozen_stages"), "model.frozen_stages");
  // Worked out from the table alone, so the channel counts are known without constructing the
  // network.
  out.channels = level_channels(find_architecture(out.name), out.options.out_indices);
  return out;
}

TimmBackbone backbone_from_cfg(const core::Json& cfg) {
  // The constructor repeats the name and index checks and calls the same level_channels, so the
  // module's channels agree with those of the configuration.
  const BackboneConfig config = backbone_config(cfg);
  return TimmBackbone(config.name, config.options);
}

}  // namespace quoril_tavrin::models
