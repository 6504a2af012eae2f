#!/usr/bin/env python3
"""Peer of the `demo` row of bench/engine/trainer_bench.cpp: the demo's training step as a
plain PyTorch loop, written as a PyTorch user would.

The network of configs/demo.json with the demo label space (3 classes, 8 vertex slots):
ImageNet normalisation, ResNet-18 stages 1-3 (batch norm in training mode), a light FPN to
64 channels (1x1 laterals, nearest top-down sum, the 3x3 output convolution of the finest
level, the only one the heads read), a 3x3 trunk with group norm and three dense heads (centre heatmap, 16 offset maps, 2 sub-pixel
maps) at stride 4; the same initialisation. The loss is the CenterNet focal loss on the
heatmap plus L1 on the offsets (the smaller of both vertex orders) and on the sub-pixel
position at each line's centre cell, the targets built on the data side as a PyTorch
training script does (the heatmap, indices and masks come with the batch). AdamW over four
groups (backbone and rest, with and without weight decay; lr 4e-4, decay 1e-4, linear
warm-up over 100 steps set per step), gradient-norm clipping at 1.0, batch 4 at 128 x 128.
Activations work in place (as torchvision's ResNet) and gradients are set to none between
steps rather than zeroed.

Steps per epoch and epochs match the benchmark (24 steps of 4 images per epoch, a fresh
model per epoch, the first step included); the rate is images over the time of the steps.

    /usr/bin/python3 bench/engine/trainer_peer.py [--threads 4] [--epochs 2]
    /usr/bin/python3 bench/engine/trainer_peer.py --cpp build/engine_trainer_bench --rounds 3

With --cpp, each round runs this loop and the C++ benchmark's demo row one after the other
(which goes first alternates), each in its own process with the same threads, and prints
both rates and their ratio, then the median ratio.
Needs Debian's python3-torch (hence /usr/bin/python3).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
from backbone_peer import BasicBlock  # noqa: E402  the same ResNet block as the backbone peer

NUM_CLASSES, P_MAX, D_MODEL, SIZE, BATCH = 3, 8, 64, 128, 4


def gn(ch, groups=32):
    while groups > 1 and ch % groups:
        groups //= 2
    return nn.GroupNorm(groups, ch)


class Backbone(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        inplanes = 64
        for i, planes in enumerate([64, 128, 256]):
            blocks = [BasicBlock(inplanes, planes, 2 if i > 0 else 1), BasicBlock(planes, planes, 1)]
            inplanes = planes
            self.add_module(f"layer{i + 1}", nn.Sequential(*blocks))
        for m in self.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")

    def forward(self, x):
        h = F.max_pool2d(F.relu(self.bn1(self.conv1(x)), inplace=True), 3, 2, 1)
        feats = []
        for layer in (self.layer1, self.layer2, self.layer3):
            h = layer(h)
            feats.append(h)
        return feats


class FPN(nn.Module):
    def __init__(self, channels, d):
        super().__init__()
        self.lateral_convs = nn.ModuleList(nn.Conv2d(c, d, 1) for c in channels)
        self.output_convs = nn.ModuleList(nn.Conv2d(d, d, 3, padding=1) for _ in channels)
        for conv in [*self.lateral_convs, *self.output_convs]:
            nn.init.xavier_uniform_(conv.weight)
            nn.init.zeros_(conv.bias)

    def merged_laterals(self, feats):
        lat = [conv(f) for conv, f in zip(self.lateral_convs, feats)]
        for i in range(len(lat) - 1, 0, -1):
            lat[i - 1] = lat[i - 1] + F.interpolate(lat[i], size=lat[i - 1].shape[-2:], mode="nearest")
        return lat

    def forward(self, feats):
        return [conv(x) for conv, x in zip(self.output_convs, self.merged_laterals(feats))]

    def finest(self, feats):
        """forward(feats)[0] without the coarser levels' output convolutions."""
        return self.output_convs[0](self.merged_laterals(feats)[0])


def trunk_block(d):
    block = nn.Sequential(nn.Conv2d(d, d, 3, padding=1, bias=False), gn(d), nn.ReLU(inplace=True))
    nn.init.kaiming_normal_(block[0].weight, mode="fan_out", nonlinearity="relu")
    return block


