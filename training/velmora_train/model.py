"""The person-segmentation network: an ImageNet-pretrained encoder (the
convolutional small MobileNet v4 of timm, stages down to 1/32) and a light
decoder that upsamples bilinearly and adds a projection of the encoder stage
of each size, ending in one logit channel at 1/2 resolution, resized to the
input size and passed through a sigmoid.

Every layer maps onto one TFLite operator that the project's delegate runs
exactly: CONV_2D and DEPTHWISE_CONV_2D with SAME padding (padded as TFLite
pads, i.e. the extra row and column go after the image), fused ReLU, ReLU6 or
none, ADD, RESIZE_BILINEAR with half-pixel centres (F.interpolate with
align_corners=False), LOGISTIC. Batch norm and the encoder's input
normalisation are folded into the convolutions at export.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

# The encoder's pretrained weights expect ImageNet-normalised RGB.
IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)


def same_pads(size, kernel, stride):
    """TFLite SAME padding along one axis: (before, after)."""
    out = (size + stride - 1) // stride
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


def pad_same(x, kernel, stride):
    if kernel == 1:
        return x
    ph = same_pads(x.shape[2], kernel, stride)
    pw = same_pads(x.shape[3], kernel, stride)
    return F.pad(x, (pw[0], pw[1], ph[0], ph[1]))


ACTIVATIONS = {"none": lambda x: x, "relu": F.relu, "relu6": F.relu6}


class ConvBN(nn.Module):
    """Convolution (full or depthwise) + batch norm + activation."""

    def __init__(self, cin, cout, kernel=1, stride=1, depthwise=False, act="relu"):
        super().__init__()
        self.kernel, self.stride, self.depthwise, self.act = kernel, stride, depthwise, act
        if depthwise:
            assert cin == cout
        self.conv = nn.Conv2d(cin, cout, kernel, stride, 0, groups=cin if depthwise else 1, bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return ACTIVATIONS[self.act](self.bn(self.conv(pad_same(x, self.kernel, self.stride))))


class Stem(ConvBN):
    """The first convolution, on RGB in [0, 1]: the input is padded with
    zeros first and normalised after, so that the normalisation folds
    exactly into the convolution's weights and bias at export."""

    def __init__(self, cout, act="relu"):
        super().__init__(3, cout, 3, 2, act=act)
        self.register_buffer("mean", torch.tensor(IMAGENET_MEAN).view(1, 3, 1, 1))
        self.register_buffer("std", torch.tensor(IMAGENET_STD).view(1, 3, 1, 1))

    def forward(self, x):
        x = (pad_same(x, 3, 2) - self.mean) / self.std
        return ACTIVATIONS[self.act](self.bn(self.conv(x)))


def stem_key(k):
    """This module's name for a hub checkpoint's stem weight, or None."""
    for hub, ours in (("conv_stem.", "stem.conv."), ("bn1.", "stem.bn.")):
        if k.startswith(hub):
            return ours + k[len(hub):]
    return None


class UniversalInvertedResidual(nn.Module):
    """MobileNet v4's block: an optional depthwise convolution before the
    expansion, the 1x1 expansion, an optional depthwise convolution after
    it, the 1x1 projection; a residual when the shape is kept."""

    def __init__(self, cin, cout, start_k, mid_k, stride, hidden):
        super().__init__()
        layers = []
        if start_k:
            layers.append(("dw_start", ConvBN(cin, cin, start_k, 1 if mid_k else stride, True, "none")))
        layers.append(("pw_exp", ConvBN(cin, hidden, 1)))
        if mid_k:
            layers.append(("dw_mid", ConvBN(hidden, hidden, mid_k, stride, True)))
        layers.append(("pw_proj", ConvBN(hidden, cout, 1, act="none")))
        self.names = [n for n, _ in layers]
        for n, m in layers:
            setattr(self, n, m)
        self.residual = stride == 1 and cin == cout

    def layers(self):
        return [getattr(self, n) for n in self.names]

    def forward(self, x):
        y = x
        for l in self.layers():
            y = l(y)
        return x + y if self.residual else y


class ConvBlock(nn.Module):
    """MobileNet v4's plain stage: a full 3x3 convolution then a 1x1 one.
    Separable, the full 3x3 convolution is factored into a linear depthwise
    3x3 (`sep_dw`) and a 1x1 (`sep_pw`) with the full one's activation: the
    same receptive field and widths for a ninth to a tenth of the work."""

    def __init__(self, cin, mid, cout, stride, separable=False):
        super().__init__()
        if separable:
            self.sep_dw = ConvBN(cin, cin, 3, stride, True, "none")
            self.sep_pw = ConvBN(cin, mid, 1)
            self.first = [self.sep_dw, self.sep_pw]
        else:
            self.a = ConvBN(cin, mid, 3, stride)
            self.first = [self.a]
        self.b = ConvBN(mid, cout, 1)
        self.residual = False

    def layers(self):
        return self.first + [self.b]

    def head(self, x):
        """The output of the part a separable block replaces."""
        for l in self.first:
            x = l(x)
        return x

    def forward(self, x):
        return self.b(self.head(x))


