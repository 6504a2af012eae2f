#!/usr/bin/env python3
"""Writes the Python-made weight files that the state-dict reader is tested on.

tests/fixtures/python_state_dict.pt: torch.save of a plain dict of a model's state;
tests/fixtures/python_ordered_state_dict.pt: torch.save of the OrderedDict that state_dict()
returns. Both read to the same weights.
The model is Sequential(Linear(2, 3), BatchNorm1d(3)) with the running mean set to 0.5.
Run with Debian's python3-torch:  /usr/bin/python3 tools/gen_state_dict_fixture.py
"""
import pathlib

import torch

torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.BatchNorm1d(3))
with torch.no_grad():
    model[1].running_mean.fill_(0.5)
fixtures = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures"
torch.save(dict(model.state_dict()), fixtures / "python_state_dict.pt")
torch.save(model.state_dict(), fixtures / "python_ordered_state_dict.pt")
