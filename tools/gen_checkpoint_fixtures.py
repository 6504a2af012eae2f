#!/usr/bin/env python3
"""Writes the checkpoints made by Python's torch.save that the checkpoint reader is tested on
(tests/fixtures/checkpoints/, read by tests/engine/pickle_test.cpp).

  one_entry.pt         {"metrics": {"mAP": 0.25}}: dictionaries of one entry (SETITEM)
  nested.pt            nested dicts, lists, tuples and every plain value kind, protocol 2
  nested_protocol4.pt  the same with pickle_protocol=4 (frames, short strings, memoize)
  dtypes.pt            arange(6).reshape(2, 3) in each dtype the project uses
  views.pt             views of one storage, a transposed and a strided tensor, tied
                       weights, a parameter, an empty tensor
  ordered_checkpoint.pt  a checkpoint whose "model" is the OrderedDict of state_dict()
  big_int.pt           {"big": 2**70}
  disallowed_global.pt {"args": argparse.Namespace(lr=0.1)}
  legacy.pt            a state dict in the format before PyTorch 1.6
  truncated.pt         the first 300 bytes of a checkpoint of one tensor
  odd_storage.pt       {"y": a float32 view of seven bytes}: the record holds 3 bytes past
                       the one element of its storage

Hostile files, which the reader refuses in one line without running out of stack or memory:

  hostile_deep_tuples.pt  tuples holding a class, nested 2,000 deep (GLOBAL; PUT 0; then
                          BINGET 0; TUPLE2 over and over)
  hostile_laughs.pt       {"metrics": {"laughs": L}}, L nested 40 deep with every level
                          [L', L'] (2**40 values written out in full)
  hostile_deflated.pt     a one-element tensor whose record inflates to 1 MiB

Checkpoints with the configuration and label space of ../predict_tiny_detr.pt whose other
content is wrong, for the errors that name the file:

  no_weights.pt        neither "model" nor "model_ema"
  empty_weights.pt     an empty "model"
  huge_model.pt        d_model and dim_feedforward of 2**22 (no machine holds that model)

Run with Debian's python3-torch:  /usr/bin/python3 tools/gen_checkpoint_fixtures.py
"""
import argparse
import collections
import copy
import io
import pathlib
import zipfile

import torch

out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "checkpoints"
out.mkdir(parents=True, exist_ok=True)
torch.manual_seed(0)

torch.save({"metrics": {"mAP": 0.25}}, out / "one_entry.pt")

nested = {
    "config": {"model": {"name": "tavrin_detr", "out_indices": [1, 2, 3], "p_max": None}},
    "values": [0, 1, -1, 255, 256, 65535, 65536, -2**31, 2**31, 2**63 - 1, -2**63, 1.5, -0.0,
               float("inf"), True, False, None, "stra\u00dfe \u2603", ""],
    "tuples": [(), (1,), (1, "a"), (1, 2, 3), (1, 2, 3, 4)],
    "int_keys": {0: "zero", 7: {"lr": 0.001}},
    "empty": {"list": [], "dict": {}},
    "long_list": list(range(1500)),
}
torch.save(nested, out / "nested.pt")
torch.save(nested, out / "nested_protocol4.pt", pickle_protocol=4)

base = torch.arange(6).reshape(2, 3)
torch.save({"float32": base.float(), "float64": base.double(), "float16": base.half(),
            "bfloat16": base.bfloat16(), "int64": base.long(), "int32": base.int(),
            "uint8": base.to(torch.uint8), "bool": base % 2 == 0},
           out / "dtypes.pt")

grid = torch.arange(12, dtype=torch.float32).reshape(3, 4)
tied = torch.nn.Linear(4, 2)
torch.save({"grid": grid, "row": grid[1], "column": grid[:, 2], "transposed": grid.t(),
            "tail": grid.view(-1)[5:9], "every_other": grid[:, ::2],
            "encoder.weight": tied.weight, "decoder.weight": tied.weight,
            "param": torch.nn.Parameter(torch.ones(2)), "empty": torch.zeros(0, 3)},
           out / "views.pt")

model = torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.BatchNorm1d(3))
with torch.no_grad():
    model[1].running_mean.fill_(0.5)
torch.save({"config": {"model": {"name": "mlp"}}, "labelspace": {"name": "roads"}, "epoch": 3,
            "metrics": {"mAP": 0.25}, "model": model.state_dict()},
           out / "ordered_checkpoint.pt")

torch.save({"big": 2**70}, out / "big_int.pt")
torch.save({"args": argparse.Namespace(lr=0.1)}, out / "disallowed_global.pt")
torch.save(collections.OrderedDict(w=torch.ones(2)), out / "legacy.pt",
           _use_new_zipfile_serialization=False)

buf = io.BytesIO()
torch.save({"grid": grid}, buf)
(out / "truncated.pt").write_bytes(buf.getvalue()[:300])

x = torch.arange(7, dtype=torch.uint8)
torch.save({"y": x[:4].view(torch.float32)}, out / "odd_storage.pt")


def archive(path, pickle_bytes):
    """A torch.save archive around hand-made pickle bytes."""
    writer = torch._C.PyTorchFileWriter(str(path))
    writer.write_record("data.pkl", pickle_bytes, len(pickle_bytes))
    writer.write_end_of_file()


archive(out / "hostile_deep_tuples.pt",
        b"\x80\x02ccollections\nOrderedDict\nq\x00" + b"h\x00\x86" * 2000 + b".")

laughs = [0]
for _ in range(40):
    laughs = [laughs, laughs]
torch.save({"metrics": {"laughs": laughs}}, out / "hostile_laughs.pt")

buf = io.BytesIO()
torch.save({"t": torch.zeros(1)}, buf)
with zipfile.ZipFile(buf) as src, zipfile.ZipFile(out / "hostile_deflated.pt", "w") as dst:
    for info in src.infolist():
        data = b"\0" * (1 << 20) if info.filename.endswith("/data/0") else src.read(info)
        deflate = info.filename.endswith("/data/0")
        dst.writestr(info.filename, data,
                     compress_type=zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED)

tiny = torch.load(out.parent / "predict_tiny_detr.pt")
base = {"config": tiny["config"], "labelspace": tiny["labelspace"]}
torch.save(base, out / "no_weights.pt")
torch.save(dict(base, model={}), out / "empty_weights.pt")
huge = copy.deepcopy(base)
huge["config"]["model"].update(d_model=2**22, dim_feedforward=2**22)
torch.save(huge, out / "huge_model.pt")