class MobileNetV4ConvSmall(nn.Module):
    """The encoder, stages at 1/2, 1/4, 1/8, 1/16 and 1/32 (32, 32, 64, 96
    and 128 channels), without the classifier's head."""

    CHANNELS = (32, 32, 64, 96, 128)
    HUB_ID = "timm/mobilenetv4_conv_small.e2400_r224_in1k"

    def __init__(self, separable=0):
        """separable: how many of the two plain stages (from the first) have
        their full 3x3 convolution factored (ConvBlock)."""
        super().__init__()
        self.separable = separable
        self.stem = Stem(32)
        uib = UniversalInvertedResidual
        self.stages = nn.ModuleList([
            nn.ModuleList([ConvBlock(32, 32, 32, 2, separable >= 1)]),
            nn.ModuleList([ConvBlock(32, 96, 64, 2, separable >= 2)]),
            nn.ModuleList([uib(64, 96, 5, 5, 2, 192), uib(96, 96, 0, 3, 1, 192), uib(96, 96, 0, 3, 1, 192),
                           uib(96, 96, 0, 3, 1, 192), uib(96, 96, 0, 3, 1, 192), uib(96, 96, 3, 0, 1, 384)]),
            nn.ModuleList([uib(96, 128, 3, 3, 2, 576), uib(128, 128, 5, 5, 1, 512), uib(128, 128, 0, 5, 1, 512),
                           uib(128, 128, 0, 5, 1, 384), uib(128, 128, 0, 3, 1, 512), uib(128, 128, 0, 3, 1, 512)]),
        ])

    def forward(self, x):
        feats = [self.stem(x)]
        for stage in self.stages:
            y = feats[-1]
            for blk in stage:
                y = blk(y)
            feats.append(y)
        return feats

    def pretrained_state(self, state):
        """Maps the hub checkpoint's names onto this module's."""
        out = {}
        for k, v in state.items():
            if k.startswith(("classifier", "conv_head", "norm_head", "blocks.4")):
                continue
            if stem_key(k):
                k = stem_key(k)
            else:
                parts = k.split(".")  # blocks.S.B.rest
                s, b, rest = int(parts[1]), int(parts[2]), parts[3:]
                if s <= 1:  # plain stage: conv/bn1 of block B -> a or b
                    if b == 0 and s < self.separable:
                        continue  # factored: trained from the full layer (refactor.py)
                    layer = "ab"[b]
                    name = "conv" if rest[0] == "conv" else "bn"
                    k = ".".join(["stages", str(s), "0", layer, name] + rest[1:])
                else:
                    k = ".".join(["stages", str(s), str(b)] + rest)
            out[k] = v
        return out

    def load_pretrained(self):
        load_pretrained(self)


def load_pretrained(encoder):
    """Loads the encoder's ImageNet weights from the Hugging Face hub
    (training only: nothing downloads at run time)."""
    from huggingface_hub import hf_hub_download
    from safetensors.torch import load_file
    state = encoder.pretrained_state(load_file(hf_hub_download(encoder.HUB_ID, "model.safetensors")))
    missing, unexpected = encoder.load_state_dict(state, strict=False)
    missing = [k for k in missing if not k.endswith(("mean", "std")) and ".sep_" not in k]
    assert not missing and not unexpected, (missing, unexpected)


class InvertedResidual(nn.Module):
    """MobileNet v2's block as EfficientNet-lite uses it: 1x1 expansion,
    depthwise k x k, 1x1 projection; ReLU6; a residual when the shape is
    kept. expand == 1 leaves out the expansion."""

    def __init__(self, cin, cout, k, stride, expand):
        super().__init__()
        hidden = cin * expand
        layers = [ConvBN(cin, hidden, 1, act="relu6")] if expand != 1 else []
        layers += [ConvBN(hidden, hidden, k, stride, True, "relu6"), ConvBN(hidden, cout, 1, act="none")]
        self.seq = nn.ModuleList(layers)
        self.residual = stride == 1 and cin == cout

    def layers(self):
        return list(self.seq)

    def forward(self, x):
        y = x
        for l in self.seq:
            y = l(y)
        return x + y if self.residual else y


