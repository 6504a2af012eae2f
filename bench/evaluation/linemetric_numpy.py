"""NumPy peer of bench/evaluation/linemetric_bench.cpp.

The Chamfer AP evaluator written with NumPy as its formulas read: dense resampling by arc
length, one vectorised Chamfer row per prediction against all ground-truth lines of its
class, greedy score-ordered matching with crowd lines, 101-point interpolated AP and the
metric summary. The geometry it needs (resampling, endpoint error, direction-invariant
Frechet distance) follows the library's own arithmetic step by step, so that both sides
compute the same numbers.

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


# --- geometry, step by step as the library computes it --------------------------------


def cumulative_length(p):
    seg = np.hypot(p[1:, 0] - p[:-1, 0], p[1:, 1] - p[:-1, 1])
    cum = np.empty(len(p))
    cum[0] = 0.0
    total = 0.0
    for i, s in enumerate(seg.tolist()):  # a running sum, not a pairwise one
        total += s
        cum[i + 1] = total
    return cum


def resample_dense(p, n):
    out = np.empty((n, 2))
    N = len(p)
    out[0] = p[0]
    if n == 1:
        return out
    out[n - 1] = p[N - 1]
    if n == 2:
        return out
    cum = cumulative_length(p)
    L = cum[N - 1]
    k = np.arange(1, n - 1, dtype=np.float64)
    s = L * k / float(n - 1)
    if N == 1:
        out[1 : n - 1] = p[0]
        return out
    # First vertex index >= 1 whose position exceeds s, at most N - 1.
    j = np.clip(np.searchsorted(cum, s, side="right"), 1, N - 1)
    i = j - 1
    span = cum[j] - cum[i]
    pos = span > 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.clip((s - cum[i]) / span, 0.0, 1.0)
    x = p[i, 0] + t * (p[j, 0] - p[i, 0])
    y = p[i, 1] + t * (p[j, 1] - p[i, 1])
    stay = s <= cum[i]
    x = np.where(pos, x, np.where(stay, p[i, 0], p[j, 0]))
    y = np.where(pos, y, np.where(stay, p[i, 1], p[j, 1]))
    out[1 : n - 1, 0] = x
    out[1 : n - 1, 1] = y
    return out


def endpoint_error(a, b):
    def d(u, v):
        return float(np.hypot(u[0] - v[0], u[1] - v[1]))

    same = 0.5 * (d(a[0], b[0]) + d(a[-1], b[-1]))
    swapped = 0.5 * (d(a[0], b[-1]) + d(a[-1], b[0]))
    if math.isnan(same) or math.isnan(swapped):
        return math.nan
    return min(same, swapped)


def frechet_sq(d2):
    n, m = d2.shape
    ca = np.empty((n, m))
    ca[0, :] = np.maximum.accumulate(d2[0, :])
    ca[:, 0] = np.maximum.accumulate(d2[:, 0])
    for k in range(2, n + m - 1):  # one anti-diagonal i + j = k at a time
        i = np.arange(max(1, k - m + 1), min(n, k))
        j = k - i
        prev = np.minimum(np.minimum(ca[i - 1, j], ca[i, j - 1]), ca[i - 1, j - 1])
        ca[i, j] = np.maximum(prev, d2[i, j])
    return ca[n - 1, m - 1]


def frechet_dir_invariant(a, b, n_samples):
    sa = resample_dense(a, n_samples)
    sb = resample_dense(b, n_samples)
    if not (np.isfinite(sa).all() and np.isfinite(sb).all()):
        return math.nan
    diff = sa[:, None, :] - sb[None, :, :]
    d2 = (diff * diff).sum(-1)
    fwd = frechet_sq(d2)
    bwd = frechet_sq(d2[:, ::-1])
    return float(np.sqrt(min(fwd, bwd)))


# --- the evaluator ----------------------------------------------------------------------

RECALL_GRID = np.linspace(0.0, 1.0, 101)


def dense_stack(lines, n_samples):
    if len(lines) == 0:
        return np.zeros((0, n_samples, 2))
    return np.stack([resample_dense(p, n_samples) for p in lines]).astype(np.float64)


def chamfer_matrix(a, b):
    P, G = a.shape[0], b.shape[0]
    out = np.zeros((P, G))
    if P == 0 or G == 0:
        return out
    for i in range(P):
        diff = a[i][None, :, None, :] - b[:, None, :, :]  # (G, S, S', 2)
        d = np.sqrt((diff * diff).sum(-1))
        forward = d.min(axis=2).mean(axis=1)
        backward = d.min(axis=1).mean(axis=1)
        out[i] = 0.5 * (forward + backward)
    return out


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
        self.n_samples = n_samples
        self.score_thresh = score_thresh
        self.frechet_samples = n_samples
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

    def match_class(self, c, pc, gc, cc, px_to_unit):
        scores = np.array([p[2] for p in pc], dtype=np.float64)
        order = np.argsort(-scores, kind="stable")
        has_pts = np.array([len(p[0]) > 0 for p in pc])
        a = dense_stack([p[0] for p in pc if len(p[0]) > 0], self.n_samples)
        b = dense_stack([g[0] for g in gc], self.n_samples)
        bc = dense_stack([g[0] for g in cc], self.n_samples)
        D = np.full((len(pc), len(gc)), np.inf)
        Dc = np.full((len(pc), len(cc)), np.inf)
        if has_pts.any():
            D[has_pts] = chamfer_matrix(a, b) * px_to_unit
            Dc[has_pts] = chamfer_matrix(a, bc) * px_to_unit
        t_mid = self.middle_threshold
        for t in self.thresholds:
            matched = np.zeros(len(gc), dtype=bool)
            for i in order:
                cand = np.flatnonzero(~matched & (D[i] <= t))
                if cand.size:
                    j = cand[np.argmin(D[i, cand])]
                    matched[j] = True
                    self.scores[(c, t)].append(float(scores[i]))
                    self.tps[(c, t)].append(True)
                    self.tp_dist[(c, t)].append(float(D[i, j]))
                    if t == t_mid:
                        pp, gp = pc[i][0], gc[j][0]
                        self.endpoint[c].append(endpoint_error(pp, gp) * px_to_unit)
                        self.frechet[c].append(
                            frechet_dir_invariant(pp, gp, self.frechet_samples) * px_to_unit)
                elif len(cc) > 0 and (Dc[i] <= t).any():
                    continue
                else:
                    self.scores[(c, t)].append(float(scores[i]))
                    self.tps[(c, t)].append(False)

    def summarize(self):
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


def run_cpp(exe, n_images):
    with tempfile.TemporaryDirectory() as tmp:
        summary_path = os.path.join(tmp, "summary.json")
        res = subprocess.run(
            [exe, "--images=%d" % n_images, "--summary_out=" + summary_path,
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
    args = parser.parse_args()

    scenes = make_scenes(args.images)
    start = time.perf_counter()
    summary = evaluate(scenes)
    numpy_s = time.perf_counter() - start
    print("numpy: %d images, add_image + summarize: %.2f s" % (args.images, numpy_s))
    print("numpy mAP %.6f" % summary["mAP"])
    if not args.cpp:
        return 0
    cpp_s, cpp_summary = run_cpp(args.cpp, args.images)
    print("c++:   %d images, add_image + summarize: %.3f s" % (args.images, cpp_s))
    print("results: " + compare(summary, cpp_summary))
    print("ratio (numpy / c++): %.1f" % (numpy_s / cpp_s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
