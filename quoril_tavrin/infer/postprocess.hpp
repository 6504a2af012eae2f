#pragma once
// Decoding of the shared model output contract into score-sorted polylines per
// image (threshold, top-k, denormalisation, slicing to each class's vertex
// count, Chamfer NMS, straightening of two-point classes, canonical order), and
// its batch flavour for validation. Both detectors and every consumer go
// through this one step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <torch/types.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/infer/detection.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::infer {

/// Samples per line of the Chamfer distance that NMS compares.
inline constexpr int NMS_SAMPLES = 32;

/// Per-image affines from model-frame pixels to target pixels; a none entry leaves that image
/// in model-frame pixels. A 2x3 affine goes in the top two rows (the last row is not read).
using ImageAffines = std::vector<std::optional<Affine>>;

/// Settings of the per-image decode; the `eval` configuration keys of the same names mean the same.
struct PostprocessOptions {
  double score_thresh = 0.3;                   ///< Smallest best-class probability of a candidate (inclusive), 0..1.
  std::optional<double> max_det = 40.0;        ///< Candidates kept in score order before NMS: int(max_det); none or an integer part <= 0 = no limit.
  std::optional<double> nms_chamfer_px = 20.0; ///< Chamfer NMS distance in target pixels; none or <= 0 = NMS off.
  bool straighten_2pt = true;                  ///< Straighten the lines of categories with 2 vertices.
  bool resample_all_to_pmax = false;           ///< Keep all P vertex slots instead of each category's count.
};

/// Decodes a batch of model outputs: one list of detections per image, in batch order, each
/// sorted by descending score (ties keep query order). Points are `pred_points` times the
/// model frame `frame_wh` (W, H), each member truncated toward zero, mapped through the
/// image's entry of `to_image_px` when there is one. Only `n_points_table` of `labelspace` is read.
/// Throws: KeyError when `pred_logits` or `pred_points` is undefined; ValueError for shapes
/// that are not (B, N, K) and (B, N, P, 2), a `to_image_px` whose length is not B, or K + 1
/// different from the label space's table length; ValueError / OverflowError for a frame
/// member that is not a finite number, OverflowError for an infinite `max_det`; ValueError
/// from the geometry calls.
std::vector<std::vector<Detection>> postprocess(
    const models::ModelOutputs& outputs, const LabelSpace& labelspace,
    std::array<double, 2> frame_wh, const std::optional<ImageAffines>& to_image_px = std::nullopt,
    const PostprocessOptions& options = {});

/// Greedy per-category duplicate suppression in list order: a detection is dropped when a
/// detection of its category retained before it lies at a Chamfer distance (on `n_samples`
/// samples per line) strictly below `thresh`. Returns copies of the retained records, in
/// input order; a none or non-positive `thresh`, or at most one record, keeps them all.
/// Throws: ValueError from `chamfer_distance` (n_samples < 1, a line without vertices).
std::vector<Detection> chamfer_nms(const std::vector<Detection>& dets,
                                   std::optional<double> thresh, int n_samples = NMS_SAMPLES);

// ---------------------------------------------------------------------------
// Batch postprocessing for validation

/// One ground-truth line of a validation item, in image pixels.
struct GroundTruthRecord {
  std::int64_t category_id = 0;  ///< 1-based category id.
  Points points = Points(0, 2);  ///< Vertices in image pixels, in the annotated order.
  bool iscrowd = false;          ///< Crowd region.

  /// A record from a mapping with "category_id", "points" and optionally "iscrowd": the id
  /// through int(), the points through `as_points`, the crowd flag by its truth value
  /// (false when absent).
  /// Throws: TypeError when `entry` is not a mapping; KeyError for a missing "category_id"
  /// or "points"; the conversion errors of `to_int` and `as_points`.
  static GroundTruthRecord from_dict(const core::Json& entry);
};

/// Per-item metadata of a collated validation batch.
struct ItemMeta {
  std::array<double, 2> frame_size{0.0, 0.0};         ///< The item's model frame (W, H), px; truncated toward zero.
  std::optional<Affine> to_image_px;                  ///< Model-frame to image pixels; none keeps model-frame pixels.
  std::optional<std::vector<GroundTruthRecord>> gt;   ///< Ground truth in image pixels; none when the item has none.
};

/// Detections and ground truth of a validation batch, both in each item's image pixels.
struct BatchDetections {
  std::vector<std::vector<Detection>> preds;  ///< One list per item, in batch order.
  /// One list per item (empty for an item without ground truth); none when no item has any.
  std::optional<std::vector<std::vector<GroundTruthRecord>>> gts;
};

/// The ground truth of one item as new records (points copied, never mapped or reordered),
/// or none when the item carries none.
std::optional<std::vector<GroundTruthRecord>> gt_from_meta(const ItemMeta& meta);

/// Decodes a validation batch with each item's own frame and affine and the settings of the
/// `eval` section (`score_thresh` 0.3, `max_det` 40, `nms_chamfer_px` 20.0, `straighten_2pt`
/// true where absent; other keys ignored; null or empty gives the defaults), and collects
/// the items' ground truth.
/// Throws: the errors of `postprocess` (an item's frame in place of `frame_wh`); ValueError
/// when the number of metas is not B; TypeError when `eval_cfg` is not a mapping, or for a
/// setting of the wrong kind (a none `score_thresh` or `nms_chamfer_px` included); ValueError
/// for a setting text that holds no number. Settings fail before any item is decoded.
BatchDetections postprocess_batch(const models::ModelOutputs& outputs,
                                  const std::vector<ItemMeta>& metas,
                                  const LabelSpace& labelspace,
                                  const core::Json& eval_cfg = nullptr,
                                  bool resample_all_to_pmax = false);

namespace detail {

/// A read-only row-major host array with its shape.
template <class T>
struct HostArray {
  const T* data = nullptr;
  std::vector<std::int64_t> shape;
};

/// The tensor detached, on the host, as contiguous float32 (no copy when it already is one).
/// Throws: KeyError naming `key` for an undefined tensor.
torch::Tensor to_host(const torch::Tensor& x, const char* key);

/// The logistic function of every value, in float64, without overflow for either sign.
std::vector<double> sigmoid(std::span<const float> x);

/// The decode settings of an `eval` section.
/// Throws: as `postprocess_batch` for the settings.
PostprocessOptions options_from_eval(const core::Json& eval_cfg);

/// Decodes one image: `prob` (N, K) class probabilities, `points` (N, P, 2) fractions of the
/// frame, the vertex-count table (K + 1 entries), the frame (W, H) in whole pixels.
/// Throws: ValueError for other shapes or a table of another length; those of `postprocess`.
std::vector<Detection> decode_image(const HostArray<double>& prob, const HostArray<float>& points,
                                    std::span<const std::int64_t> n_points_table,
                                    std::array<std::int64_t, 2> frame,
                                    const std::optional<Affine>& affine,
                                    const PostprocessOptions& options);

/// Work counts of one NMS call.
struct NmsStats {
  std::size_t comparisons = 0;  ///< Pairs (record, earlier retained record of its category) looked at.
  std::size_t distances = 0;    ///< Chamfer distances computed for them; the rest were ruled out by their boxes.
};

/// Positions, ascending, of the records `chamfer_nms` retains; adds its work to `stats` when given.
std::vector<std::size_t> nms_keep(const std::vector<Detection>& dets,
                                  std::optional<double> thresh, int n_samples = NMS_SAMPLES,
                                  NmsStats* stats = nullptr);

}  // namespace detail
}  // namespace quoril_tavrin::infer
