#!/usr/bin/env bash
# The main job, on this machine's CPU: synthetic training and held-out sets, a leak-free
# split, training with configs/demo.json, prediction on the held-out images, overlays of a
# few of them, and the metric table as the last lines.
#
#   bash scripts/demo.sh [OUT_DIR]        (default: demo-out)
#
# Builds the program first when it is missing or out of date (in $BUILD_DIR, default build/).
# Uses 8 LibTorch threads (fewer on a smaller machine) unless OMP_NUM_THREADS says otherwise;
# about 2 minutes on an idle machine once built.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$(mkdir -p "${1:-demo-out}" && cd "${1:-demo-out}" && pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
[[ "$BUILD_DIR" = /* ]] || BUILD_DIR="$ROOT/$BUILD_DIR"
TAVRIN="$BUILD_DIR/tavrin"
LABELSPACE="$ROOT/configs/demo_labelspace.json"
cores=$(nproc)
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-$(( cores < 8 ? cores : 8 ))}"
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-$OMP_NUM_THREADS}"
# The threads wait as the program's own default has them (spinning briefly, then sleeping);
# OMP_WAIT_POLICY=PASSIVE made epochs on idle processors slower and less steady.

echo "== building $TAVRIN (when out of date)"
if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR" --target tavrin -j "${JOBS:-$(nproc)}" > /dev/null

start=$(date +%s)
echo "== synthetic data in $OUT"
"$TAVRIN" synth "$OUT/data" --labelspace "$LABELSPACE" --n-images 480 --size 128 --max-lines 4 --seed 0
"$TAVRIN" synth "$OUT/heldout" --labelspace "$LABELSPACE" --n-images 100 --size 128 --max-lines 4 --seed 1
"$TAVRIN" split "$OUT/data/tavrin.json" "$OUT/data" --val 0.1

echo "== training (OMP_NUM_THREADS=$OMP_NUM_THREADS)"
"$TAVRIN" train --train "$OUT/data/train.tavrin.json" --val "$OUT/data/val.tavrin.json" \
  --labelspace "$LABELSPACE" --config "$ROOT/configs/demo.json" -o "$OUT/run"

echo "== prediction on the held-out set"
# From the set's own folder, so that the predicted file names match the ground truth's.
(cd "$OUT/heldout" && "$TAVRIN" predict "$OUT/run/best.pt" images -o "$OUT/pred.tavrin.json" \
  --mode whole --device cpu 2> "$OUT/predict.log") || { cat "$OUT/predict.log" >&2; exit 1; }
"$TAVRIN" overlay "$OUT/heldout/tavrin.json" "$OUT/pred.tavrin.json" "$OUT/overlays" \
  --limit 6 --scale 3

echo "== done in $(( $(date +%s) - start )) s: curves $OUT/run/curves.png, overlays $OUT/overlays/"
echo "== held-out metrics"
"$TAVRIN" eval "$OUT/heldout/tavrin.json" "$OUT/pred.tavrin.json"
