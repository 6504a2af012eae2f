/*
 * Checks a model section, builds the detector from it and runs it. read_settings refuses bad
 * values and oversized models before a layer exists; the constructor builds from its result, and
 * check_config stops after the same checks. forward turns images into a pyramid, flattens its
 * coarsest levels into one token memory, and decodes the matching queries, followed in training by
 * denoising ones. split_outputs later cuts both ranges apart by position, so the order of
 * concatenation matters. param_groups sorts the finished parameters for the optimizer by name and
 * shape.
 */
#include "quoril_tavrin/models/tavrin_detr.hpp"

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/models/model_config.hpp"

#include <torch/nn/init.h>
#include <torch/nn/modules/embedding.h>
#include <torch/types.h>
#include <torch/utils.h>

#include <algorithm>
#include <set>
#include <unordered_set>

namespace quoril_tavrin::models {

namespace {

using core::Json;

Json mapping_copy(const Json& v, const char* what) {
  if (!v.is_object()) {
    throw core::TypeError(std::string(what) + " must be a mapping, not " + core::python_type_name(v));
  }
  return v;
}

// Keys of `cfg` outside `accepted`, sorted (byte order of UTF-8 is code-point order).
std::vector<std::string> unknown_keys(const Json& cfg, const std::vector<std::string>& accepted) {
  const std::set<std::string> known(accepted.begin(), accepted.end());
  std::vector<std::string> out;
  for (const auto& item : cfg.items()) {
    if (!known.contains(item.key())) out.push_back(item.key());
  }
  // Sorting makes the error text independent of the order of the keys in the section.
  std::sort(out.begin(), out.end());
  return out;
}

// The fallback stands in for an absent key only; a key that is present with null is returned as
// null.
Json get_or(const Json& cfg, const char* key, Json fallback) {
  const auto it = cfg.find(key);
  return it == cfg.end() ? fallback : *it;
}

// The bytes a model of these sizes needs at the least: its fp32 weights (the backbone's own
// left out) and one image's point queries with their self-attention scores.
double detr_bytes(const SizeSettings& s, const BackboneConfig& backbone, std::int64_t num_levels,
                  std::int64_t num_classes, bool dense, bool heatmap, bool dn) {
  // Reads go through the settings object rather than fixed numbers, because the memory check
  // evaluates this estimate again with single sizes put back to their defaults.
  const double d = s["d_model"], heads = s["nhead"], ffn = s["dim_feedforward"];
  const double n = s["num_instances"], p = s["p_max"], points = s["deformable_points"];
  const double levels = static_cast<double>(num_levels), k = static_cast<double>(num_classes);
  double channels = 0.0;
  for (const std::int64_t c : backbone.channels) channels += static_cast<double>(c);
  const double pyramid = static_cast<double>(backbone.channels.size());
  const double attention = 4 * d * d;
  // Dense attention is counted as four d x d projections. The other kind is counted as two of them
  // plus three numbers (an x offset, a y offset and a weight) for each head, level and sampling
  // point, predicted from d channels.
  const double cross = dense ? attention : 2 * d * d + 3 * d * heads * levels * points;
  // One 1x1 projection per backbone level and one 3x3 kernel per level, biases left out: channels
  // 256 and 512 at d = 256 give 768 * 256 + 2 * 9 * 256 * 256 = 1376256 weights.
  double weights = channels * d + pyramid * 9 * d * d;                      // neck
  // A negative layer count passes the checks and builds no encoder, so it must count as zero here
  // instead of lowering the sum.
  weights += std::max(0.0, s["coarse_self_attn_layers"]) * (attention + 2 * d * ffn);
  weights += 2 * n * d + 2 * p * d;                                         // queries
  weights += s["decoder_layers"] * (attention + cross + 2 * d * ffn + d * k);
  if (heatmap) weights += 9 * 128 * d;
  if (dn) weights += (k + 1) * d;
  const double queries = n * p;
  // The score term grows with the square of the queries: 100 instances of 20 points are 2000
  // queries, which with 8 heads make 32 million scores, or 128 MB at four bytes each.
  const double activations = 2 * queries * d + heads * queries * queries +
                             (dense ? 0.0 : 3 * queries * heads * levels * points);
  return 4 * (weights + activations);
}

}  // namespace

// Every check of the section, in the order the constructor meets the values, before
// anything is built.
TavrinDETRImpl::Settings TavrinDETRImpl::read_settings(const LabelSpace& labelspace,
                                                       const Json& cfg_model) {
  const Json cfg = mapping_copy(cfg_model, "model config");

  // Unknown keys are refused before missing ones, so a misspelt key is reported under the spelling
  // the user wrote.
  if (const auto extra = unknown_keys(cfg, MODEL_KEYS); !extra.empty()) {
    throw core::ValueError("unknown model config keys: " + core::list_repr(extra));
  }
  std::vector<std::string> missing;
  for (const auto& key : MODEL_KEYS) {
    // heatmap_sigma may be absent because it has a fallback further down. The cfg.at calls below
    // count on this loop having refused a section without their keys.
    if (key != "name" && key != "heatmap_sigma" && !cfg.contains(key)) missing.push_back(key);
  }
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    throw core::ValueError("model config is missing keys: " + core::list_repr(missing));
  }
  const Json& dn_value = cfg.at("denoising");
  // A value that core::truth finds false becomes an empty mapping, which has no unknown keys and
  // leaves denoising off through the fallback of "enabled". Another value has to be a mapping.
  const Json dn_cfg =
      core::truth(dn_value) ? mapping_copy(dn_value, "model.denoising") : Json::object();
  if (const auto extra = unknown_keys(dn_cfg, DN_KEYS); !extra.empty()) {
    throw core::ValueError("unknown model.denoising keys: " + core::list_repr(extra));
  }

