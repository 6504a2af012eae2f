"""Peer of tavrin_json_bench: Python's stdlib json.load + json.dumps of the same file.

Usage: python3 tavrin_json_peer.py FILE [REPEATS]
Prints one line: "load_s=<s> dumps_s=<s> maxrss_kb=<kb>" (best of REPEATS).
"""
import json
import resource
import sys
import time


def main():
    path = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    best_load = best_dump = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        t1 = time.perf_counter()
        text = json.dumps(doc, ensure_ascii=True)
        t2 = time.perf_counter()
        best_load = min(best_load, t1 - t0)
        best_dump = min(best_dump, t2 - t1)
        del doc, text
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"load_s={best_load:.6f} dumps_s={best_dump:.6f} maxrss_kb={rss}")


if __name__ == "__main__":
    main()
