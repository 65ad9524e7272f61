"""The accurate tier as a teacher with test-time augmentation: its person
probability averaged over the photo stretched to 256 x 256 and to 256 x 144
(the two shapes the shipped files see), the photo at its own aspect with the
long side at --long pixels, and the mirror image of each. Averaging views
that err differently gives softer, better-placed targets than one pass of
the same network; the mean IoU on the validation photos is printed for one
pass and for the average, so the gain is checked before anything is labelled.

    python -m velmora_train.tta_teacher --checkpoint runs/v3-accurate-tune/soup.pt
    python -m velmora_train.tta_teacher --checkpoint ... --label   # then label the photos
"""
import argparse
import json
import os

import cv2
import numpy as np
import torch
import torch.nn.functional as F

from . import paths
from .export import load
from .prepare import merge_targets



def probability(net, rgb, h, w):
    """The network's probability for `rgb` (float HxWx3 in [0, 1]) stretched
    to h x w, scaled back to the photo's size."""
    x = cv2.resize(rgb, (w, h), interpolation=cv2.INTER_LINEAR)
    t = torch.from_numpy(x.transpose(2, 0, 1)[None].copy())
    with torch.no_grad():
        p = torch.sigmoid(net(t))
    p = F.interpolate(p, size=rgb.shape[:2], mode="bilinear", align_corners=False)
    return p[0, 0].numpy()


def views(rgb, long_side):
    ih, iw = rgb.shape[:2]
    s = long_side / max(ih, iw)
    own = (max(32, int(round(ih * s / 32)) * 32), max(32, int(round(iw * s / 32)) * 32))
    return [(256, 256), (144, 256), own]


def predict(net, image_bgr, long_side):
    """(one pass at 256 x 256, the test-time average), each HxW in [0, 1]."""
    rgb = cv2.cvtColor(image_bgr, cv2.COLOR_BGR2RGB).astype(np.float32) / 255.0
    flipped = np.ascontiguousarray(rgb[:, ::-1])
    probs = []
    for h, w in views(rgb, long_side):
        probs.append(probability(net, rgb, h, w))
        probs.append(probability(net, flipped, h, w)[:, ::-1])
    return probs[0], np.mean(probs, axis=0)


def iou(p, gt):
    pm, gm = p >= 0.5, gt > 127
    union = (pm | gm).sum()
    return 1.0 if union == 0 else float((pm & gm).sum() / union)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--long", type=int, default=384, help="long side of the own-aspect view")
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--label", action="store_true", help="label the training and unlabelled photos")
    ap.add_argument("--source", default="accurate-tta", choices=[t for t in paths.TEACHERS if "tta" in t],
                    help="the name the labels are kept under (train.py --targets)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    net, tier = load(args.checkpoint)
    index = json.load(open(paths.INDEX))

    one, avg = [], []
    for i in index["val"]:
        gt = cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE)
        p1, pa = predict(net, cv2.imread(paths.photo(i)), args.long)
        one.append(iou(p1, gt))
        avg.append(iou(pa, gt))
    print(json.dumps({"checkpoint": args.checkpoint, "tier": tier, "long": args.long,
                      "val_iou_one_pass": float(np.mean(one)), "val_iou_average": float(np.mean(avg))}),
          flush=True)
    if not args.label:
        return 0

    out = paths.teacher_dir(args.source)
    os.makedirs(out, exist_ok=True)
    os.makedirs(paths.targets_dir(args.source), exist_ok=True)
    # Never the evaluation photos 0805-1004.
    for i in index["train"] + index["val"] + index["unlabelled"]:
        dst = paths.teacher(i, args.source)
        if os.path.exists(dst):
            continue
        _, pa = predict(net, cv2.imread(paths.photo(i)), args.long)
        cv2.imwrite(dst, np.clip(pa * 255.0 + 0.5, 0, 255).astype(np.uint8))
    print("extra people", merge_targets(index, args.source), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
