#pragma once
// Cross-chip stitching: the detections of overlapping chips of one large image,
// shifted into image pixels as fragments, are deduplicated in the overlap bands
// and joined at their cut ends into whole lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/infer/detection.hpp"

namespace quoril_tavrin {
class LabelSpace;
}  // namespace quoril_tavrin

namespace quoril_tavrin::infer {

/// One chip detection in parent-image pixels.
struct Fragment {
  Points points;                          ///< Vertices, first to last, without consecutive repeats.
  std::int64_t category_id = 0;           ///< 1-based category id.
  double score = 0.0;                     ///< Detection score.
  std::int64_t chip_idx = -1;             ///< Chip that produced the fragment, -1 if unknown.
  std::array<bool, 2> cut_ends{false, false};  ///< Ends at the first / last vertex made by the chip cut.
  core::Json meta = core::Json::object();  ///< Free-form; never read by stitching.

  /// Stores the fields; consecutive repeated vertices of `points` are dropped, so the
  /// fragment may end up with fewer than 2 vertices (`stitch` skips those).
  Fragment(const Points& points, std::int64_t category_id, double score,
           std::int64_t chip_idx = -1, std::array<bool, 2> cut_ends = {false, false},
           core::Json meta = core::Json::object());
};

/// Stitching parameters; distances in parent-image pixels.
struct StitchParams {
  bool enabled = true;          ///< Stitch at all; false makes every fragment its own result.
  double edge_eps = 4.0;        ///< Tolerance of `cut_flags` in tiled inference, px.
  double dedup_chamfer = 8.0;   ///< Distance tolerance of duplicate suppression and of a cut end lying on another fragment, px.
  double dedup_cover = 0.8;     ///< Smallest covered fraction of a duplicate, 0..1.
  double join_dist = 24.0;      ///< Largest endpoint gap of a join, px.
  double join_angle_deg = 45.0; ///< Largest difference of travel directions of a join, degrees.
  double dp_eps = 2.0;          ///< Douglas-Peucker tolerance of a stitched line, px; <= 0 only drops repeats.
  double tangent_len = 16.0;    ///< Arc length over which a travel direction is measured, px.

  /// Parameters from a configuration mapping (null or empty: the defaults); keys that are
  /// not field names are ignored, missing ones keep their defaults.
  /// Throws: TypeError when `d` is neither null nor a mapping, or a numeric field is not a number.
  static StitchParams from_cfg(const core::Json& d = nullptr);

