"""The person-segmentation network: a small inverted-residual encoder down to
1/32 and a decoder that upsamples bilinearly and adds the encoder stage of
each size, ending in one logit channel at 1/2 resolution, resized to the input
size and passed through a sigmoid.

Every layer maps onto one TFLite operator that the project's delegate runs
exactly: CONV_2D and DEPTHWISE_CONV_2D with SAME padding (padded as TFLite
pads, i.e. the extra row and column go after the image), fused ReLU6 or none,
ADD, RESIZE_BILINEAR with half-pixel centres (F.interpolate with
align_corners=False), LOGISTIC. Batch norm is folded at export.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


def same_pads(size, kernel, stride):
    """TFLite SAME padding along one axis: (before, after)."""
    out = (size + stride - 1) // stride
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


class ConvBN(nn.Module):
    """Convolution (full or depthwise) + batch norm + optional ReLU6."""

    def __init__(self, cin, cout, kernel=1, stride=1, depthwise=False, act=True):
        super().__init__()
        self.kernel, self.stride, self.depthwise, self.act = kernel, stride, depthwise, act
        groups = cin if depthwise else 1
        if depthwise:
            assert cin == cout
        self.conv = nn.Conv2d(cin, cout, kernel, stride, 0, groups=groups, bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        if self.kernel > 1:
            ph = same_pads(x.shape[2], self.kernel, self.stride)
            pw = same_pads(x.shape[3], self.kernel, self.stride)
            x = F.pad(x, (pw[0], pw[1], ph[0], ph[1]))
        x = self.bn(self.conv(x))
        return F.relu6(x) if self.act else x


class InvertedResidual(nn.Module):
    def __init__(self, cin, cout, stride, expand):
        super().__init__()
        hidden = cin * expand
        layers = []
        if expand != 1:
            layers.append(ConvBN(cin, hidden, 1))
        layers.append(ConvBN(hidden, hidden, 3, stride, depthwise=True))
        layers.append(ConvBN(hidden, cout, 1, act=False))
        self.layers = nn.ModuleList(layers)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        y = x
        for l in self.layers:
            y = l(y)
        return x + y if self.residual else y


def up_to(x, ref):
    return F.interpolate(x, size=ref.shape[2:], mode="bilinear", align_corners=False)


class VelmoraNet(nn.Module):
    # (out channels, stride, expansion) per block, grouped by output scale.
    STAGES = [
        # 1/4
        [(24, 2, 1)],
        # 1/8
        [(40, 2, 3), (40, 1, 3)],
        # 1/16
        [(80, 2, 3), (80, 1, 3), (80, 1, 2)],
        # 1/32
        [(128, 2, 4), (128, 1, 4), (128, 1, 4)],
    ]

    def __init__(self):
        super().__init__()
        self.stem = ConvBN(3, 16, 3, 2)  # 1/2
        self.stages = nn.ModuleList()
        cin = 16
        for stage in self.STAGES:
            blocks = []
            for cout, stride, expand in stage:
                blocks.append(InvertedResidual(cin, cout, stride, expand))
                cin = cout
            self.stages.append(nn.Sequential(*blocks))
        # Decoder: project to the skip's width, upsample, add, refine.
        self.lat5 = ConvBN(128, 80, 1, act=False)
        self.ref4 = nn.Sequential(ConvBN(80, 80, 3, depthwise=True), ConvBN(80, 40, 1, act=False))
        self.ref3 = nn.Sequential(ConvBN(40, 40, 3, depthwise=True), ConvBN(40, 24, 1, act=False))
        self.ref2 = nn.Sequential(ConvBN(24, 24, 3, depthwise=True), ConvBN(24, 16, 1, act=False))
        self.ref1 = ConvBN(16, 16, 3, depthwise=True)
        self.head = nn.Conv2d(16, 1, 1)

    def forward_logits(self, x):
        """Logits at 1/2 resolution. x: [N, 3, H, W] in [0, 1]."""
        e1 = self.stem(x)
        e2 = self.stages[0](e1)
        e3 = self.stages[1](e2)
        e4 = self.stages[2](e3)
        e5 = self.stages[3](e4)
        d = up_to(self.lat5(e5), e4) + e4
        d = up_to(self.ref4(d), e3) + e3
        d = up_to(self.ref3(d), e2) + e2
        d = up_to(self.ref2(d), e1) + e1
        return self.head(self.ref1(d))

    def forward(self, x):
        """Full-size logits."""
        return up_to(self.forward_logits(x), x)


def count_macs(model, h, w):
    """Multiply-adds of convolutions (the bulk of the work)."""
    macs = [0]

    def hook(m, inp, out):
        k = m.kernel_size[0] * m.kernel_size[1]
        macs[0] += out.numel() * k * (m.in_channels // m.groups)

    hs = [m.register_forward_hook(hook) for m in model.modules() if isinstance(m, nn.Conv2d)]
    model.eval()
    with torch.no_grad():
        model(torch.zeros(1, 3, h, w))
    for hk in hs:
        hk.remove()
    return macs[0]


if __name__ == "__main__":
    m = VelmoraNet()
    print("params", sum(p.numel() for p in m.parameters()))
    print("MMACs 256x256", count_macs(m, 256, 256) / 1e6, "144x256", count_macs(m, 144, 256) / 1e6)