  Settings s;
  auto int_at = [&](const char* key) {
    return keyed_int(cfg.at(key), std::string("model.") + key);
  };
  s.d_model = int_at("d_model");
  s.nhead = int_at("nhead");
  const Json& p_value = cfg.at("p_max");
  // Null takes the labelspace's slot count. An explicit value may add slots but not drop any: with
  // a labelspace maximum of 20, 24 is accepted and 16 is refused.
  s.p_max = p_value.is_null() ? labelspace.p_max() : int_at("p_max");
  if (s.p_max < labelspace.p_max()) {
    throw core::ValueError(
        "model.p_max=" + std::to_string(s.p_max) +
        " is smaller than the labelspace p_max=" + std::to_string(labelspace.p_max()));
  }
  s.num_instances = int_at("num_instances");
  s.num_levels = int_at("num_levels");
  s.cross_attn = keyed_text(cfg.at("cross_attn"), "model.cross_attn");
  s.decoder_layers = int_at("decoder_layers");
  s.heatmap_sigma = keyed_double(get_or(cfg, "heatmap_sigma", 2.0), "model.heatmap_sigma");
  s.backbone = backbone_config(cfg);
  const auto backbone_levels = static_cast<std::int64_t>(s.backbone.channels.size());
  if (backbone_levels < s.num_levels) {
    throw core::ValueError("model.num_levels=" + std::to_string(s.num_levels) + " exceeds the " +
                           std::to_string(backbone_levels) + " backbone levels");
  }
  s.coarse_layers = int_at("coarse_self_attn_layers");
  s.dim_feedforward = int_at("dim_feedforward");
  s.dropout = keyed_double(cfg.at("dropout"), "model.dropout");
  s.deformable_points = int_at("deformable_points");
  s.iterative_refine = core::truth(cfg.at("iterative_refine"));
  s.aux_heatmap = core::truth(cfg.at("aux_heatmap"));
  s.denoising = core::truth(get_or(dn_cfg, "enabled", false));
  // With denoising off, the noise settings are neither converted nor range-checked, though an
  // unknown key among them has already been refused above.
  if (s.denoising) {
    const std::string key = "model.denoising.";
    s.dn.label_noise = keyed_double(get_or(dn_cfg, "label_noise", 0.2), key + "label_noise");
    s.dn.point_noise = keyed_double(get_or(dn_cfg, "point_noise", 0.03), key + "point_noise");
    s.dn.neg_scale = keyed_double(get_or(dn_cfg, "neg_scale", 2.0), key + "neg_scale");
    s.dn.max_instances = keyed_int(get_or(dn_cfg, "max_instances", 40), key + "max_instances");
    s.dn.max_groups = keyed_int(get_or(dn_cfg, "max_groups", 5), key + "max_groups");
    require_in_range(key + "label_noise", s.dn.label_noise, 0.0, 1.0, /*high_closed=*/true);
    require_finite_above(key + "point_noise", s.dn.point_noise, 0.0, /*inclusive=*/true);
    require_finite_above(key + "neg_scale", s.dn.neg_scale, 0.0, /*inclusive=*/true);
    require_at_least(key + "max_instances", s.dn.max_instances, 0);
    require_at_least(key + "max_groups", s.dn.max_groups, 0);
  }

