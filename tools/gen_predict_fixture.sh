#!/bin/sh
# Writes tests/fixtures/predict_tiny_detr.pt, the checkpoint that the `tavrin predict` tests
# (tests/cli/predict_test.cpp) run: a tiny untrained DETR (resnet_tiny, two pyramid levels,
# width 16) whose stored eval.score_thresh is 0. Regenerate it when the model's weight
# layout changes; the writer is a disabled case of the predictor tests.
#   tools/gen_predict_fixture.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
ninja -C "$build" infer_predictor_test
QT_FIXTURE_OUT="$root/tests/fixtures/predict_tiny_detr.pt" "$build/infer_predictor_test" \
  --gtest_also_run_disabled_tests --gtest_filter='PredictorFixture.DISABLED_WriteCliFixture'
