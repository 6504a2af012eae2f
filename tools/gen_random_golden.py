#!/usr/bin/python3
"""Writes tests/core/random_golden.inc: streams of NumPy's default generator for
a set of seeds and call sequences, for the bit-exact tests of
quoril_tavrin/core/random (tests/core/random_test.cpp defines the record types).

Every expected value is NumPy's own output; doubles are written as hex-float
literals so that the tests compare them bit for bit. The tests need only the
committed output. Regenerate with Debian's python3-numpy:

    /usr/bin/python3 tools/gen_random_golden.py [output]
"""

import math
import os
import sys

import numpy as np
from numpy.random import bit_generator as npbg

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "tests", "core", "random_golden.inc")
ZIGGURAT_NOR_R = 3.6541528853610087963519472518
INT64_MIN = -2 ** 63
INT64_MAX = 2 ** 63 - 1

# name -> (entropy as given to NumPy, C++ expression building the same SeedSequence)
SEEDS = [
    ("zero", 0, "SeedSequence(std::int64_t{0})"),
    ("one", 1, "SeedSequence(std::int64_t{1})"),
    ("s12345", 12345, "SeedSequence(std::int64_t{12345})"),
    ("two_words", 2 ** 40 + 3, "SeedSequence(std::int64_t{1099511627779})"),
    ("above_2_64", 2 ** 64 + 5, None),  # words taken from NumPy's own split
    ("max_int64", INT64_MAX, "SeedSequence(std::numeric_limits<std::int64_t>::max())"),
    ("list_123", [1, 2, 3], "SeedSequence({1, 2, 3})"),
    ("list_empty", [], "SeedSequence(std::span<const std::int64_t>{})"),
    ("list_wide", [7, 2 ** 33], "SeedSequence({7, 8589934592})"),
    ("list_long", [1, 2, 3, 4, 5, 6], "SeedSequence({1, 2, 3, 4, 5, 6})"),
    ("scene_0_17", [0, 17], "SeedSequence({0, 17})"),
]

LO, HI = -0.15 * 256, 1.15 * 256  # coordinate range of synthetic lines with exits

# Call programs. Each call is a tuple (op, args...); see run_call.
PROGRAMS = {
    "random": [
        ("random",), ("random_n", 5), ("random_n", 0), ("random",),
    ],
    "integers": [
        ("integers", 0, 10, False), ("integers_n", -24, 25, 3, False),
        ("integers", 5, 6, False), ("integers_n", 5, 6, 4, False), ("integers_n", 0, 10, 0, False),
        ("integers_n", 5, 3, 0, False),
        ("integers", 3, 7, False), ("integers", 2, 6, False),
        ("integers", 0, 2 ** 32, False), ("integers_n", 0, 2 ** 32, 3, False),
        ("integers", 0, 2 ** 32 + 1, False), ("integers_n", 0, 2 ** 32 + 1, 3, False),
        ("integers_n", INT64_MIN, INT64_MAX, 2, True), ("integers", INT64_MIN, INT64_MAX, False),
        ("integers_n", 0, 3 * 2 ** 30, 40, False), ("integers_n", 0, 3 * 2 ** 61, 40, False),
        ("integers_n", 1, 6, 5, True), ("integers", -5, -1, False), ("integers", 7, 7, True),
        ("integers", 2 ** 62, INT64_MAX, True), ("integers", 0, 1, True),
    ],
    "uniform": [
        ("uniform", 0.0, 1.0), ("uniform", 0.0, math.pi), ("uniform_n", LO, HI, (2,)),
        ("uniform_n", LO, HI, (5, 2)), ("uniform", 1.0, 1.0), ("uniform", -40.0, 40.0),
        ("uniform", 0.1, 0.35), ("uniform_n", 0.0, 64.0, (2,)), ("uniform_n", 0.0, 1.0, (0,)),
        ("uniform", -math.pi / 3, math.pi / 3), ("uniform", 30.0, 90.0), ("uniform", 0.0, 2 * math.pi),
        ("uniform_n", 0.0, 64.0, (0, 2)),
    ],
    "normal": [
        ("normal", 0.0, 1.0), ("normal", 0.0, 2.5), ("normal_n", 0.0, 0.02 * 255.0, (4, 4, 3)),
        ("normal", 3.0, 0.0), ("normal_n", 0.0, 1.0, (0,)), ("normal_n", -1.0, 1e-3, (200,)),
    ],
    # The draws of a small synthetic scene, interleaved with raw 32-bit reads,
    # so that NumPy's buffered half-words are consumed across methods.
    "interleaved": [
        ("integers", 2, 6, False),
        ("uniform_n", 0.0, 64.0, (2,)), ("uniform", 0.1, 0.35), ("uniform", -40.0, 40.0),
        ("uniform_n", 0.0, 64.0, (2,)), ("uniform", 0.1, 0.35), ("uniform", -40.0, 40.0),
        ("normal_n", 0.0, 5.1, (3, 3, 3)), ("integers", 1, 9, False),
        ("uniform_n", LO, HI, (2,)), ("uniform_n", LO, HI, (2,)),
        ("integers", 3, 7, False), ("uniform_n", LO, HI, (4, 2)), ("uniform", 0.0, math.pi),
        ("integers_n", -24, 25, 3, False), ("integers", 2, 6, False),
        ("random",), ("integers", 0, 2 ** 33, False), ("integers", 3, 7, False), ("uint32",),
        ("integers", 3, 7, False), ("uint64",), ("integers", 0, 10, False), ("double",),
        ("uint32",), ("uint32",), ("integers_n", 0, 5, 3, False), ("normal", 0.0, 1.0), ("integers", 3, 6, False),
    ],
    "shuffle_choice": [
        ("shuffle", []), ("shuffle", [0]), ("shuffle", list(range(2))), ("shuffle", list(range(10))),
        ("shuffle", list(range(100))), ("integers", 0, 10, False),
        ("choice", [0, 2]), ("choice", [1]), ("choice", [0, 1, 2]), ("choice_n", 5),
        ("choice_n_size", 5, 4), ("choice_n", 1), ("integers", 3, 7, False), ("choice_n_size", 0, 0),
        ("shuffle", [30, 10, 20, 40]), ("choice", [0, 1]), ("choice", [0, 1]),
    ],
    "raw": [
        ("uint32",), ("uint64",), ("uint32",), ("uint32",), ("double",), ("uint32",), ("uint64",),
        ("uint32",),
    ],
}