  // Values that would fail deep inside a component, or only in the first forward pass.
  require_at_least("model.d_model", s.d_model, 1);
  // Has to come before the remainder below, since an integer remainder by zero is undefined.
  require_at_least("model.nhead", s.nhead, 1);
  if (s.d_model % s.nhead != 0) {
    throw core::ValueError("model.d_model=" + std::to_string(s.d_model) +
                           " is not divisible by model.nhead=" + std::to_string(s.nhead) +
                           ": d_model must be divisible by n_heads");
  }
  // The position map has 2 * (d_model / 2) channels, so a width of 255 would get 254 and could not
  // be added to the tokens. Only the coarse encoder and dense cross-attention use that map, so
  // other models may have an odd width.
  if (s.d_model % 2 != 0 && (s.coarse_layers > 0 || s.cross_attn == "dense")) {
    throw core::ValueError("model.d_model=" + std::to_string(s.d_model) +
                           " must be even: the position embedding gives d_model / 2 features "
                           "per axis");
  }
  require_at_least("model.dim_feedforward", s.dim_feedforward, 1);
  // The interval is half open: a dropout of 0 is accepted and 1 is refused.
  require_in_range("model.dropout", s.dropout, 0.0, 1.0);
  require_at_least("model.num_levels", s.num_levels, 1);
  require_at_least("model.decoder_layers", s.decoder_layers, 1);
  require_at_least("model.deformable_points", s.deformable_points, 1);
  if (s.num_instances < 1) throw core::ValueError("model.num_instances must be >= 1");
  require_finite_above("model.heatmap_sigma", s.heatmap_sigma, 0.0, /*inclusive=*/false);

  const Json& defaults = config::DEFAULTS["model"];
  SizeSettings sizes;
  // Each size is paired with its default so that a refusal can name the setting to lower.
  for (const auto& [key, value] :
       {std::pair{"d_model", s.d_model}, std::pair{"nhead", s.nhead},
        std::pair{"dim_feedforward", s.dim_feedforward}, std::pair{"coarse_self_attn_layers", s.coarse_layers},
        std::pair{"decoder_layers", s.decoder_layers}, std::pair{"deformable_points", s.deformable_points},
        std::pair{"num_instances", s.num_instances}}) {
    sizes.add(key, value, core::to_int(defaults.at(key)));
  }
  // The default here is the labelspace's own maximum, the same value a null p_max resolves to, and
  // the smallest one accepted.
  sizes.add("p_max", s.p_max, labelspace.p_max());
  // The callback receives trial sizes in `v`, while the backbone, the level count and the switches
  // stay as configured.
  check_model_memory(sizes, [&](const SizeSettings& v) {
    return detr_bytes(v, s.backbone, s.num_levels, labelspace.num_classes(),
                      s.cross_attn == "dense", s.aux_heatmap, s.denoising);
  });
  return s;
}

void TavrinDETRImpl::check_config(const LabelSpace& labelspace, const Json& cfg_model) {
  // The settings are dropped; a bad section shows itself by the exception.
  read_settings(labelspace, cfg_model);
}