class Head(nn.Module):
    def __init__(self, d, out_ch, bias, out_std=None):
        super().__init__()
        self.net = trunk_block(d)
        self.out = nn.Conv2d(d, out_ch, 1)
        if out_std is None:
            nn.init.zeros_(self.out.weight)
        else:
            nn.init.normal_(self.out.weight, 0.0, out_std)
        nn.init.constant_(self.out.bias, bias)

    def forward(self, x):
        return self.out(self.net(x))


class CenterNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("mean", torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1))
        self.register_buffer("std", torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1))
        self.backbone = Backbone()
        self.neck = FPN([64, 128, 256], D_MODEL)
        self.trunk = trunk_block(D_MODEL)
        self.center_head = Head(D_MODEL, NUM_CLASSES, -2.19, 0.01)
        self.offset_head = Head(D_MODEL, 2 * P_MAX, 0.0)
        self.subpixel_head = Head(D_MODEL, 2, 0.5)

    def forward(self, images):
        h = self.trunk(self.neck.finest(self.backbone((images - self.mean) / self.std)))
        return self.center_head(h), self.offset_head(h), self.subpixel_head(h)


def focal_loss(logits, gt, num_pos, alpha=2.0, beta=4.0):
    pred = logits.sigmoid().clamp(1e-4, 0.9999)
    pos = gt.ge(1.0 - 1e-6).float()
    pos_term = (pred.log() * (1 - pred).pow(alpha) * pos).sum()
    neg_term = ((1 - pred).log() * pred.pow(alpha) * (1 - gt).clamp_min(0).pow(beta) * (1 - pos)).sum()
    return -(pos_term + neg_term) / max(num_pos, 1)


def make_batch(g):
    """Images and the loss targets of one batch of up to 4 lines per image (the data side)."""
    images = torch.rand(BATCH, 3, SIZE, SIZE, generator=g)
    hc = wc = SIZE // 4
    heat = torch.zeros(BATCH, NUM_CLASSES, hc, wc)
    bi, ci, cj, offs, offs_rev, valid, sub = [], [], [], [], [], [], []
    ys, xs = torch.arange(hc).view(hc, 1).float(), torch.arange(wc).view(1, wc).float()
    for b in range(BATCH):
        for _ in range(1 + int(torch.randint(4, (1,), generator=g))):
            k = int(torch.randint(NUM_CLASSES, (1,), generator=g))
            x, y = (torch.rand(2, generator=g) * (wc - 1)).tolist()
            i, j = int(x), int(y)
            r = 2.0
            gauss = torch.exp(-((xs - i) ** 2 + (ys - j) ** 2) / (2 * ((2 * r + 1) / 6) ** 2))
            gauss = gauss * (((xs - i).abs() <= r) & ((ys - j).abs() <= r))
            heat[b, k] = torch.maximum(heat[b, k], gauss)
            n = [8, 4, 2][k]
            v = torch.arange(P_MAX) < n
            bi.append(b), ci.append(i), cj.append(j), valid.append(v)
            off = (torch.rand(P_MAX, 2, generator=g) - 0.5) * 0.3
            off[n:] = off[n - 1]
            rev = off.clone()
            rev[:n] = off[:n].flip(0)
            offs.append(off), offs_rev.append(rev)
            sub.append(torch.tensor([x - i, y - j]))
    return {"images": images, "heat": heat, "bi": torch.tensor(bi), "ci": torch.tensor(ci),
            "cj": torch.tensor(cj), "offsets": torch.stack(offs), "offsets_rev": torch.stack(offs_rev), "valid": torch.stack(valid),
            "subpixel": torch.stack(sub)}