def run_call(g, call):
    """Runs one call; returns (fields for the C++ record, expected ints, reals, words)."""
    op, args = call[0], call[1:]
    c = g.bit_generator.ctypes
    if op == "random":
        return {}, [], [g.random()], []
    if op == "random_n":
        return {"size": args[0]}, [], list(g.random(args[0])), []
    if op == "integers":
        lo, hi, ep = args
        return {"low": lo, "high": hi, "endpoint": ep}, [int(g.integers(lo, hi, endpoint=ep))], [], []
    if op == "integers_n":
        lo, hi, n, ep = args
        out = g.integers(lo, hi, size=n, endpoint=ep)
        assert out.dtype == np.int64
        return {"low": lo, "high": hi, "size": n, "endpoint": ep}, [int(v) for v in out], [], []
    if op in ("uniform", "normal"):
        a, b = args
        v = g.uniform(a, b) if op == "uniform" else g.normal(a, b)
        return {"a": a, "b": b}, [], [float(v)], []
    if op in ("uniform_n", "normal_n"):
        a, b, shape = args
        v = g.uniform(a, b, size=shape) if op == "uniform_n" else g.normal(a, b, size=shape)
        return {"a": a, "b": b, "size": int(np.prod(shape))}, [], [float(x) for x in v.ravel()], []
    if op == "shuffle":
        x = list(args[0])
        g.shuffle(x)
        return {"input": args[0]}, x, [], []
    if op == "choice":
        return {"input": args[0]}, [int(g.choice(np.array(args[0], dtype=np.int64)))], [], []
    if op == "choice_n":
        return {"low": args[0]}, [int(g.choice(args[0]))], [], []
    if op == "choice_n_size":
        n, size = args
        return {"low": n, "size": size}, [int(v) for v in g.choice(n, size=size)], [], []
    if op == "uint32":
        return {}, [], [], [c.next_uint32(c.state)]
    if op == "uint64":
        return {}, [], [], [c.next_uint64(c.state)]
    if op == "double":
        return {}, [], [c.next_double(c.state)], []
    raise ValueError(op)


def check_shuffle_paths(entropy):
    # A list and a one-dimensional array must shuffle alike in NumPy, or the
    # golden lists would stand for only one of its two code paths.
    a, b = np.random.default_rng(entropy), np.random.default_rng(entropy)
    for n in (0, 1, 2, 10, 100):
        x, y = list(range(n)), np.arange(n)
        a.shuffle(x)
        b.shuffle(y)
        assert x == list(y), n


def find_tail_seed():
    """A seed whose first 200 standard normals include one from the tail beyond r."""
    for seed in range(100000):
        z = np.random.default_rng(seed).standard_normal(200)
        if np.any(np.abs(z) > ZIGGURAT_NOR_R):
            return seed
    raise SystemExit("no tail draw found")


def i64(v):
    assert INT64_MIN <= v <= INT64_MAX, v
    return "std::numeric_limits<std::int64_t>::min()" if v == INT64_MIN else "%dLL" % v