TavrinDETRImpl::TavrinDETRImpl(const LabelSpace& labelspace_in, const Json& cfg_model)
    : labelspace(labelspace_in), num_classes(labelspace_in.num_classes()) {
  // Reading comes first, so a refused section throws before any buffer or module is registered.
  const Settings s = read_settings(labelspace, cfg_model);
  d_model = s.d_model;
  p_max = s.p_max;
  num_instances = s.num_instances;
  num_levels = s.num_levels;
  cross_attn = s.cross_attn;
  decoder_layers = s.decoder_layers;
  heatmap_sigma = s.heatmap_sigma;
  export_mode = false;

  // As buffers, both tables move with the model between devices and are saved with it, but are no
  // parameters and get no gradient.
  n_points_table =
      register_buffer("n_points_table", torch::tensor(labelspace.n_points_table(), torch::kInt64));
  valid_slot_mask = register_buffer("valid_slot_mask", valid_slot_tensor(labelspace, p_max));

  normalizer = register_module("normalizer", ImageNormalizer());
  backbone = register_module("backbone", TimmBackbone(s.backbone.name, s.backbone.options));
  const auto backbone_levels = static_cast<std::int64_t>(backbone->channels.size());
  // Asking for as many outputs as inputs means the neck adds no subsampled levels; num_levels
  // makes its choice later, in forward.
  neck = register_module("neck", LightFPN(backbone->channels, d_model, backbone_levels));
  // Half the width per axis, so that the row and column channels together fill d_model.
  pos2d = register_module("pos2d", SinePositionEmbedding2D(SinePositionEmbedding2DOptions{
                                       .num_pos_feats = d_model / 2, .normalize = true}));

  if (s.coarse_layers > 0) {
    coarse_encoder = register_module(
        "coarse_encoder",
        CoarseContextEncoder(s.coarse_layers, d_model, s.nhead, s.dim_feedforward, s.dropout));
  }
  if (cross_attn == "dense") {
    // This parameter exists for dense cross-attention alone, and forward takes its being defined
    // as the sign to build memory positions.
    level_embed = register_parameter("level_embed", torch::zeros({num_levels, d_model}));
    const torch::NoGradGuard no_grad;
    torch::nn::init::normal_(level_embed);
  }
  query_embed =
      register_module("query_embed", HierarchicalQueryEmbed(num_instances, p_max, d_model));
  decoder =
      register_module("decoder", TavrinDecoder(TavrinDecoderOptions{
                                     .num_layers = decoder_layers,
                                     .d_model = d_model,
                                     .n_heads = s.nhead,
                                     .d_ffn = s.dim_feedforward,
                                     .dropout = s.dropout,
                                     .n_levels = num_levels,
                                     .n_points = s.deformable_points,
                                     .cross_attn = cross_attn,
                                     .iterative_refine = s.iterative_refine}));
  class_heads = register_module("class_heads", torch::nn::ModuleList());
  // One head per decoder layer: split_outputs uses the layer's index to pick its head.
  for (std::int64_t i = 0; i < decoder_layers; ++i) {
    class_heads->push_back(ClassHead(d_model, num_classes, p_max));
  }
  if (s.aux_heatmap) {
    heatmap_head = register_module("heatmap_head", LineHeatmapHead(d_model, 128, num_classes));
  }
  if (s.denoising) {
    dn = register_module("dn", DNQueryGenerator(num_classes, p_max, d_model, s.dn));
  }
}

