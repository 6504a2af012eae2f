#!/usr/bin/python3
"""Prints the expected group assignments of tests/data/splits_test.cpp
(Splits.AssignmentMatchesNumPysGeneratorDrawForDraw).

The greedy stratified assignment breaks near-ties with NumPy's default
generator: one shuffle of the group keys, then one choice per group. This
script replays that procedure on the test's document with NumPy itself, so the
test pins the C++ generator calls to NumPy's draw for draw. Regenerate with
Debian's python3-numpy and paste the printed rows into the test:

    /usr/bin/python3 tools/gen_split_golden.py
"""

import numpy as np

# The test document: image i (id = i, its own group under "random") carries the
# category ids listed at position i.
IMAGES = [[1], [1, 2], [], [2], [1], [3, 3], [1], [2], [], [1, 3], [2], [1]]
CASES = [  # (name, val_frac, test_frac, seed)
    ("seed0_three_way", 0.25, 0.25, 0),
    ("seed1_three_way", 0.25, 0.25, 1),
    ("seed7_two_way", 0.5, 0.0, 7),
    ("seed123_two_way", 0.3, 0.0, 123),
]


def stats(image_ids):
    per_class = {}
    n_anns = 0
    for i in image_ids:
        for c in IMAGES[i]:
            per_class[c] = per_class.get(c, 0) + 1
            n_anns += 1
    return {"images": len(image_ids), "annotations": n_anns, "per_class": per_class}


def split(val_frac, test_frac, seed):
    names = ["train", "val"] + (["test"] if test_frac > 0 else [])
    target = {"train": (1.0 - val_frac) - test_frac, "val": float(val_frac), "test": float(test_frac)}
    rng = np.random.default_rng(int(seed))
    groups = {str(i): [i] for i in range(len(IMAGES))}
    g_stats = {k: stats(v) for k, v in groups.items()}
    total = stats(list(range(len(IMAGES))))
    cur = {s: {"images": 0, "annotations": 0, "per_class": {}} for s in names}

    def deficit(s):
        d = 0.0
        for c, n in total["per_class"].items():
            if n > 0:
                d += target[s] - cur[s]["per_class"].get(c, 0) / n
        if total["images"] > 0:
            d += target[s] - cur[s]["images"] / total["images"]
        return d

    keys = list(groups)
    rng.shuffle(keys)
    keys.sort(key=lambda k: (-g_stats[k]["annotations"], -g_stats[k]["images"]))
    assignment = {}
    for k in keys:
        d = np.array([deficit(s) for s in names], dtype=np.float64)
        tied = np.flatnonzero(np.isclose(d, d.max(), rtol=0.0, atol=1e-12))
        s = names[int(rng.choice(tied))]
        assignment[k] = s
        st = g_stats[k]
        cur[s]["images"] += st["images"]
        cur[s]["annotations"] += st["annotations"]
        for c, n in st["per_class"].items():
            cur[s]["per_class"][c] = cur[s]["per_class"].get(c, 0) + n
    return "".join(assignment[str(i)][:2] for i in range(len(IMAGES)))


if __name__ == "__main__":
    for name, vf, tf, seed in CASES:
        print('{"%s", %r, %r, %d, "%s"},' % (name, vf, tf, seed, split(vf, tf, seed)))
