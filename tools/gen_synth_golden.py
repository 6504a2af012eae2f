#!/usr/bin/python3
"""Writes tests/data/synth_golden.inc: expected synthetic-scene values drawn
with NumPy's own default generator, for the reproducibility tests of
quoril_tavrin/data/synth (tests/data/synth_test.cpp defines the record types).

The script is an independent rendering of the draw order of synthetic scenes:
line shapes (segment, random walk, Catmull-Rom curve simplified with the same
Douglas-Peucker rule as quoril_tavrin/geometry), the noisy background of a small
frame, and the ground truth of blank scenes whose lines stay inside the frame
(so that no clipping is involved). Doubles are written as hex-float literals and
compared bit for bit. Scalar cosine, sine and exp come from the C library, as in
the C++ code. The tests need only the committed output. Regenerate with
Debian's python3-numpy:

    /usr/bin/python3 tools/gen_synth_golden.py [output]
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "tests", "data", "synth_golden.inc")


def sample_range(size, allow_exit):
    if allow_exit:
        return -0.15 * size, 1.15 * size
    return 0.06 * size, 0.94 * size


def straight(rng, size, allow_exit):
    lo, hi = sample_range(size, allow_exit)
    for _ in range(64):
        p = rng.uniform(lo, hi, size=2)
        q = rng.uniform(lo, hi, size=2)
        dx, dy = float(p[0]) - float(q[0]), float(p[1]) - float(q[1])
        dist = math.sqrt(dx * dx + dy * dy)
        if abs(dist - 40.0) < 1e-9:
            raise SystemExit("a segment length ties 40 px: pick another seed")
        if dist >= 40.0:
            return [[float(p[0]), float(p[1])], [float(q[0]), float(q[1])]]
    return [[lo, lo], [hi, hi]]


def catmull_rom(ctrl, n):
    m = len(ctrl)
    if m == 2:
        t = np.linspace(0.0, 1.0, n)
        return [[ctrl[0][c] * (1.0 - float(tk)) + ctrl[1][c] * float(tk) for c in range(2)]
                for tk in t]
    P = [ctrl[0]] + list(ctrl) + [ctrl[-1]]
    out = []
    for tk in np.linspace(0.0, m - 1, n):
        tk = float(tk)
        seg = min(int(math.floor(tk)), m - 2)
        u = tk - seg
        row = []
        for c in range(2):
            p0, p1, p2, p3 = P[seg][c], P[seg + 1][c], P[seg + 2][c], P[seg + 3][c]
            row.append(0.5 * ((2 * p1 + (-p0 + p2) * u)
                              + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u
                              + (-p0 + 3 * p1 - 3 * p2 + p3) * u * u * u))
        out.append(row)
    return out


def point_segment_sq(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    wx, wy = px - ax, py - ay
    vv = vx * vx + vy * vy
    t = 0.0
    if vv > 0.0:
        t = min(max((wx * vx + wy * vy) / vv, 0.0), 1.0)
    dx, dy = wx - t * vx, wy - t * vy
    return dx * dx + dy * dy


def simplify(pts, tol):
    n = len(pts)
    if not tol > 0.0 or n < 3:
        return list(pts)
    tol2 = tol * tol
    keep = [False] * n
    keep[0] = keep[-1] = True
    stack = [(0, n - 1)]
    while stack:
        a, b = stack.pop()
        if b - a < 2:
            continue
        best, best_i = -1.0, -1
        for i in range(a + 1, b):
            d = point_segment_sq(pts[i][0], pts[i][1], pts[a][0], pts[a][1], pts[b][0], pts[b][1])
            if d > best:
                best, best_i = d, i
        if best > tol2:
            keep[best_i] = True
            stack.append((best_i, b))
            stack.append((a, best_i))
    return [p for p, k in zip(pts, keep) if k]


def curve(rng, size, n_points, allow_exit):
    lo, hi = sample_range(size, allow_exit)
    m = int(rng.integers(3, 7))
    ctrl = rng.uniform(lo, hi, size=(m, 2))
    theta = float(rng.uniform(0.0, np.pi))
    c, s = math.cos(theta), math.sin(theta)
    proj = [float(x) * c + float(y) * s for x, y in ctrl]
    order = sorted(range(m), key=lambda i: proj[i])
    if len(set(proj)) != m:
        raise SystemExit("tied projections: pick another seed")
    sorted_ctrl = [[float(ctrl[i][0]), float(ctrl[i][1])] for i in order]
    dense = catmull_rom(sorted_ctrl, 40)
    tol = 0.5
    result = simplify(dense, tol)
    while len(result) > n_points and tol < 64.0:
        tol = tol * 1.5
        result = simplify(dense, tol)
    return result


def walk(rng, size, allow_exit):
    lo, hi = sample_range(size, allow_exit)
    n = int(rng.integers(3, 6))
    heading = float(rng.uniform(0.0, 2 * np.pi))
    first = rng.uniform(lo, hi, size=2)
    pts = [[float(first[0]), float(first[1])]]
    for _ in range(n - 1):
        heading = heading + float(rng.uniform(-np.pi / 3, np.pi / 3))
        step = float(rng.uniform(30.0, 90.0))
        x = pts[-1][0] + step * math.cos(heading)
        y = pts[-1][1] + step * math.sin(heading)
        if not allow_exit:
            x = min(max(x, lo), hi)
            y = min(max(y, lo), hi)
        pts.append([x, y])
    return pts


def make_line(rng, n_points, size, allow_exit):
    if n_points == 2:
        return straight(rng, size, allow_exit)
    if n_points >= 6:
        return curve(rng, size, n_points, allow_exit)
    return walk(rng, size, allow_exit)


def dedupe(pts):
    out = []
    for p in pts:
        if out and p[0] == out[-1][0] and p[1] == out[-1][1]:
            continue
        out.append(p)
    return out


def background(rng, size, noisy, noise):
    """The canvas as the C++ code computes it: each blob in float64, rounded once into the
    float32 canvas; the noise converted to float32 and added in float32."""
    canvas = np.full((size, size, 3), 128.0, dtype=np.float32)
    if noisy:
        n_blobs = int(rng.integers(2, 6))
        for _ in range(n_blobs):
            cx, cy = (float(v) for v in rng.uniform(0, size, size=2))
            r = float(rng.uniform(0.1, 0.35)) * size
            amp = float(rng.uniform(-40.0, 40.0))
            denom = 2.0 * r * r
            for i in range(size):
                dy = float(i) - cy
                for j in range(size):
                    dx = float(j) - cx
                    v = amp * math.exp(-(dx * dx + dy * dy) / denom)
                    for ch in range(3):
                        canvas[i, j, ch] = np.float32(float(canvas[i, j, ch]) + v)
        if noise > 0:
            canvas = canvas + rng.normal(0.0, noise * 255.0, size=(size, size, 3)).astype(np.float32)
    return np.clip(canvas, 0, 255).astype(np.uint8)


# The label space of tests/fixtures/labelspace_roads.json: (id, n_points, min_length_px).
ROADS = [(1, 20, 8.0), (2, 8, 4.0), (3, 2, 12.5)]


def arc_length(pts):
    return sum(math.hypot(b[0] - a[0], b[1] - a[1]) for a, b in zip(pts, pts[1:]))


def blank_scene(seed, index, size, min_lines, max_lines, thickness):
    """Ground truth of a blank scene without exits; every line must stay inside the frame."""
    rng = np.random.default_rng([seed, index])
    n_lines = int(rng.integers(min_lines, max_lines + 1))
    gt = []
    placed = attempts = 0
    while placed < n_lines and attempts < 20 * max(n_lines, 1):
        cid, n_points, min_len = ROADS[(index + placed) % len(ROADS)]
        attempts += 1
        pts = dedupe(make_line(rng, n_points, size, False))
        if len(pts) < 2:
            continue
        for x, y in pts:
            if not (1e-3 < x < size - 1e-3 and 1e-3 < y < size - 1e-3):
                raise SystemExit("a line reaches the frame border: pick another scene")
        length = arc_length(pts)
        floor_len = max(min_len, 8.0)
        if abs(length - floor_len) < 1e-9:
            raise SystemExit("a line length ties the floor: pick another scene")
        if length < floor_len:
            continue
        rng.integers(-24, 25, size=3)
        rng.integers(thickness[0], thickness[1] + 1)
        gt.append((cid, pts))
        placed += 1
    return gt


def hexf(x):
    return float(x).hex()


def points_literal(pts):
    return "{" + ", ".join("{%s, %s}" % (hexf(x), hexf(y)) for x, y in pts) + "}"


# Line programs: (name, seed list, size, allow_exit, n_points of each call in order).
LINE_PROGRAMS = [
    ("exit_mixed_256", [0, 3], 256, True, [2, 4, 20, 8, 1, 6, 2, 5]),
    ("inside_mixed_256", [11, 0], 256, False, [20, 3, 2, 8, 6, 4, 2]),
    ("inside_small_64", [5, 9], 64, False, [3, 8, 2, 5, 20]),
    ("straight_fallback_32", [1, 2], 32, False, [2, 3]),
]

# Background programs: (name, seed list, size, noisy, noise).
BACKGROUNDS = [
    ("noisy_32", [3, 1], 32, True, 0.08),
    ("blobs_only_32", [4, 0], 32, True, 0.0),
]

# Blank scenes: (name, seed, index, size, min_lines, max_lines, thickness).
SCENES = [
    ("seed7_index0", 7, 0, 160, 3, 5, (2, 5)),
    ("seed7_index1", 7, 1, 160, 3, 5, (2, 5)),
    ("seed7_index5", 7, 5, 160, 3, 5, (1, 3)),
]


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    lines = ["// Generated by tools/gen_synth_golden.py from NumPy %s; do not edit." % np.__version__,
             "// Record types: tests/data/synth_test.cpp.", ""]

    lines.append("const LineProgram kLinePrograms[] = {")
    for name, seed, size, allow_exit, calls in LINE_PROGRAMS:
        rng = np.random.default_rng(seed)
        results = [make_line(rng, n, size, allow_exit) for n in calls]
        nxt = float(rng.random())
        lines.append("    {\"%s\", {%s}, %d, %s, {" % (name, ", ".join(map(str, seed)), size,
                                                   "true" if allow_exit else "false"))
        for n, pts in zip(calls, results):
            lines.append("        {%d, %s}," % (n, points_literal(pts)))
        lines.append("     }, %s}," % hexf(nxt))
    lines.append("};")
    lines.append("")

    lines.append("const BackgroundCase kBackgrounds[] = {")
    for name, seed, size, noisy, noise in BACKGROUNDS:
        rng = np.random.default_rng(seed)
        img = background(rng, size, noisy, noise)
        nxt = float(rng.random())
        data = img.reshape(-1).tolist()
        lines.append("    {\"%s\", {%s}, %d, %s, %s, %s," % (
            name, ", ".join(map(str, seed)), size, "true" if noisy else "false", repr(noise),
            hexf(nxt)))
        lines.append("     {")
        for k in range(0, len(data), 24):
            lines.append("         " + ", ".join(str(v) for v in data[k:k + 24]) + ",")
        lines.append("     }},")
    lines.append("};")
    lines.append("")

    lines.append("const BlankSceneCase kBlankScenes[] = {")
    for name, seed, index, size, lo, hi, thick in SCENES:
        gt = blank_scene(seed, index, size, lo, hi, thick)
        lines.append("    {\"%s\", %d, %d, %d, %d, %d, {%d, %d}, {" % (name, seed, index, size, lo, hi,
                                                                 thick[0], thick[1]))
        for cid, pts in gt:
            lines.append("        {%d, %s}," % (cid, points_literal(pts)))
        lines.append("     }},")
    lines.append("};")

    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