ModelOutputs TavrinDETRImpl::forward(const torch::Tensor& images, const TargetBatch* targets) {
  const std::int64_t batch = images.size(0);
  const std::vector<torch::Tensor> pyramid =
      neck->forward(backbone->forward(normalizer->forward(images)));

  // A copy of the list, so that the heatmap head keeps seeing the neck's finest map even
  // when the encoder replaces the coarsest memory level and that level is the finest one.
  const auto levels =
      std::clamp<std::int64_t>(num_levels, 0, static_cast<std::int64_t>(pyramid.size()));
  // Counts from the coarse end: of four maps, num_levels = 3 drops the finest. The clamp keeps the
  // subtraction inside the list.
  std::vector<torch::Tensor> mem_maps(pyramid.end() - levels, pyramid.end());
  if (!coarse_encoder.is_empty() && !mem_maps.empty()) {
    // Bound by reference, so the assignment below replaces the entry in mem_maps and the tokens
    // are cut from the encoded map.
    torch::Tensor& coarsest = mem_maps.back();
    coarsest = coarse_encoder->forward(coarsest, pos2d->forward(coarsest));
  }
  SpatialShapes shapes;
  std::vector<torch::Tensor> tokens;
  shapes.reserve(mem_maps.size());
  tokens.reserve(mem_maps.size());
  for (const auto& map : mem_maps) {
    shapes.push_back({map.size(2), map.size(3)});
    // (B, D, h, w) becomes (B, h * w, D), row by row, so a 32 x 32 map yields 1024 tokens. Shapes
    // and tokens are pushed in the same order, which lets each level's stretch of the joined
    // memory be found again.
    tokens.push_back(map.flatten(2).transpose(1, 2));
  }
  const torch::Tensor memory = torch::cat(tokens, 1);
  // Stays undefined unless cross-attention is dense, and goes to the decoder in that state.
  torch::Tensor memory_pos;
  if (level_embed.defined()) {
    std::vector<torch::Tensor> pos_tokens;
    pos_tokens.reserve(mem_maps.size());
    for (std::size_t m = 0; m < mem_maps.size(); ++m) {
      // Positions are fractions of each map, so cells of two levels can have nearly the same
      // encoding; the level's own vector, broadcast over its tokens, tells them apart. The order
      // has to match that of `tokens`.
      pos_tokens.push_back(pos2d->forward(mem_maps[m]).flatten(2).transpose(1, 2) +
                           level_embed[static_cast<std::int64_t>(m)]);
    }
    memory_pos = torch::cat(pos_tokens, 1);
  }

  const PointQueries queries = query_embed->forward(batch);
  torch::Tensor content = queries.content;
  torch::Tensor pos = queries.pos;
  torch::Tensor ref = queries.ref;
  const torch::Tensor level_sizes = level_wh(shapes, ref);
  // Taken before anything is appended: queries 0 to n_match - 1 are the matching ones, and
  // denoising queries follow them.
  const std::int64_t n_match = content.size(1);
  torch::Tensor attn_mask;

  std::optional<DenoisingQueries> dnq;
  // Evaluation, a call without targets, export mode or a model built without the generator leaves
  // dnq empty, and the later steps then see matching queries alone.
  if (is_training() && targets != nullptr && !dn.is_empty() && !export_mode) {
    // The generator gets the same vertex-slot tables that the matching queries are built from.
    dnq =
        dn->forward(*targets, batch, query_embed->pt_content->weight, query_embed->pt_pos->weight);
  }
  std::int64_t n_dn = 0;
  if (dnq) {
    // Casting first keeps the dtype of the matching queries, where joining mixed dtypes would
    // promote the result. The references are joined in fp32.
    content = torch::cat({content, dnq->content.to(content.scalar_type())}, 1);
    pos = torch::cat({pos, dnq->pos_static.to(pos.scalar_type())}, 1);
    ref = torch::cat({ref.to(torch::kFloat32), dnq->ref.to(torch::kFloat32)}, 1);
    n_dn = dnq->content.size(1);
    // dn_per_group counts instances while the mask works on point queries, hence the factor p_max:
    // 6 instances of 20 slots are 120 queries per group.
    attn_mask = build_dn_attn_mask(n_match, n_dn, dnq->dn_meta.num_groups,
                                   dnq->dn_meta.dn_per_group * p_max, content.device());
  }

  const DecoderOutputs decoded =
      decoder->forward(content, pos, ref, memory, shapes, level_sizes, memory_pos, attn_mask);

  std::vector<LayerOutputs> match_layers =
      split_outputs(decoded.hidden_states, decoded.points, 0, n_match);
  ModelOutputs out;
  // back() needs at least one layer, which the check on decoder_layers ensures.
  out.pred_logits = match_layers.back().pred_logits;
  out.pred_points = match_layers.back().pred_points;
  if (!export_mode) {
    // The last layer is already in the main outputs, so it is removed before the rest become
    // auxiliary ones; the tensors assigned above keep their storage.
    match_layers.pop_back();
    out.aux_outputs = std::move(match_layers);
  }
  if (!heatmap_head.is_empty() && !export_mode) {
    out.heatmap_logits = heatmap_head->forward(pyramid.front());
  }
  if (dnq) {
    // The same decoder lists cut at the other range, which begins where the matching queries end.
    std::vector<LayerOutputs> dn_layers =
        split_outputs(decoded.hidden_states, decoded.points, n_match, n_match + n_dn);
    DenoisingOutputs dn_out;
    dn_out.pred_logits = dn_layers.back().pred_logits;
    dn_out.pred_points = dn_layers.back().pred_points;
    dn_layers.pop_back();
    dn_out.aux_outputs = std::move(dn_layers);
    // dnq is not read after this, so its metadata can be moved out.
    dn_out.dn_meta = std::move(dnq->dn_meta);
    out.dn_outputs = std::move(dn_out);
  }
  return out;
}

