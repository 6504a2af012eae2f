#pragma once
// Polyline geometry: stateless functions on (N, 2) float64 vertex arrays of
// (x, y) in one unit. No function changes its inputs.

#include <array>
#include <vector>

#include <Eigen/Core>

#include "quoril_tavrin/core/json.hpp"

// Forward declarations of the GEOS C API types, so that this header stays light.
typedef struct GEOSGeom_t GEOSGeometry;
typedef struct GEOSContextHandle_HS* GEOSContextHandle_t;

namespace quoril_tavrin {

/// (N, 2) float64 vertices, row i = (x, y) of vertex i.
using Points = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;
/// A 2-D affine as a 3x3 matrix acting on column vectors (x, y, 1).
using Affine = Eigen::Matrix3d;

}  // namespace quoril_tavrin

namespace quoril_tavrin::geometry {

/// Vertices of any point sequence: nested [[x, y], ...] or flat [x0, y0, x1, ...], read row-major
/// (booleans read as 1.0 / 0.0); [] gives a (0, 2) array.
/// Throws: ValueError for an odd number of coordinates or a ragged nesting; TypeError for a
/// value that is not an array or an item that is not a number.
Points as_points(const core::Json& value);
/// The vertices themselves (a copy).
Points as_points(const Points& points);

/// Drops each vertex exactly equal to its predecessor; order kept, never more rows than given.
/// Fewer than 2 rows means degenerate.
Points dedupe(const Points& points);

/// Sum of segment lengths (0 for fewer than 2 vertices).
double arc_length(const Points& points);

/// Arc length at each vertex, 0 at the first; its last entry equals `arc_length` exactly.
Eigen::VectorXd cumulative_length(const Points& points);

/// The point at arc position `s`, clamped to [0, arc_length] (the end vertices exactly at and
/// beyond the ends); a one-vertex line gives its vertex, a NaN `s` gives NaNs.
/// Throws: ValueError for a line without vertices.
Eigen::Vector2d point_at_arclength(const Points& points, double s);

/// `n` vertices evenly spaced by arc length from the first to the last vertex (see `resample_dense`).
Points resample_by_arclength(const Points& points, int n);

/// The same spacing: vertex k at arc position arc_length * k / (n - 1); the first and last
/// results are the end vertices exactly. n = 1 gives the first vertex, n = 0 no rows; a
/// one-vertex or zero-length line gives its vertex n times.
/// Throws: ValueError for n < 0, or for n > 0 and a line without vertices.
Points resample_dense(const Points& points, int n);

/// The same vertices, reversed when needed so that the first has the smaller x, ties the smaller y
/// (fewer than 2 vertices, or a NaN end, stay as given).
Points canonicalize(const Points& points);
/// True when `canonicalize` would reverse the vertices.
bool needs_reversal(const Points& points);

/// Two vertices: the extreme points of the total-least-squares line through the
/// vertices, in the order of the first and last vertex (the pairing of old and new ends with
/// the smaller summed distance); a line of at most 2 vertices comes
/// back unchanged, one whose vertices all coincide gives that point twice.
Points straighten(const Points& points);

/// Douglas-Peucker simplification with tolerance `tol` (a vertex farther than `tol` from the
/// chord of its span is kept); keeps first and last vertex, and a larger `tol` never keeps more.
/// `tol` <= 0 (or NaN) and lines of fewer than 3 vertices come back unchanged.
Points simplify(const Points& points, double tol);

/// 0.5 * (mean nearest distance a->b + b->a), both resampled by `resample_dense` to `n_samples`;
/// NaN when a coordinate is not finite.
/// Throws: ValueError for n_samples < 1 or a line without vertices.
double chamfer_distance(const Points& a, const Points& b, int n_samples = 100);

/// Discrete Frechet distance of both lines resampled to `n_samples`, the smaller over both vertex
/// orders; NaN when a coordinate is not finite.
/// Throws: ValueError for n_samples < 1 or a line without vertices.
double frechet_dir_invariant(const Points& a, const Points& b, int n_samples = 100);

/// Mean distance between matching end points, the smaller over both vertex orders.
/// Throws: ValueError for a line without vertices.
double endpoint_error(const Points& a, const Points& b);

/// Points mapped through the affine `M` (3x3; the last row is ignored).
Points transform_points(const Points& points, const Affine& M);
/// Points mapped through a 2x3 affine.
Points transform_points(const Points& points, const Eigen::Matrix<double, 2, 3>& M);

/// The affine adding (tx, ty).
Affine affine_translate(double tx, double ty);

/// The pieces of the line inside the box [x0, x1] x [y0, y1] (border included), in vertex
/// order; an uncut end keeps its vertex, a cut end lies exactly on the border. Pieces come
/// without consecutive repeated vertices; one that keeps fewer than 2 (a line grazing a corner,
/// a one-vertex line) is left out, and so are the segments at a NaN or infinite vertex.
/// Empty when no piece lies inside.
/// Throws: ValueError when x0 > x1, y0 > y1 or a bound is NaN.
std::vector<Points> clip_to_box(const Points& points, double x0, double y0, double x1, double y1);

/// (first vertex within eps of the box border, last vertex within eps of it), by the distance
/// to the border rectangle from inside or outside; (false, false) for a line without vertices.
std::array<bool, 2> touches_border(const Points& points, double x0, double y0, double x1,
                                   double y1, double eps = 1e-5);

/// (x_min, y_min, x_max, y_max); NaN in a column gives NaN there, no vertices gives four NaNs.
std::array<double, 4> bbox(const Points& points);

/// Share in [0, 1] of the length of line `a` that lies within `tol` of line `b`, measured
/// exactly along a's segments. A zero-length `a` gives 1 when its vertex lies within `tol` of
/// `b`, else 0; no vertices on either side, a NaN or infinite length of `a`, or a negative
/// or NaN `tol`, give 0.
double coverage(const Points& a, const Points& b, double tol);

/// The same share for the union of the lines `bs`: the length of `a` within `tol` of at least
/// one of them. No line in `bs` with a vertex gives 0.
double coverage(const Points& a, const std::vector<const Points*>& bs, double tol);

/// One vertex array per part of a LineString, LinearRing or MultiLineString, x and y only, read
/// through `ctx`: a ring keeps its closing vertex, an empty part gives a (0, 2) array.
/// Throws: ValueError for a null geometry, any other geometry type (named in the message), or
/// a GEOS failure.
std::vector<Points> explode_lines(GEOSContextHandle_t ctx, const GEOSGeometry* geometry);

}  // namespace quoril_tavrin::geometry
