#!/usr/bin/env python3
"""Writes tests/fixtures/model_init.pt: freshly initialised weights of the model components.

Each component is built in plain PyTorch, following its documented layer order and
initialisation, right after torch.manual_seed(0); the tests build the C++ modules after the
same seed and compare, which pins both the parameter layout and the order of the random draws.
Keys are "<component>.<parameter name>"; the file is a plain dict (readable by LibTorch).
Run with Debian's python3-torch:  /usr/bin/python3 tools/gen_model_init_fixture.py
"""
import math
import pathlib

import torch
import torch.nn as nn


class MSDeformAttnGrid(nn.Module):
    def __init__(self, d_model, n_heads, n_levels, n_points):
        super().__init__()
        self.h, self.l, self.p = n_heads, n_levels, n_points
        self.sampling_offsets = nn.Linear(d_model, n_heads * n_levels * n_points * 2)
        self.attention_weights = nn.Linear(d_model, n_heads * n_levels * n_points)
        self.value_proj = nn.Linear(d_model, d_model)
        self.output_proj = nn.Linear(d_model, d_model)
        nn.init.zeros_(self.sampling_offsets.weight)
        thetas = torch.arange(self.h, dtype=torch.float32) * (2.0 * math.pi / self.h)
        grid = torch.stack([thetas.cos(), thetas.sin()], -1)
        grid = (grid / grid.abs().max(-1, keepdim=True)[0]).view(self.h, 1, 1, 2)
        grid = grid.repeat(1, self.l, self.p, 1)
        for i in range(self.p):
            grid[:, :, i, :] *= i + 1
        with torch.no_grad():
            self.sampling_offsets.bias.copy_(grid.view(-1))
        nn.init.zeros_(self.attention_weights.weight)
        nn.init.zeros_(self.attention_weights.bias)
        nn.init.xavier_uniform_(self.value_proj.weight)
        nn.init.zeros_(self.value_proj.bias)
        nn.init.xavier_uniform_(self.output_proj.weight)
        nn.init.zeros_(self.output_proj.bias)


class SelfAttn(nn.Module):
    def __init__(self, d_model):
        super().__init__()
        self.q_proj = nn.Linear(d_model, d_model)
        self.k_proj = nn.Linear(d_model, d_model)
        self.v_proj = nn.Linear(d_model, d_model)
        self.out_proj = nn.Linear(d_model, d_model)
        for layer in (self.q_proj, self.k_proj, self.v_proj, self.out_proj):
            nn.init.xavier_uniform_(layer.weight)
            nn.init.zeros_(layer.bias)


class HierarchicalQueryEmbed(nn.Module):
    def __init__(self, num_instances, p_max, d_model):
        super().__init__()
        self.inst_pos = nn.Embedding(num_instances, d_model)
        self.inst_content = nn.Embedding(num_instances, d_model)
        self.pt_pos = nn.Embedding(p_max, d_model)
        self.pt_content = nn.Embedding(p_max, d_model)
        self.ref_init = nn.Linear(d_model, 2)
        nn.init.xavier_uniform_(self.ref_init.weight)
        nn.init.zeros_(self.ref_init.bias)


class ClassHead(nn.Module):
    def __init__(self, d_model, num_classes):
        super().__init__()
        self.proj = nn.Linear(d_model, num_classes)
        nn.init.xavier_uniform_(self.proj.weight)
        nn.init.constant_(self.proj.bias, -math.log(99.0))


class MLP(nn.Module):
    def __init__(self, in_dim, hidden_dim, out_dim, num_layers):
        super().__init__()
        dims = [in_dim] + [hidden_dim] * (num_layers - 1)
        self.layers = nn.ModuleList(nn.Linear(a, b) for a, b in zip(dims, dims[1:] + [out_dim]))


class PointHead(nn.Module):
    def __init__(self, d_model):
        super().__init__()
        self.mlp = MLP(d_model, d_model, 2, 3)
        nn.init.zeros_(self.mlp.layers[-1].weight)
        nn.init.zeros_(self.mlp.layers[-1].bias)


class LineHeatmapHead(nn.Module):
    def __init__(self, in_ch, mid, num_classes, prior_bias=-2.19):
        super().__init__()
        groups = 32
        while groups > 1 and mid % groups:
            groups //= 2
        self.net = nn.Sequential(nn.Conv2d(in_ch, mid, 3, padding=1, bias=False),
                                 nn.GroupNorm(groups, mid), nn.ReLU(inplace=True),
                                 nn.Conv2d(mid, mid, 3, padding=1, bias=False),
                                 nn.GroupNorm(groups, mid), nn.ReLU(inplace=True))
        self.out = nn.Conv2d(mid, num_classes, 1)
        for m in self.net.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")
        nn.init.normal_(self.out.weight, 0.0, 0.01)
        nn.init.constant_(self.out.bias, prior_bias)


BUILDERS = {
    "deform": lambda: MSDeformAttnGrid(16, 4, 2, 3),
    "self_attn": lambda: SelfAttn(8),
    "queries": lambda: HierarchicalQueryEmbed(3, 2, 8),
    "class_head": lambda: ClassHead(8, 3),
    "point_head": lambda: PointHead(8),
    "heatmap_head": lambda: LineHeatmapHead(16, 8, 2),
}

state = {}
for name, build in BUILDERS.items():
    torch.manual_seed(0)
    for key, value in build().state_dict().items():
        state[f"{name}.{key}"] = value.detach().clone()
out = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "model_init.pt"
torch.save(state, out)