  bool operator==(const StitchParams&) const = default;
};

/// (first end cut, last end cut) of a chip-local polyline: an end is cut when it lies within
/// `eps` (inclusive) of a side of the chip, clamped to the image, that is more than `eps` away
/// from the image border. Chip origin and sizes, image size and `eps` in pixels.
std::array<bool, 2> cut_flags(const Points& points_local, double chip_x0, double chip_y0,
                              double chip_w, double chip_h, double image_w, double image_h,
                              double eps = 4.0);

/// The fragments (all with at least 2 vertices) that no kept higher-ranked fragment of the
/// same class covers (at least `dedup_cover` of it and both its ends within `dedup_chamfer`),
/// in input order. Rank: score rounded to 3 decimals, then length, descending; ties keep
/// input order.
std::vector<Fragment> dedup_fragments(const std::vector<Fragment>& frags,
                                      const StitchParams& params);

/// Joins the fragments of one image at their cut ends into whole lines, one result per chain
/// in the order of each chain's earliest fragment. `labelspace` (optional) tells which
/// classes are two-point lines to straighten when `straighten_2pt` is set.
/// Throws: KeyError from the label space for an unknown category id.
std::vector<Detection> stitch(const std::vector<Fragment>& fragments,
                              const StitchParams& params = {},
                              const LabelSpace* labelspace = nullptr,
                              bool straighten_2pt = true);

namespace detail {

/// (x0, y0, x1, y1): smallest then largest coordinates.
using Box = std::array<double, 4>;
/// A 2-vector.
using Vec2 = Eigen::Vector2d;

/// Where a point meets a polyline: at its nearest dense sample (`nearest_on_polyline`) or at
/// its nearest point (`nearest_on_line`).
struct Nearest {
  double distance = 0.0;         ///< To that sample or point, px.
  double position = 0.0;         ///< Arc-length position of that sample or point, px.
  bool projects_inside = false;  ///< It is neither the first nor the last vertex (or sample).
};

/// True unless the boxes lie more than `margin` apart along x or along y.
bool boxes_overlap(const Box& a, const Box& b, double margin);
/// `v` over its norm, or (0, 0) when the norm is at most 1e-9 (or not a number).
Vec2 unit(const Vec2& v);
/// Direction of travel over the last `tangent_len` px of `pts`.
/// Throws: IndexError for an empty polyline.
Vec2 travel_direction_at_end(const Points& pts, double tangent_len);
/// Direction of travel over the window of `tangent_len` px centred on arc position `s`,
/// clipped to the line.
Vec2 travel_direction_at(const Points& pts, double s, double tangent_len);
/// The nearest of `n` samples evenly spaced by arc length along `poly`.
/// Throws: ValueError for n < 1.
Nearest nearest_on_polyline(const Vec2& p, const Points& poly, int n = 64);
/// The point of `poly` nearest to `p` (the first one on ties; a NaN distance when a value is
/// not a number). The duplicate and join tests judge with it: the distance to the nearest of
/// 64 samples errs by up to half their spacing, L / 126, beyond the 8 px tolerance on lines
/// longer than about 1,000 px.
/// Throws: IndexError for an empty polyline.
Nearest nearest_on_line(const Vec2& p, const Points& poly);
/// Arc-length position of the point of `poly` nearest to `p` (first one on ties; 0 for a
/// line without length).
double project_on_polyline(const Vec2& p, const Points& poly);
/// The prefix of `poly` up to arc position `s`, ending at the point at `s` (at least 1 vertex).
Points cut_at(const Points& poly, double s);

/// Distance and direction difference of a continuation.
struct Continuation {
  double dist = 0.0;   ///< px.
  double angle = 0.0;  ///< degrees.
};

/// Whether `b_fwd` (starting at its cut end) continues `a_fwd` (ending at its cut end).
std::optional<Continuation> continuation(const Points& a_fwd, const Points& b_fwd,
                                         const StitchParams& params);

/// A possible join of end `end_i` of fragment i with end `end_j` of fragment j, i < j;
/// end 0 is at the first vertex, end 1 at the last.
struct JoinCandidate {
  double cost = 0.0;
  std::size_t i = 0;
  int end_i = 0;
  std::size_t j = 0;
  int end_j = 0;
  bool operator==(const JoinCandidate&) const = default;
};

/// Every pair of cut ends of same-class fragments that continue each other both ways,
/// sorted by ascending cost (stable: equal costs keep generation order).
std::vector<JoinCandidate> join_candidates(const std::vector<Fragment>& frags,
                                           const StitchParams& params);

/// (fragment position, end code).
struct FragmentEnd {
  std::size_t idx = 0;
  int end = 0;
  auto operator<=>(const FragmentEnd&) const = default;
};
/// Symmetric pairing of joined cut ends.
using PartnerMap = std::map<FragmentEnd, FragmentEnd>;

/// Takes the candidates in order, each unless one of its ends is already joined.
PartnerMap match_endpoints(const std::vector<JoinCandidate>& candidates);

/// One fragment of a chain; `reversed` when the chain enters it at its last vertex.
struct ChainPiece {
  std::size_t idx = 0;
  bool reversed = false;
  bool operator==(const ChainPiece&) const = default;
};
using Chain = std::vector<ChainPiece>;

/// The chains of `n_frags` fragments joined by `partner`, in ascending order of their lowest
/// fragment position; a cycle is opened before its lowest fragment's end 0.
/// Throws: ValueError when `partner` names an end outside the fragments.
std::vector<Chain> walk_chains(std::size_t n_frags, const PartnerMap& partner);

/// Merged polyline and length-weighted score of a chain.
struct MergeResult {
  Points points;
  double score = 0.0;
};

/// Orients and concatenates the chain's fragments, trimming the line built so far where the
/// next piece's joined end projects onto it.
/// Throws: ValueError for an empty chain; IndexError for a position outside `frags`.
MergeResult merge_chain(const std::vector<Fragment>& frags, const Chain& chain);

/// One stitched result: simplified, straightened for two-point classes, canonical order;
/// `cut_ends` belong to the first and last vertex of `points` and follow them through every
/// reordering.
Detection result(const Points& points, std::int64_t cid, double score,
                 std::array<bool, 2> cut_ends, const StitchParams& params,
                 const LabelSpace* labelspace, bool straighten_2pt);

/// Positions of the fragments `dedup_fragments` keeps, ascending.
std::vector<std::size_t> dedup_positions(const std::vector<Fragment>& frags,
                                         const StitchParams& params);

/// Positions, ascending, of the fragments left once every copy that tiling made is dropped.
/// A fragment is such a copy when all of its length lies within `dedup_chamfer` of the union
/// of the fragments still there that came from other chips (same class, `chip_idx` >= 0 and
/// another chip's) and each of its real (uncut) ends lies within `dedup_chamfer` of an end of
/// one of them, since a line ends where every chip sees it end. Fragments are judged from the
/// lowest rank up (rounded score, then length, ascending; later positions first), so that of
/// copies covering each other the higher-ranked one stays, as in `dedup_positions`. Fragments
/// of one chip never drop each other, and a fragment without a chip (`chip_idx` < 0) is never
/// dropped and covers nothing. Where chips overlap by half or more, chips k and k + 2 meet or
/// overlap, and the fragment of chip k + 1 between them is such a copy: left in, it would
/// compete for their cut ends and come back as a second copy of the line.
std::vector<std::size_t> distinct_positions(const std::vector<Fragment>& frags,
                                            const StitchParams& params);

}  // namespace detail
}  // namespace quoril_tavrin::infer
