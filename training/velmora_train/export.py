"""Exports a checkpoint as the two model files of its tier, batch norm and the
encoder's input normalisation folded: for the fast tier velmora.tflite
(input 256 x 256) and velmora_landscape.tflite (256 x 144), for the accurate
tier velmora_accurate.tflite and velmora_accurate_landscape.tflite, through
the project's own model builder (tools/export_model.cc).

  /usr/bin/python3 -m velmora_train.export --checkpoint runs/NAME/best.pt --out DIR
"""
import argparse
import os
import subprocess

import numpy as np
import torch

from . import paths
from .model import MobileNetV4ConvSmall, PersonNet, Stem, net_config

# File name and (height, width) of each tier's two files.
FILES = {
    "fast": {"velmora.tflite": (256, 256), "velmora_landscape.tflite": (144, 256)},
    "accurate": {"velmora_accurate.tflite": (256, 256), "velmora_accurate_landscape.tflite": (144, 256)},
}


class LayerWriter:
    def __init__(self):
        self.lines = ["input 4"]
        self.weights = []
        self.count = 0
        self.tensors = 1  # tensor 0 is the input

    def _put(self, values):
        off = self.count
        values = np.ascontiguousarray(values, np.float32).ravel()
        self.weights.append(values)
        self.count += values.size
        return off

    def _emit(self, line):
        self.lines.append(line)
        self.tensors += 1
        return self.tensors - 1

    def conv(self, x, weight, bias, stride, act, depthwise):
        k = weight.shape[2]
        if depthwise:  # [C, 1, k, k] -> [1, k, k, C]
            w = weight[:, 0].transpose(1, 2, 0)
            return self._emit("dwconv %d %d %d %s %d %d" % (
                x, k, stride, act, self._put(w), self._put(bias)))
        w = weight.transpose(0, 2, 3, 1)  # OIHW -> OHWI
        return self._emit("conv %d %d %d %d %s %d %d" % (
            x, weight.shape[0], k, stride, act, self._put(w), self._put(bias)))

    def add(self, a, b):
        return self._emit("add %d %d" % (a, b))

    def resize(self, x, ref):
        return self._emit("resize %d %d" % (x, ref))

    def logistic(self, x):
        return self._emit("logistic %d" % x)

    def output(self, x):
        self.lines.append("output %d" % x)


def folded(m):
    """A ConvBN's convolution with its batch norm folded in."""
    w = m.conv.weight.detach().double().numpy()
    bn = m.bn
    scale = (bn.weight.detach().double() / torch.sqrt(bn.running_var.double() + bn.eps)).numpy()
    bias = bn.bias.detach().double().numpy() - bn.running_mean.double().numpy() * scale
    return w * scale[:, None, None, None], bias


def write_convbn(wr, x, m):
    w, b = folded(m)
    if isinstance(m, Stem):
        # The input is zero-padded in [0, 1] and normalised after, so the
        # normalisation folds exactly: w' = w / std, b' = b - sum(w * mean / std).
        mean = m.mean.double().numpy().reshape(1, 3, 1, 1)
        std = m.std.double().numpy().reshape(1, 3, 1, 1)
        w = w / std
        b = b - (w * mean).sum(axis=(1, 2, 3))
        # Channel 3 of the input tensor is always 0.
        w = np.concatenate([w, np.zeros((w.shape[0], 1) + w.shape[2:])], axis=1)
    return wr.conv(x, w, b, m.stride, m.act, m.depthwise)


def write_block(wr, x, blk):
    y = x
    for l in blk.layers():
        y = write_convbn(wr, y, l)
    return wr.add(x, y) if blk.residual else y


def write_encoder(wr, enc):
    """The encoder's five stage outputs, 1/2 to 1/32."""
    x = write_convbn(wr, 0, enc.stem)
    feats = [x] if isinstance(enc, MobileNetV4ConvSmall) else []
    for stage in enc.stages:
        for blk in stage:
            x = write_block(wr, x, blk)
        feats.append(x)
    return feats


def layer_list(net):
    wr = LayerWriter()
    e1, e2, e3, e4, e5 = write_encoder(wr, net.encoder)
    d = wr.add(wr.resize(write_convbn(wr, e5, net.lat5), e4), write_convbn(wr, e4, net.lat4))
    for step, skip in ((net.up4, e3), (net.up3, e2), (net.up2, e1)):
        y = d
        for l in step.refine:
            y = write_convbn(wr, y, l)
        s = write_convbn(wr, skip, step.lateral) if step.lateral is not None else skip
        d = wr.add(wr.resize(y, s), s)
    d = write_convbn(wr, d, net.ref1)
    logits = wr.conv(d, net.head.weight.detach().double().numpy(),
                     net.head.bias.detach().double().numpy(), 1, "none", False)
    wr.output(wr.logistic(wr.resize(logits, 0)))
    return wr


def load(checkpoint):
    """The network of a checkpoint and its tier."""
    ck = torch.load(checkpoint, map_location="cpu")
    tier = ck.get("args", {}).get("tier", "fast")
    net = PersonNet(**net_config(ck.get("args", {})))
    net.load_state_dict(ck["ema"] if "ema" in ck else ck["model"])
    net.eval()
    return net, tier


def export(net, tier, out_dir, tool=None):
    tool = tool or os.path.join(paths.BIN, "velmora_export_model")
    os.makedirs(out_dir, exist_ok=True)
    wr = layer_list(net)
    layers = os.path.join(out_dir, "layers_%s.txt" % tier)
    weights = os.path.join(out_dir, "weights_%s.f32" % tier)
    with open(layers, "w") as f:
        f.write("\n".join(wr.lines) + "\n")
    np.concatenate(wr.weights).astype("<f4").tofile(weights)
    files = []
    for name, (h, w) in FILES[tier].items():
        out = os.path.join(out_dir, name)
        subprocess.run([tool, "--layers", layers, "--weights", weights, "--height", str(h),
                        "--width", str(w), "--out", out], check=True)
        files.append(out)
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    for f in export(*load(args.checkpoint), args.out):
        print(f, os.path.getsize(f))


if __name__ == "__main__":
    main()
