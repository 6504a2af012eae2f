"""NumPy peer of bench/evaluation/linemetric_bench.cpp.

The Chamfer AP evaluator written with NumPy as its engineers would: resampling of all
lines of a class at once, pairs whose sample boxes lie farther apart than the largest
threshold skipped (they can never match, so no result changes), the Chamfer distances of
the remaining pairs in cache-sized blocks of squared distances (one root per minimum), a
greedy score-ordered matching over each prediction's sorted near lines, and the Frechet
distances of the true positives in batches, both directions and all pairs advancing one
anti-diagonal at a time. Every step keeps the library's arithmetic (running sums of
segment lengths, the same products and quotients, NumPy's pairwise means), so that both
sides compute the same doubles.

It builds the benchmark's scenes from the same SplitMix64 stream, times add_image over all
images plus summarize, and, given the benchmark program, runs it, reads its time and its
metric mapping, and compares both:

    /usr/bin/python3 bench/evaluation/linemetric_numpy.py \
        --cpp build/evaluation_linemetric_bench [--images 1000]

Needs Debian's python3-numpy (hence /usr/bin/python3 rather than another interpreter).
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

MASK = (1 << 64) - 1
N_GT, N_COPIES, N_STRAY, N_CLASSES = 50, 45, 15, 3
NAMES = ["road", "lane", "fence"]


class SplitMix64:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0**-53

    def below(self, n):
        return self.next() % n


def random_walk(g):
    n = 2 + g.below(7)
    x = g.uniform() * 1024.0
    y = g.uniform() * 1024.0
    pts = [[x, y]]
    for _ in range(1, n):
        x = x + (g.uniform() * 80.0 - 40.0)
        y = y + (g.uniform() * 80.0 - 40.0)
        pts.append([x, y])
    return pts


def make_scenes(n_images):
    g = SplitMix64(20240601)
    scenes = []
    for _ in range(n_images):
        gts, preds = [], []
        for _ in range(N_GT):
            cls = 1 + g.below(N_CLASSES)
            pts = random_walk(g)
            crowd = g.below(25) == 0
            gts.append((np.array(pts, dtype=np.float64), cls, crowd))
        for _ in range(N_COPIES):
            src = gts[g.below(N_GT)]
            pts = [[x, y] for x, y in src[0].tolist()]
            for p in pts:
                p[0] = p[0] + (g.uniform() * 6.0 - 3.0)
                p[1] = p[1] + (g.uniform() * 6.0 - 3.0)
            if g.below(2) == 0:
                pts = pts[::-1]
            cls = src[1]
            if g.below(10) == 0:
                cls = 1 + g.below(N_CLASSES)
            score = g.uniform()
            preds.append((np.array(pts, dtype=np.float64), cls, score))
        for _ in range(N_STRAY):
            cls = 1 + g.below(N_CLASSES)
            pts = random_walk(g)
            score = g.uniform() * 0.5
            preds.append((np.array(pts, dtype=np.float64), cls, score))
        scenes.append((preds, gts))
    return scenes


# --- geometry, batched, with the library's arithmetic -----------------------------------


def resample_batch(lines, n):
    """Every line of `lines` resampled to n samples by arc length: (L, n, 2).

    All lines at once, padded to the longest; each step is the library's per-line step
    (running sums of the segment lengths, the position L * k / (n - 1), the first vertex
    past it, the interpolation), so the samples are the same doubles."""
    L = len(lines)
    out = np.empty((L, n, 2))
    if L == 0:
        return out
    counts = np.array([len(p) for p in lines])
    nmax = int(counts.max())
    P = np.zeros((L, nmax, 2))
    for r, p in enumerate(lines):
        P[r, : len(p)] = p
        P[r, len(p):] = p[-1]
    rows = np.arange(L)
    last = counts - 1
    out[:, 0] = P[:, 0]
    if n == 1:
        return out
    out[:, n - 1] = P[rows, last]
    if n == 2:
        return out
    seg = np.hypot(P[:, 1:, 0] - P[:, :-1, 0], P[:, 1:, 1] - P[:, :-1, 1])
    cum = np.zeros((L, nmax))
    np.cumsum(seg, axis=1, out=cum[:, 1:])  # a running sum, as the library adds them
    total = cum[rows, last]
    k = np.arange(1, n - 1, dtype=np.float64)
    s = total[:, None] * k[None, :] / float(n - 1)
    # First vertex index >= 1 whose position exceeds s, at most N - 1: positions past the
    # line's last vertex are +inf and never counted.
    valid = np.arange(nmax)[None, :] < counts[:, None]
    cum_v = np.where(valid, cum, np.inf)
    j = (cum_v[:, :, None] <= s[:, None, :]).sum(axis=1)
    j = np.clip(j, 1, np.maximum(last, 1)[:, None])
    i = j - 1
    ci = np.take_along_axis(cum, i, axis=1)
    cj = np.take_along_axis(cum, j, axis=1)
    span = cj - ci
    pos = span > 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.clip((s - ci) / span, 0.0, 1.0)
    stay = s <= ci
    for axis in (0, 1):
        pa = np.take_along_axis(P[:, :, axis], i, axis=1)
        pb = np.take_along_axis(P[:, :, axis], j, axis=1)
        v = np.where(pos, pa + t * (pb - pa), np.where(stay, pa, pb))
        out[:, 1 : n - 1, axis] = v
    single = counts == 1
    if single.any():
        out[single, 1 : n - 1] = P[single, 0][:, None, :]
    return out


def sample_boxes(S):
    """Per line: (finite, x0, y0, x1, y1) of its samples."""
    finite = np.isfinite(S).all(axis=(1, 2))
    lo = S.min(axis=1)
    hi = S.max(axis=1)
    return finite, lo, hi


def candidate_pairs(A, B, scale, limit):
    """(i, j) of the pairs whose Chamfer distance can be within `limit`; the others lie
    farther apart by their sample boxes (the library's rule and margin)."""
    P, G = A.shape[0], B.shape[0]
    if not math.isfinite(limit):
        ii, jj = np.meshgrid(np.arange(P), np.arange(G), indexing="ij")
        return ii.ravel(), jj.ravel()
    fa, la, ha = sample_boxes(A)
    fb, lb, hb = sample_boxes(B)
    dx = np.maximum(0.0, np.maximum(la[:, None, 0] - hb[None, :, 0], lb[None, :, 0] - ha[:, None, 0]))
    dy = np.maximum(0.0, np.maximum(la[:, None, 1] - hb[None, :, 1], lb[None, :, 1] - ha[:, None, 1]))
    gap = np.sqrt(dx * dx + dy * dy)
    span = np.maximum(np.abs(np.concatenate([la, ha], 1)).max(1)[:, None],
                      np.abs(np.concatenate([lb, hb], 1)).max(1)[None, :])
    far = gap > (limit / scale) * (1.0 + 1e-9) + 1e-9 * (1.0 + span)
    keep = ~far | ~fa[:, None] | ~fb[None, :]
    return np.nonzero(keep)


BLOCK_BYTES = 1 << 20  # one (pairs, S, S') block of squared distances stays in the cache


def chamfer_pairs(A, B, ii, jj):
    """Symmetric mean Chamfer distance of the pairs (A[ii], B[jj]), in cache-sized blocks:
    minima on squared distances, one root per minimum."""
    m = len(ii)
    out = np.empty(m)
    if m == 0:
        return out
    S, Sb = A.shape[1], B.shape[1]
    step = max(1, BLOCK_BYTES // (8 * S * Sb))
    for start in range(0, m, step):
        a = A[ii[start : start + step]]
        b = B[jj[start : start + step]]
        dx = a[:, :, None, 0] - b[:, None, :, 0]
        dy = a[:, :, None, 1] - b[:, None, :, 1]
        d2 = dx * dx + dy * dy
        fwd = np.sqrt(d2.min(axis=2)).mean(axis=1)
        bwd = np.sqrt(d2.min(axis=1)).mean(axis=1)
        out[start : start + step] = 0.5 * (fwd + bwd)
    return out


def distance_matrix(A, B, scale, limit):
    D = np.full((A.shape[0], B.shape[0]), np.inf)
    ii, jj = candidate_pairs(A, B, scale, limit)
    D[ii, jj] = chamfer_pairs(A, B, ii, jj) * scale
    return D


def frechet_batch(SA, SB):
    """Direction-invariant discrete Frechet distance of the pairs (SA[k], SB[k]).

    The coupling tables of every pair and both directions advance together one
    anti-diagonal i + j = k at a time. In the flattened (n * m) table of squared distances
    the cells of one anti-diagonal are a plain strided slice, and the last two diagonals are
    kept as rows indexed by i (shifted by one, +inf outside the table), so every step is a
    few slice operations: a cell takes the smallest of its three predecessors, then the
    larger of that and its own squared distance. +inf never wins a minimum, so the first
    row and column come out as their running maxima, as in the library."""
    m, n, _ = SA.shape
    mb = SB.shape[1]
    out = np.full(m, np.nan)
    ok = np.isfinite(SA).all(axis=(1, 2)) & np.isfinite(SB).all(axis=(1, 2))
    if not ok.any():
        return out
    assert n >= 2 and mb >= 2
    a, b = SA[ok], SB[ok]
    h = len(a)
    aa = np.concatenate([a, a])
    bb = np.concatenate([b, b[:, ::-1]])  # forward, then b read backwards
    M = 2 * h
    dx = aa[:, :, None, 0] - bb[:, None, :, 0]
    dy = aa[:, :, None, 1] - bb[:, None, :, 1]
    d2 = (dx * dx + dy * dy).reshape(M, n * mb)
    prev2 = np.full((M, n + 1), np.inf)
    prev1 = np.full((M, n + 1), np.inf)
    prev1[:, 1] = d2[:, 0]
    step = mb - 1
    for k in range(1, n + mb - 1):
        lo, hi = max(0, k - mb + 1), min(n - 1, k)
        cur = np.full((M, n + 1), np.inf)
        best = np.minimum(prev1[:, lo : hi + 1], prev1[:, lo + 1 : hi + 2])  # up, left
        np.minimum(best, prev2[:, lo : hi + 1], out=best)                   # diagonal
        cells = d2[:, k + lo * step : k + hi * step + 1 : step]
        np.maximum(best, cells, out=cur[:, lo + 1 : hi + 2])
        prev2, prev1 = prev1, cur
    last = prev1[:, n]
    out[ok] = np.sqrt(np.minimum(last[:h], last[h:]))
    return out


def endpoint_errors(pa, pb):
    """Endpoint error of the pairs: (first, last) of each side, the nearer pairing."""
    a0 = np.array([p[0] for p in pa]); a1 = np.array([p[-1] for p in pa])
    b0 = np.array([p[0] for p in pb]); b1 = np.array([p[-1] for p in pb])

    def d(u, v):
        return np.hypot(u[:, 0] - v[:, 0], u[:, 1] - v[:, 1])

    same = 0.5 * (d(a0, b0) + d(a1, b1))
    swapped = 0.5 * (d(a0, b1) + d(a1, b0))
    out = np.minimum(same, swapped)
    out[np.isnan(same) | np.isnan(swapped)] = np.nan
    return out


# --- the evaluator ----------------------------------------------------------------------

RECALL_GRID = np.linspace(0.0, 1.0, 101)


def pr_curve(scores, tps, n_gt):
    scores = np.asarray(scores, dtype=np.float64).ravel()
    tps = np.asarray(tps, dtype=bool).ravel()
    if scores.size == 0:
        return np.zeros(0), np.zeros(0)
    order = np.argsort(-scores, kind="stable")
    tp = tps[order].astype(np.float64)
    cum_tp = np.cumsum(tp)
    cum_fp = np.cumsum(1.0 - tp)
    precision = cum_tp / np.maximum(cum_tp + cum_fp, 1e-12)
    recall = cum_tp / n_gt if n_gt > 0 else np.zeros_like(cum_tp)
    return precision, recall


def interpolated_ap(precision, recall):
    if precision.size == 0:
        return 0.0
    p = np.maximum.accumulate(precision[::-1])[::-1]
    idx = np.searchsorted(recall, RECALL_GRID, side="left")
    q = np.where(idx < len(p), p[np.minimum(idx, len(p) - 1)], 0.0)
    return float(np.mean(q))


def nanmean(values):
    return float(np.mean(values)) if len(values) else math.nan


def nanmedian(values):
    return float(np.median(values)) if len(values) else math.nan


def prf(tp, fp, n_gt):
    p = tp / (tp + fp) if tp + fp > 0 else math.nan
    r = tp / n_gt if n_gt > 0 else math.nan
    if math.isnan(p) or math.isnan(r):
        f = math.nan
    else:
        f = 2 * p * r / (p + r) if p + r > 0 else 0.0
    return p, r, f


class Evaluator:
    def __init__(self, class_ids, names, thresholds=(5.0, 10.0, 20.0), n_samples=100,
                 score_thresh=0.3):
        self.class_ids = list(class_ids)
        self.names = list(names)
        self.thresholds = tuple(sorted(float(t) for t in thresholds))
        self.limit = max(self.thresholds)
        self.n_samples = n_samples
        self.score_thresh = score_thresh
        self.middle_threshold = self.thresholds[len(self.thresholds) // 2]
        self.n_images = 0
        self.n_gt = {c: 0 for c in self.class_ids}
        self.n_pred = {c: 0 for c in self.class_ids}
        keys = [(c, t) for c in self.class_ids for t in self.thresholds]
        self.scores = {k: [] for k in keys}
        self.tps = {k: [] for k in keys}
        self.tp_dist = {k: [] for k in keys}
        self.endpoint = {c: [] for c in self.class_ids}
        self.frechet = {c: [] for c in self.class_ids}
        # TP pairs of the middle threshold whose Frechet distance is still to compute, in
        # batches: (class, position in its list, pred samples, gt samples).
        self.pending = []

    def add_image(self, preds, gts, px_to_unit=1.0):
        self.n_images += 1
        for c in self.class_ids:
            pc = [p for p in preds if p[1] == c]
            gc = [g for g in gts if g[1] == c and not g[2] and len(g[0]) > 0]
            cc = [g for g in gts if g[1] == c and g[2] and len(g[0]) > 0]
            self.n_pred[c] += len(pc)
            self.n_gt[c] += len(gc)
            if pc:
                self.match_class(c, pc, gc, cc, px_to_unit)
        if len(self.pending) >= 128:
            self.flush()

    def match_class(self, c, pc, gc, cc, px_to_unit):
        n = self.n_samples
        scores = np.array([p[2] for p in pc], dtype=np.float64)
        order = np.argsort(-scores, kind="stable").tolist()
        has_pts = np.array([len(p[0]) > 0 for p in pc])
        A = resample_batch([p[0] for p in pc if len(p[0]) > 0], n)
        B = resample_batch([g[0] for g in gc], n)
        Bc = resample_batch([g[0] for g in cc], n)
        D = np.full((len(pc), len(gc)), np.inf)
        Dc = np.full((len(pc), len(cc)), np.inf)
        if has_pts.any():
            D[has_pts] = distance_matrix(A, B, px_to_unit, self.limit)
            Dc[has_pts] = distance_matrix(A, Bc, px_to_unit, self.limit)
        row_of = np.cumsum(has_pts) - 1
        # Per prediction, its lines within the largest threshold by (distance, index): the
        # greedy match is the first unmatched one within t.
        near = []
        for i in range(len(pc)):
            js = np.flatnonzero(D[i] <= self.limit)
            js = js[np.lexsort((js, D[i, js]))]
            near.append(list(zip(D[i, js].tolist(), js.tolist())))
        crowd_min = Dc.min(axis=1) if len(cc) else np.full(len(pc), np.inf)
        t_mid = self.middle_threshold
        tp_pairs = []
        for t in self.thresholds:
            matched = set()
            sc, tf, td = self.scores[(c, t)], self.tps[(c, t)], self.tp_dist[(c, t)]
            for i in order:
                hit = None
                for d, j in near[i]:
                    if d > t:
                        break
                    if j not in matched:
                        hit = (d, j)
                        break
                if hit is not None:
                    matched.add(hit[1])
                    sc.append(float(scores[i]))
                    tf.append(True)
                    td.append(hit[0])
                    if t == t_mid:
                        tp_pairs.append((i, hit[1]))
                elif crowd_min[i] <= t:
                    continue
                else:
                    sc.append(float(scores[i]))
                    tf.append(False)
        if tp_pairs:
            pp = [pc[i][0] for i, _ in tp_pairs]
            gp = [gc[j][0] for _, j in tp_pairs]
            self.endpoint[c].extend((endpoint_errors(pp, gp) * px_to_unit).tolist())
            base = len(self.frechet[c])
            self.frechet[c].extend([math.nan] * len(tp_pairs))
            for k, (i, j) in enumerate(tp_pairs):
                self.pending.append((c, base + k, A[row_of[i]], B[j], px_to_unit))

    def flush(self):
        if not self.pending:
            return
        SA = np.stack([p[2] for p in self.pending])
        SB = np.stack([p[3] for p in self.pending])
        values = frechet_batch(SA, SB)
        for (c, pos, _, _, scale), v in zip(self.pending, values.tolist()):
            self.frechet[c][pos] = v * scale
        self.pending = []

    def summarize(self):
        self.flush()
        ap, ar = {}, {}
        prf_counts = {t: [0, 0, 0] for t in self.thresholds}
        for c in self.class_ids:
            n = self.n_gt[c]
            for t in self.thresholds:
                s = np.asarray(self.scores[(c, t)], dtype=np.float64)
                tp = np.asarray(self.tps[(c, t)], dtype=bool)
                if n == 0:
                    ap[(c, t)] = ar[(c, t)] = math.nan
                else:
                    p, r = pr_curve(s, tp, n)
                    ap[(c, t)] = interpolated_ap(p, r)
                    ar[(c, t)] = float(r[-1]) if r.size else 0.0
                keep = s >= self.score_thresh
                prf_counts[t][0] += int(np.sum(tp & keep))
                prf_counts[t][1] += int(np.sum(keep & ~tp))
                prf_counts[t][2] += n
        valid = [c for c in self.class_ids if self.n_gt[c] > 0]
        out = {}
        out["mAP"] = nanmean([ap[(c, t)] for c in valid for t in self.thresholds])
        for t in self.thresholds:
            out["mAP@%g" % t] = nanmean([ap[(c, t)] for c in valid])
        for c, name in zip(self.class_ids, self.names):
            out["AP/" + name] = (nanmean([ap[(c, t)] for t in self.thresholds])
                                 if c in valid else math.nan)
            for t in self.thresholds:
                out["AP/%s@%g" % (name, t)] = ap[(c, t)]
        for t in self.thresholds:
            out["AR@%g" % t] = nanmean([ar[(c, t)] for c in valid])
        for t in self.thresholds:
            p, r, f = prf(*prf_counts[t])
            out["precision@%g" % t] = p
            out["recall@%g" % t] = r
            out["f1@%g" % t] = f
        t_mid = self.middle_threshold
        out["chamfer_tp_mean"] = nanmean(
            [d for c in self.class_ids for d in self.tp_dist[(c, t_mid)]])
        ep = [e for c in self.class_ids for e in self.endpoint[c]]
        fr = [e for c in self.class_ids for e in self.frechet[c]]
        out["endpoint_err"] = nanmean(ep)
        out["endpoint_err_median"] = nanmedian(ep)
        out["frechet_mean"] = nanmean(fr)
        out["frechet_median"] = nanmedian(fr)
        for c, name in zip(self.class_ids, self.names):
            out["counts/gt/" + name] = float(self.n_gt[c])
            out["counts/pred/" + name] = float(self.n_pred[c])
        out["counts/images"] = float(self.n_images)
        return out


def evaluate(scenes):
    ev = Evaluator(range(1, N_CLASSES + 1), NAMES)
    for preds, gts in scenes:
        ev.add_image(preds, gts)
    return ev.summarize()


def run_cpp(exe, n_images, threads):
    with tempfile.TemporaryDirectory() as tmp:
        summary_path = os.path.join(tmp, "summary.json")
        res = subprocess.run(
            [exe, "--images=%d" % n_images, "--threads=%d" % threads,
             "--summary_out=" + summary_path,
             "--benchmark_format=json"],
            check=True, capture_output=True, text=True)
        report = json.loads(res.stdout)
        run = report["benchmarks"][0]
        assert run["time_unit"] == "ms", run["time_unit"]
        with open(summary_path) as f:
            summary = json.load(f)
    return run["real_time"] / 1e3, summary


def compare(mine, theirs):
    if list(mine) != list(theirs):
        return "key lists differ: %s vs %s" % (list(mine), list(theirs))
    unequal = [k for k in mine
               if not (mine[k] == theirs[k] or (math.isnan(mine[k]) and math.isnan(theirs[k])))]
    if not unequal:
        return "equal (all %d values bit for bit)" % len(mine)
    worst = max(abs(mine[k] - theirs[k]) for k in unequal)
    return "%d of %d values differ, largest difference %.3g: %s" % (
        len(unequal), len(mine), worst, ", ".join(unequal))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=1000)
    parser.add_argument("--cpp", help="path of the built evaluation_linemetric_bench")
    parser.add_argument("--threads", type=int, default=4, help="threads of the C++ side")
    args = parser.parse_args()

    scenes = make_scenes(args.images)
    start = time.perf_counter()
    summary = evaluate(scenes)
    numpy_s = time.perf_counter() - start
    print("numpy: %d images, add_image + summarize: %.2f s" % (args.images, numpy_s))
    print("numpy mAP %.6f" % summary["mAP"])
    if not args.cpp:
        return 0
    cpp_s, cpp_summary = run_cpp(args.cpp, args.images, args.threads)
    print("c++:   %d images, add_image + summarize: %.3f s" % (args.images, cpp_s))
    print("results: " + compare(summary, cpp_summary))
    print("ratio (numpy / c++): %.1f" % (numpy_s / cpp_s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