def loss_fn(outputs, t):
    center, offsets, subpixel = outputs
    m = t["bi"].numel()
    loss_center = focal_loss(center.float(), t["heat"], m)
    pred_off = offsets[t["bi"], :, t["cj"], t["ci"]].view(m, P_MAX, 2)
    valid = t["valid"].unsqueeze(-1)
    fwd = ((pred_off - t["offsets"]).abs() * valid).sum((1, 2))
    rev = ((pred_off - t["offsets_rev"]).abs() * valid).sum((1, 2))
    loss_offsets = torch.minimum(fwd, rev).sum() / valid.sum().clamp_min(1)
    pred_sub = subpixel[t["bi"], :, t["cj"], t["ci"]]
    loss_subpixel = (pred_sub - t["subpixel"]).abs().sum() / m
    return loss_center + loss_offsets + 0.1 * loss_subpixel


def param_groups(model, lr, weight_decay=1e-4):
    groups = {}
    for name, p in model.named_parameters():
        kind = "backbone" if name.startswith("backbone.") else "main"
        decay = not (p.dim() <= 1 or name.endswith(".bias"))
        groups.setdefault((kind, decay), []).append(p)
    return [{"params": ps, "lr": lr, "weight_decay": weight_decay if decay else 0.0}
            for (kind, decay), ps in groups.items()]


def run_epoch(batches, lr=4e-4, warmup=100, clip=1.0):
    torch.manual_seed(0)
    model = CenterNet().train()
    optimizer = torch.optim.AdamW(param_groups(model, lr), lr=lr)
    params = [p for p in model.parameters() if p.requires_grad]
    step_seconds = 0.0
    for step, t in enumerate(batches):
        t0 = time.perf_counter()
        for group in optimizer.param_groups:
            group["lr"] = lr * min(1.0, (step + 1) / warmup)
        loss = loss_fn(model(t["images"]), t)
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, clip)
        optimizer.step()
        loss.item()
        step_seconds += time.perf_counter() - t0
    return step_seconds, sum(p.numel() for p in model.parameters())


def run_peer(threads, epochs, steps, trace=None):
    torch.set_num_threads(threads)
    g = torch.Generator().manual_seed(0)
    batches = [make_batch(g) for _ in range(steps)]
    seconds, n_params = 0.0, 0
    for e in range(epochs):
        if trace and e == epochs - 1:
            with torch.autograd.profiler.profile() as prof:
                s, n_params = run_epoch(batches)
            prof.export_chrome_trace(trace)
        else:
            s, n_params = run_epoch(batches)
        seconds += s
    return {"img_per_s": epochs * steps * BATCH / seconds, "params": n_params}


def run_cpp(binary):
    out = subprocess.run([binary, "--benchmark_filter=BM_TrainEpoch/demo/", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=int(os.environ.get("OMP_NUM_THREADS", "4")))
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--steps", type=int, default=24)
    ap.add_argument("--cpp", help="the engine_trainer_bench program, run in alternation")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--trace", help="write the operator profile of the last epoch here")
    ap.add_argument("--peer-only", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer_only or not args.cpp:
        print(json.dumps(run_peer(args.threads, args.epochs, args.steps, args.trace)))
        return
    os.environ["OMP_NUM_THREADS"] = str(args.threads)  # for both sides' processes

    def python_side():
        return json.loads(subprocess.run(
            [sys.executable, __file__, "--peer-only", "--threads", str(args.threads),
             "--epochs", str(args.epochs), "--steps", str(args.steps)],
            check=True, capture_output=True, text=True).stdout)

    ratios = []
    for r in range(args.rounds):
        # The side that runs first alternates: the second one of a round tends to run faster.
        if r % 2 == 0:
            peer, cpp = python_side(), run_cpp(args.cpp)
        else:
            cpp, peer = run_cpp(args.cpp), python_side()
        ratios.append(cpp["img_per_s"] / peer["img_per_s"])
        print(f"round {r + 1}: Python {peer['img_per_s']:.2f} img/s ({peer['params']:,} parameters), "
              f"C++ {cpp['img_per_s']:.2f} img/s ({int(cpp.get('params', 0)):,} parameters), "
              f"C++ / Python {ratios[-1]:.3f}", flush=True)
    print(f"C++ / Python: median {statistics.median(ratios):.3f} over {len(ratios)} rounds "
          f"({min(ratios):.3f} - {max(ratios):.3f})")


if __name__ == "__main__":
    main()
