#!/usr/bin/env python3
"""Peer of bench/models/backbone_bench.cpp: the same backbone + neck in Python PyTorch eager.

ResNet-18/50 with the standard layout (7x7 stem, max pool, basic or bottleneck blocks with
1x1 downsample), ImageNet normalisation and a light FPN to 256 channels (1x1 laterals,
nearest top-down sum, 3x3 outputs); forward at 512 x 512, batch 1, eval mode, no grad,
4 intra-op threads, the same LibTorch build as the C++ side (Debian's python3-torch).

Run: /usr/bin/python3 bench/models/backbone_peer.py [--seconds 3]
Prints milliseconds per image and images per second for each network.
"""
import argparse
import time

import torch
import torch.nn as nn
import torch.nn.functional as F


class BasicBlock(nn.Module):
    expansion = 1

    def __init__(self, inplanes, planes, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(inplanes, planes, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = nn.Conv2d(planes, planes, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(planes)
        self.downsample = None
        if stride != 1 or inplanes != planes:
            self.downsample = nn.Sequential(nn.Conv2d(inplanes, planes, 1, stride, bias=False),
                                            nn.BatchNorm2d(planes))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)), inplace=True)
        out = self.bn2(self.conv2(out))
        out += x if self.downsample is None else self.downsample(x)
        return F.relu(out, inplace=True)


class Bottleneck(nn.Module):
    expansion = 4

    def __init__(self, inplanes, planes, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(inplanes, planes, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = nn.Conv2d(planes, planes, 3, stride, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(planes)
        self.conv3 = nn.Conv2d(planes, planes * 4, 1, bias=False)
        self.bn3 = nn.BatchNorm2d(planes * 4)
        self.downsample = None
        if stride != 1 or inplanes != planes * 4:
            self.downsample = nn.Sequential(nn.Conv2d(inplanes, planes * 4, 1, stride, bias=False),
                                            nn.BatchNorm2d(planes * 4))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)), inplace=True)
        out = F.relu(self.bn2(self.conv2(out)), inplace=True)
        out = self.bn3(self.conv3(out))
        out += x if self.downsample is None else self.downsample(x)
        return F.relu(out, inplace=True)


ARCHS = {"resnet18": (BasicBlock, [2, 2, 2, 2]), "resnet50": (Bottleneck, [3, 4, 6, 3])}


class Backbone(nn.Module):
    def __init__(self, name):
        super().__init__()
        block, blocks = ARCHS[name]
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        inplanes, self.channels = 64, []
        for i, (planes, n) in enumerate(zip([64, 128, 256, 512], blocks)):
            layers = []
            for b in range(n):
                layers.append(block(inplanes, planes, 2 if i > 0 and b == 0 else 1))
                inplanes = planes * block.expansion
            self.add_module(f"layer{i + 1}", nn.Sequential(*layers))
            self.channels.append(inplanes)

        # The C++ side's initialisation: it decides the activation magnitudes, and with
        # them whether denormal floats slow either side down.
        for m in self.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")

    def forward(self, x):
        x = F.max_pool2d(F.relu(self.bn1(self.conv1(x)), inplace=True), 3, 2, 1)
        feats = []
        for i in range(4):
            x = getattr(self, f"layer{i + 1}")(x)
            feats.append(x)
        return feats


class LightFPN(nn.Module):
    def __init__(self, channels, d_model):
        super().__init__()
        self.lateral_convs = nn.ModuleList(nn.Conv2d(c, d_model, 1) for c in channels)
        self.output_convs = nn.ModuleList(nn.Conv2d(d_model, d_model, 3, padding=1)
                                          for _ in channels)
        for conv in [*self.lateral_convs, *self.output_convs]:
            nn.init.xavier_uniform_(conv.weight)
            nn.init.zeros_(conv.bias)

    def forward(self, feats):
        lat = [conv(f) for conv, f in zip(self.lateral_convs, feats)]
        for i in range(len(lat) - 1, 0, -1):
            lat[i - 1] = lat[i - 1] + F.interpolate(lat[i], size=lat[i - 1].shape[-2:],
                                                    mode="nearest")
        return [conv(x) for conv, x in zip(self.output_convs, lat)]


MEAN = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1)
STD = torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    torch.set_num_threads(4)
    images = torch.rand(1, 3, 512, 512)
    for name in ARCHS:
        backbone = Backbone(name).eval()
        neck = LightFPN(backbone.channels, 256).eval()
        with torch.no_grad():
            step = lambda: neck(backbone((images - MEAN) / STD))
            for _ in range(3):
                step()
            n, start = 0, time.perf_counter()
            while time.perf_counter() - start < args.seconds:
                step()
                n += 1
            elapsed = time.perf_counter() - start
        print(f"{name}: {1000.0 * elapsed / n:.2f} ms/image, {n / elapsed:.2f} images/s "
              f"({n} iterations, torch {torch.__version__})")


if __name__ == "__main__":
    main()
