#!/usr/bin/env python3
"""Peer of bench/engine/checkpoint_bench.cpp: Python's torch.load and torch.save of the same
checkpoint of about 200 MB (Debian's python3-torch, the same LibTorch build).

load:        torch.load(checkpoint.pt) of the file the C++ side wrote (the same layout as
             Python's own, a dict of 450 tensors)
save:        torch.save(state, written_by_python.pt), as Python users write checkpoints
save_atomic: torch.save into a temporary file in the same folder, os.fsync, os.replace,
             os.fsync of the folder: the safe form, which the C++ side always does
Each figure is the median of --repeat runs, with MB/s and extra_MB, the peak resident memory
of one operation above what the process held before it.

Run: /usr/bin/python3 bench/engine/checkpoint_peer.py [--repeat 7]
Folder: $QT_BENCH_DIR, else /tmp/qt_checkpoint_bench.
"""
import argparse
import ctypes
import os
import pathlib
import statistics
import time

import torch


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def measure(op, repeat):
    times, extra = [], 0
    for _ in range(repeat):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status_kb("VmRSS:")
        start = time.perf_counter()
        result = op()
        times.append(time.perf_counter() - start)
        extra = max(extra, status_kb("VmHWM:") - before)
        del result
    return statistics.median(times), extra / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    # As on the C++ side: large blocks mapped one by one (M_MMAP_THRESHOLD is -3), so that
    # freed tensors leave the resident set.
    ctypes.CDLL("libc.so.6").mallopt(-3, 1 << 20)
    folder = pathlib.Path(os.environ.get("QT_BENCH_DIR", "/tmp/qt_checkpoint_bench"))
    shared = folder / "checkpoint.pt"
    state = torch.load(shared)
    nbytes = sum(t.numel() * t.element_size() for t in state.values())

    out = folder / "written_by_python.pt"

    def save_atomic():
        tmp = out.with_name(out.name + ".tmp")
        torch.save(state, tmp)  # a path: LibTorch's own file stream, faster than a file object
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, out)
        dfd = os.open(out.parent, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dfd)  # the rename reaches the disk with its folder, as on the C++ side
        finally:
            os.close(dfd)

    for name, op in [("load", lambda: torch.load(shared)),
                     ("save", lambda: torch.save(state, out)),
                     ("save_atomic", save_atomic)]:
        seconds, extra = measure(op, args.repeat)
        print(f"{name:12s} {seconds * 1000:8.1f} ms  {nbytes / seconds / 1e6:8.1f} MB/s  "
              f"extra_MB {extra:7.1f}")


main()
