#!/bin/sh
# Writes tests/fixtures/predict_tiny_detr.pt, the checkpoint that the `tavrin predict` tests
# (tests/cli/predict_test.cpp) run, by a short real training with `tavrin train`: a tiny
# DETR (resnet_tiny, two pyramid levels, width 16, no heatmap head) trained for 3 epochs on
# 16 synthetic 64 px images of the label space "roads" (road with 3 vertices, lane with 2),
# so that its stored epoch and metrics are true. Its configuration stores eval.score_thresh
# 0, so that every query comes out as a detection. Regenerate it when the model's weight
# layout or the checkpoint format changes.
#   tools/gen_predict_fixture.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
ninja -C "$build" tavrin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/labelspace.json" <<'JSON'
{"name": "roads", "classes": [
  {"id": 1, "name": "road", "n_points": 3, "min_length_px": 0.0},
  {"id": 2, "name": "lane", "n_points": 2, "min_length_px": 0.0}]}
JSON
cat > "$work/config.json" <<'JSON'
{"model": {"backbone": "resnet_tiny", "out_indices": [1, 2], "num_levels": 2,
           "coarse_self_attn_layers": 0, "d_model": 16, "nhead": 2, "dim_feedforward": 32,
           "decoder_layers": 2, "deformable_points": 2, "num_instances": 3, "aux_heatmap": false},
 "data": {"mode": "whole", "whole": {"size": [64, 64]}, "tiled": {"chip": 64}},
 "predict": {"overlap": 16, "batch_size": 4},
 "eval": {"score_thresh": 0.0},
 "train": {"epochs": 3, "batch_size": 4, "warmup_steps": 4, "lr": 1e-3, "lr_backbone_mult": 1.0,
           "workers": 1, "seed": 0}}
JSON
export OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=2
tavrin="$build/tavrin"
"$tavrin" synth "$work/set" --labelspace "$work/labelspace.json" --n-images 16 --size 64 \
  --max-lines 3 --seed 0
"$tavrin" split "$work/set/tavrin.json" "$work/set" --val 0.25
"$tavrin" train --train "$work/set/train.tavrin.json" --val "$work/set/val.tavrin.json" \
  --labelspace "$work/labelspace.json" --config "$work/config.json" -o "$work/run"
cp "$work/run/best.pt" "$root/tests/fixtures/predict_tiny_detr.pt"