class EfficientNetLite0(nn.Module):
    """The encoder of the accurate tier, stages at 1/2, 1/4, 1/8, 1/16 and
    1/32 (16, 24, 40, 112 and 320 channels), without the classifier's head."""

    CHANNELS = (16, 24, 40, 112, 320)
    HUB_ID = "timm/efficientnet_lite0.ra_in1k"
    # (out channels, kernel, stride, expansion, repeats) per timm block group.
    GROUPS = [(16, 3, 1, 1, 1), (24, 3, 2, 6, 2), (40, 5, 2, 6, 2), (80, 3, 2, 6, 3),
              (112, 5, 1, 6, 3), (192, 5, 2, 6, 4), (320, 3, 1, 6, 1)]
    # Which block groups end each output stage.
    STAGE_ENDS = (0, 1, 2, 4, 6)

    def __init__(self):
        super().__init__()
        self.stem = Stem(32, act="relu6")
        groups, cin = [], 32
        for cout, k, stride, expand, repeats in self.GROUPS:
            blocks = []
            for r in range(repeats):
                blocks.append(InvertedResidual(cin, cout, k, stride if r == 0 else 1, expand))
                cin = cout
            groups.append(nn.ModuleList(blocks))
        self.groups = nn.ModuleList(groups)
        # Output stages as the decoder sees them.
        self.stages = []
        first = 0
        for end in self.STAGE_ENDS:
            self.stages.append([b for g in self.groups[first:end + 1] for b in g])
            first = end + 1

    def forward(self, x):
        feats = [self.stem(x)]
        y = feats[0]
        for stage in self.stages:
            for blk in stage:
                y = blk(y)
            feats.append(y)
        return feats[1:]  # the stem's output is not a stage of its own here

    def pretrained_state(self, state):
        out = {}
        for k, v in state.items():
            if k.startswith(("classifier", "conv_head", "bn2.")):
                continue
            if stem_key(k):
                k = stem_key(k)
            else:
                parts = k.split(".")  # blocks.G.B.name.rest
                g, b, name, rest = int(parts[1]), int(parts[2]), parts[3], parts[4:]
                expand = self.GROUPS[g][3] != 1
                order = (["conv_pw", "conv_dw", "conv_pwl"] if expand else ["conv_dw", "conv_pw"])
                bns = (["bn1", "bn2", "bn3"] if expand else ["bn1", "bn2"])
                if name in order:
                    layer, sub = order.index(name), "conv"
                else:
                    layer, sub = bns.index(name), "bn"
                k = ".".join(["groups", str(g), str(b), "seq", str(layer), sub] + rest)
            out[k] = v
        return out

    def load_pretrained(self):
        load_pretrained(self)


def up_to(x, ref):
    return F.interpolate(x, size=ref.shape[2:], mode="bilinear", align_corners=False)


class DecoderStep(nn.Module):
    """Refines the coarser decoder output (depthwise 3x3, then 1x1 to the
    finer width), upsamples it and adds the finer encoder stage (projected
    by 1x1 when the widths differ)."""

    def __init__(self, cin, skip, cout):
        super().__init__()
        self.refine = nn.ModuleList([ConvBN(cin, cin, 3, depthwise=True), ConvBN(cin, cout, 1, act="none")])
        self.lateral = ConvBN(skip, cout, 1, act="none") if skip != cout else None

    def forward(self, d, skip):
        for l in self.refine:
            d = l(d)
        s = self.lateral(skip) if self.lateral is not None else skip
        return up_to(d, s) + s


ENCODERS = {"mnv4s": MobileNetV4ConvSmall,
            # the same with the first one or both plain stages factored
            "mnv4s-sep1": lambda: MobileNetV4ConvSmall(separable=1),
            "mnv4s-sep2": lambda: MobileNetV4ConvSmall(separable=2),
            "effl0": EfficientNetLite0}
# The two tiers: the default fast one and the accurate one for offline video.
TIERS = {"fast": dict(encoder="mnv4s", widths=(16, 32, 48, 64)),
         "accurate": dict(encoder="effl0", widths=(24, 40, 64, 96))}


def net_config(args):
    """The network of a run or checkpoint: its tier's, with the encoder the
    run chose (train --encoder) if any."""
    cfg = dict(TIERS[args.get("tier", "fast")])
    if args.get("encoder"):
        cfg["encoder"] = args["encoder"]
    return cfg


class PersonNet(nn.Module):
    def __init__(self, encoder="mnv4s", widths=(16, 32, 48, 64)):
        super().__init__()
        self.encoder = ENCODERS[encoder]()
        c = self.encoder.CHANNELS
        w1, w2, w3, w4 = widths
        self.lat5 = ConvBN(c[4], w4, 1, act="none")
        self.lat4 = ConvBN(c[3], w4, 1, act="none")
        self.up4 = DecoderStep(w4, c[2], w3)
        self.up3 = DecoderStep(w3, c[1], w2)
        self.up2 = DecoderStep(w2, c[0], w1)
        self.ref1 = ConvBN(w1, w1, 3, depthwise=True)
        self.head = nn.Conv2d(w1, 1, 1)

    def forward_logits(self, x):
        """Logits at 1/2 resolution. x: [N, 3, H, W] RGB in [0, 1]."""
        return self.decode(self.encoder(x))

    def decode(self, feats):
        """Logits at 1/2 resolution from the encoder's five stages."""
        e1, e2, e3, e4, e5 = feats
        d = up_to(self.lat5(e5), e4) + self.lat4(e4)
        d = self.up4(d, e3)
        d = self.up3(d, e2)
        d = self.up2(d, e1)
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
    for tier, cfg in list(TIERS.items()) + [("fast " + e, dict(TIERS["fast"], encoder=e))
                                            for e in ("mnv4s-sep1", "mnv4s-sep2")]:
        m = PersonNet(**cfg)
        print(tier, "params", sum(p.numel() for p in m.parameters()), "MMACs 256x256",
              count_macs(m, 256, 256) / 1e6, "144x256", count_macs(m, 144, 256) / 1e6)