def u64(v):
    return "0x%016xULL" % v


def f64(v):
    v = float(v)
    if math.isnan(v):
        return "std::numeric_limits<double>::quiet_NaN()"
    if math.isinf(v):
        return ("-" if v < 0 else "") + "std::numeric_limits<double>::infinity()"
    return v.hex()


def join(items, fmt, per_line=4, indent="        "):
    if not items:
        return "{}"
    rows = [", ".join(fmt(v) for v in items[i:i + per_line]) for i in range(0, len(items), per_line)]
    if len(rows) == 1:
        return "{" + rows[0] + "}"
    return "{\n" + ",\n".join(indent + r for r in rows) + "}"


def state_literal(bg):
    s = bg.state
    st, inc = s["state"]["state"], s["state"]["inc"]
    return "{%s, %s, %s, %s, %s, %uu}" % (
        u64(st >> 64), u64(st & (2 ** 64 - 1)), u64(inc >> 64), u64(inc & (2 ** 64 - 1)),
        "true" if s["has_uint32"] else "false", s["uinteger"])


def seed_case(name, entropy, make):
    ss = np.random.SeedSequence(entropy)
    words = [int(w) for w in npbg._coerce_to_uint32_array(entropy)]
    if make is None:
        make = "SeedSequence::from_words({%s})" % ", ".join("%du" % w for w in words)
    bg = np.random.PCG64(ss)
    start = state_literal(bg)
    raw = [int(v) for v in np.random.PCG64(np.random.SeedSequence(entropy)).random_raw(8)]
    return "\n".join([
        "    {\"%s\", [] { return %s; }," % (name, make),
        "     %s," % join(words, lambda w: "%du" % w, 8),
        "     %s," % join([int(w) for w in ss.pool], lambda w: "%du" % w, 4),
        "     %s," % join([int(w) for w in ss.generate_state(8)], lambda w: "%du" % w, 8),
        "     %s," % join([int(w) for w in ss.generate_state(4, np.uint64)], u64, 4),
        "     %s," % start,
        "     %s}," % join(raw, u64, 4),
    ])


def sequence(name, seed_name, entropy, program):
    g = np.random.default_rng(entropy)
    calls = []
    for call in program:
        fields, ints, reals, words = run_call(g, call)
        # "double" is a C++ keyword: the enumerator takes a trailing underscore.
        parts = [".op = Op::%s" % (call[0] + "_" if call[0] == "double" else call[0])]
        for key in ("low", "high"):
            if key in fields:
                parts.append(".%s = %s" % (key, i64(fields[key])))
        for key in ("a", "b"):
            if key in fields:
                parts.append(".%s = %s" % (key, f64(fields[key])))
        if "size" in fields:
            parts.append(".size = %s" % i64(fields["size"]))
        if fields.get("endpoint"):
            parts.append(".endpoint = true")
        if "input" in fields:
            parts.append(".input = %s" % join(fields["input"], i64, 10, "             "))
        if ints:
            parts.append(".ints = %s" % join(ints, i64, 5, "             "))
        if reals:
            parts.append(".reals = %s" % join(reals, f64, 3, "             "))
        if words:
            parts.append(".words = %s" % join(words, u64, 4, "             "))
        calls.append("         {" + ", ".join(parts) + "}")
    return "\n".join([
        "    {\"%s\", \"%s\"," % (name, seed_name),
        "     {\n" + ",\n".join(calls) + "},",
        "     %s}," % state_literal(g.bit_generator),
    ])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    seeds = list(SEEDS)
    tail_seed = find_tail_seed()
    seeds.append(("tail", tail_seed, "SeedSequence(std::int64_t{%d})" % tail_seed))
    for _name, entropy, _make in seeds:
        check_shuffle_paths(entropy)

    seqs = []
    for name, entropy, _make in SEEDS:
        for prog in ("random", "integers", "uniform", "normal", "interleaved", "shuffle_choice", "raw"):
            seqs.append(sequence("%s_%s" % (name, prog), name, entropy, PROGRAMS[prog]))
    seqs.append(sequence("tail_normal", "tail", tail_seed, [("normal_n", 0.0, 1.0, (200,))]))
    seqs.append(sequence("s12345_normal_many", "s12345", 12345, [("normal_n", 0.0, 1.0, (2000,))]))

    text = "\n".join([
        "// Generated by tools/gen_random_golden.py from NumPy %s; do not edit." % np.__version__,
        "// Record types: tests/core/random_test.cpp.",
        "",
        "const SeedCase kSeedCases[] = {",
        "\n".join(seed_case(*s) for s in seeds),
        "};",
        "",
        "const Sequence kSequences[] = {",
        "\n".join(seqs),
        "};",
        "",
    ])
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
