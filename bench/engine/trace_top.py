#!/usr/bin/env python3
"""Sums a chrome trace of LibTorch's operator profiler per operator: the self time of each
name (its time less that of the operators it called on the same thread), largest first.

    /usr/bin/python3 bench/engine/trace_top.py TRACE.json [--top 25]

Traces come from `QT_BENCH_TRACE=FILE build/engine_trainer_bench` (C++) and
`bench/engine/trainer_peer.py --trace FILE` (Python); both use the same profiler.
"""
import argparse
import collections
import json


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trace")
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    with open(args.trace) as f:
        data = json.load(f)
    events = data["traceEvents"] if isinstance(data, dict) else data
    by_thread = collections.defaultdict(list)
    for e in events:
        if e.get("ph") == "X" and "dur" in e:
            by_thread[e.get("tid")].append((float(e["ts"]), float(e["dur"]), e["name"]))
    self_us = collections.Counter()
    calls = collections.Counter()
    total = 0.0
    for items in by_thread.values():
        items.sort(key=lambda x: (x[0], -x[1]))
        stack = []  # [end, name, child time]
        def close(upto):
            while stack and stack[-1][0] <= upto:
                end, name, child, dur = stack.pop()
                self_us[name] += dur - child
        for ts, dur, name in items:
            close(ts)
            if stack:
                stack[-1][2] += dur
            else:
                total += dur
            stack.append([ts + dur, name, 0.0, dur])
            calls[name] += 1
        close(float("inf"))
    print(f"top-level operator time {total / 1e6:.3f} s")
    for name, us in self_us.most_common(args.top):
        print(f"{100 * us / total:6.2f} %  {us / 1e3:10.1f} ms  {calls[name]:7d}  {name}")


if __name__ == "__main__":
    main()