torch::Tensor TavrinDETRImpl::level_wh(const SpatialShapes& shapes, const torch::Tensor& ref) {
  // The table is kept between calls and rebuilt when a level's shape or the device changes, so
  // batches of one image size reuse it.
  if (!level_cache_ || level_cache_->first != shapes ||
      level_cache_->second.device() != ref.device()) {
    std::vector<float> sizes;
    sizes.reserve(2 * shapes.size());
    for (const auto& [h, w] : shapes) {
      // Width goes before height to match the (x, y) order of the points: a map 32 high and 64
      // wide gives the row (64, 32).
      sizes.push_back(static_cast<float>(w));
      sizes.push_back(static_cast<float>(h));
    }
    torch::Tensor table =
        torch::tensor(sizes, torch::TensorOptions().dtype(torch::kFloat32).device(ref.device()))
            .view({static_cast<std::int64_t>(shapes.size()), 2});
    level_cache_.emplace(shapes, std::move(table));
  }
  return level_cache_->second;
}

std::vector<LayerOutputs> TavrinDETRImpl::split_outputs(const std::vector<torch::Tensor>& hs_list,
                                                        const std::vector<torch::Tensor>& pts_list,
                                                        std::int64_t start, std::int64_t stop) {
  // The loop below indexes both lists with one counter, so unequal lengths are refused first.
  if (hs_list.size() != pts_list.size()) {
    throw core::ValueError(std::string("zip() argument 2 is ") +
                           (pts_list.size() < hs_list.size() ? "shorter" : "longer") +
                           " than argument 1");
  }
  std::vector<LayerOutputs> out;
  out.reserve(hs_list.size());
  for (std::size_t l = 0; l < hs_list.size(); ++l) {
    if (l >= class_heads->size()) {
      throw core::IndexError("index " + std::to_string(l) + " is out of range");
    }
    // Cuts along the query axis; the slice is a view, so no values are copied.
    const torch::Tensor h = hs_list[l].slice(1, start, stop);
    const torch::Tensor p = pts_list[l].slice(1, start, stop);
    const std::int64_t b = h.size(0);
    // The flat point axis is folded back into instances, which works because queries are
    // instance-major and both ranges hold whole instances: 2000 queries at p_max = 20 become 100 x
    // 20 vertices.
    out.push_back({class_heads->at<ClassHeadImpl>(l).forward(h),
                   p.to(torch::kFloat32).view({b, (stop - start) / p_max, p_max, 2})});
  }
  return out;
}

std::vector<ParamGroup> TavrinDETRImpl::param_groups(double lr,
                                                     const ParamGroupOptions& options) const {
  // The model itself is no embedding, so its submodules are all that need looking at.
  std::unordered_set<std::string> embedding_params;
  // Collects the full names of parameters held directly by embedding layers, since a name such as
  // query_embed.pt_pos.weight does not reveal the layer's type to the classifier below.
  for (const auto& item : named_modules("", /*include_self=*/false)) {
    if (dynamic_cast<const torch::nn::EmbeddingImpl*>(item.value().get()) == nullptr) continue;
    for (const auto& p : item.value()->named_parameters(/*recurse=*/false)) {
      embedding_params.insert(item.key() + "." + p.key());
    }
  }

  return group_parameters(*this, lr, options, [&](const std::string& name, const torch::Tensor& p) {
    ParamClass c{"main", true};
    // The prefix is tested first, so a backbone parameter stays in that group even if its name
    // also contains one of the other patterns. query_embed.ref_init.weight goes to "offsets".
    if (name.starts_with("backbone.")) {
      c.kind = "backbone";
    } else if (name.find("sampling_offsets") != std::string::npos ||
               name.find("ref_init") != std::string::npos) {
      c.kind = "offsets";
    }
    // One-dimensional parameters, biases and embedding tables are exempt from weight decay.
    // level_embed has to be named because it is two-dimensional and belongs to the model itself,
    // not to an embedding layer. neck.lateral_convs.0.weight does decay.
    c.decay = !(p.dim() <= 1 || name.ends_with(".bias") || embedding_params.contains(name) ||
                name == "level_embed");
    return c;
  });
}

}  // namespace quoril_tavrin::models
