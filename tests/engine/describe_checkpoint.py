#!/usr/bin/env python3
"""Opens checkpoints the way a careful Python user does, torch.load(path, weights_only=True),
and prints a JSON list with a description of what each holds (read by
tests/engine/pickle_test.cpp):
{"dict": [[key, value], ...]}, {"list": [...]}, {"tuple": [...]}, {"str": s}, {"int": i},
{"float": x}, {"bool": b}, {"none": null} and
{"tensor": dtype, "shape": [...], "values": [...]} (values flattened, floats as numbers).
A line "shared N A B" on standard input asks for the top-level tensors A and B of the N-th
file (from 0) to share storage. Exits with status 77 when torch cannot be imported.

PyTorch 1.x's weights-only loader lacks the BINFLOAT opcode (it cannot read a float, not
even one its own torch.save wrote); there the same allowlist of classes is applied through
the standard unpickler instead.
Usage: python3 describe_checkpoint.py FILE...
"""
import json
import pickle
import sys
import types

try:
    import torch
except ImportError:
    sys.exit(77)


def load(path):
    try:
        return torch.load(path, weights_only=True)
    except pickle.UnpicklingError as e:
        if int(torch.__version__.split(".")[0]) >= 2 or "Unsupported operand 71" not in str(e):
            raise
    allowed = torch._weights_only_unpickler._get_allowed_globals()

    class Restricted(pickle.Unpickler):
        def find_class(self, module, name):
            full = f"{module}.{name}"
            if full not in allowed:
                raise pickle.UnpicklingError(f"Unsupported class {full}")
            return allowed[full]

    restricted = types.ModuleType("restricted_pickle")
    restricted.Unpickler = Restricted
    restricted.load = pickle.load
    return torch.load(path, pickle_module=restricted)


def describe(obj):
    if type(obj) is dict:
        return {"dict": [[describe(k), describe(v)] for k, v in obj.items()]}
    if type(obj) is list:
        return {"list": [describe(v) for v in obj]}
    if type(obj) is tuple:
        return {"tuple": [describe(v) for v in obj]}
    if type(obj) is str:
        return {"str": obj}
    if type(obj) is bool:
        return {"bool": obj}
    if type(obj) is int:
        return {"int": obj}
    if type(obj) is float:
        return {"float": obj}
    if obj is None:
        return {"none": None}
    if type(obj) is torch.Tensor:
        flat = obj.reshape(-1)
        values = flat.tolist() if flat.dtype != torch.bfloat16 else flat.float().tolist()
        return {"tensor": str(obj.dtype).replace("torch.", ""), "shape": list(obj.shape),
                "values": values}
    raise TypeError(f"unexpected {type(obj).__module__}.{type(obj).__name__}")


def main():
    values = [load(path) for path in sys.argv[1:]]
    for line in sys.stdin:
        parts = line.split()
        if parts and parts[0] == "shared":
            value = values[int(parts[1])]
            a, b = value[parts[2]], value[parts[3]]
            if a.storage().data_ptr() != b.storage().data_ptr():
                raise SystemExit(f"{parts[2]} and {parts[3]} do not share storage")
    print(json.dumps([describe(value) for value in values]))


main()
