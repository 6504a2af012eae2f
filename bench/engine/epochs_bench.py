#!/usr/bin/env python3
"""Steadiness of training epochs: `tavrin train` alone (no environment set beyond what the
caller passes) on the demo's data for 10 epochs, and the time of every epoch from its
log.jsonl ("seconds": the steps, validation every second epoch and the checkpoints).

Synthetic 128 px images as scripts/demo.sh makes them (seed 0, at most 4 lines, a tenth for
validation), configs/demo.json with 10 epochs. Prints each run's epoch times, their median
and the slowest epoch over the median (goal: at most 1.5).

    /usr/bin/python3 bench/engine/epochs_bench.py [--tavrin build/tavrin] [--images 480]
        [--runs 1] [--env NAME=VALUE ...]

Run it on otherwise idle processors (e.g. under taskset) with the thread count to measure
in OMP_NUM_THREADS.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavrin", default=os.path.join(ROOT, "build", "tavrin"))
    ap.add_argument("--images", type=int, default=480)
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the training runs")
    args = ap.parse_args()
    env = dict(os.environ)
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    labelspace = os.path.join(ROOT, "configs", "demo_labelspace.json")
    with tempfile.TemporaryDirectory(prefix="qt_epochs_") as tmp:
        data = os.path.join(tmp, "data")
        quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([args.tavrin, "synth", data, "--labelspace", labelspace, "--n-images",
                        str(args.images), "--size", "128", "--max-lines", "4", "--seed", "0"], **quiet)
        subprocess.run([args.tavrin, "split", os.path.join(data, "tavrin.json"), data, "--val", "0.1"],
                       **quiet)
        for r in range(args.runs):
            run = os.path.join(tmp, f"run{r}")
            subprocess.run([args.tavrin, "train", "--train", os.path.join(data, "train.tavrin.json"),
                            "--val", os.path.join(data, "val.tavrin.json"), "--labelspace", labelspace,
                            "--config", os.path.join(ROOT, "configs", "demo.json"), "--epochs",
                            str(args.epochs), "-o", run], env=env, **quiet)
            with open(os.path.join(run, "log.jsonl")) as f:
                seconds = [json.loads(line)["seconds"] for line in f if line.strip()]
            median = statistics.median(seconds)
            print(f"run {r + 1} {' '.join(args.env) or '(no environment)'}: epochs "
                  + " ".join(f"{s:.1f}" for s in seconds)
                  + f" s; median {median:.2f} s, slowest / median {max(seconds) / median:.2f}",
                  flush=True)


if __name__ == "__main__":
    main()
