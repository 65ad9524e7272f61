"""Compares checkpoints of one tier without touching the evaluation split or
the held-back person-free photos, so that a candidate can be chosen before
the report is run:
- IoU on the 100 validation photos at both tensor sizes (tensor grid);
- still person flips on still scenes made from the validation photos
  (framings, low light, one person on clutter, groups; eight frames each
  with fresh noise, exposure and JPEG compression), the file picked as
  "auto" picks it, scored as the report scores it; the scenes' IoU (first
  frame), its worst, and both by kind of scene;
- false person pixels on the training person-free photos. These are seen in
  training, so the figure only ranks candidates; the report's figure is on
  photos nothing trains on.

  python -m velmora_train.compare CK [CK ...] [--threads N] [--hard]
  python -m velmora_train.compare CK --mine FILE

With --hard, also scores hard frames made from the validation photos in the
kinds where a fine-tune can lose single frames (backlight, dark on dark,
half of them 16:9; a small person, a twentieth to a fifth of the frame's
height, on a 16:9 frame; through "auto"): their mean IoU by kind, the worst
frame and the frames below 0.30.

With --mine, writes the training person-free photos on which the checkpoint
marks more than 0.2% of the pixels as person (the hard negatives that
train --hard-negatives draws more often), one path a line.
"""
import argparse
import json
import random

import cv2
import numpy as np
import torch

from . import data, hardset, paths
from .export import load

FRAMES = [(640, 480), (640, 360), (480, 640)]
SCENE_KINDS = ("framing", "low_light", "clutter", "group")  # still_scenes' kinds, in turn
STILL_FRAMES = 8


def still_scenes(seed=7):
    """(frames, truth) of still scenes made from the validation photos, in
    the kinds of the hard set's still scenes: a framing from head and
    shoulders to the whole person, the same in low light, one person at any
    scale on a person-free photo, and groups of three to five. The
    backgrounds are training photos (the held-back ones stay unseen)."""
    rng = random.Random(seed)
    index = json.load(open(paths.INDEX))
    people = []
    for i in index["val"]:
        gt = cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE)
        if (gt > 127).any():  # a photo without a person has no still person
            people.append((cv2.imread(paths.photo(i)), gt))
    bgs = [b for b in (cv2.imread(p) for p in index["bg_train"][::4]) if b is not None]
    scenes = []
    for k in range(2 * len(people)):
        kind = k % 4
        w, h = rng.choice(FRAMES)
        img, mask = people[k % len(people)]
        if kind < 2:
            bx0, by0, bx1, by1 = hardset.person_bbox(mask)
            ch = (by1 - by0) * rng.uniform(0.3, 1.1)
            cw = ch * w / h
            cx = (bx0 + bx1) / 2 + rng.uniform(-0.1, 0.1) * cw
            frame, truth = hardset.crop(img, mask, cx - cw / 2, by0 - ch * rng.uniform(0.03, 0.15), cw, ch, w, h)
            if kind == 1:
                frame = hardset.darken(frame, rng.uniform(0.15, 0.3), rng.uniform(1.1, 1.5), 0.02, rng)
        else:
            w, h = rng.choice(FRAMES[:2]) if kind == 3 else (w, h)
            frame = hardset.fill(bgs[rng.randrange(len(bgs))], w, h)
            truth = np.zeros((h, w), np.uint8)
            n = 1 if kind == 2 else rng.randint(3, 5)
            tall = h * (np.exp(rng.uniform(np.log(0.2), np.log(1.6))) if kind == 2 else rng.uniform(0.55, 1.1))
            for j in range(n):
                img, mask = people[rng.randrange(len(people))]
                cx = w * rng.uniform(0.25, 0.75) if n == 1 else w * (j + 0.5 + rng.uniform(-0.2, 0.2)) / n
                bottom = h * rng.uniform(0.9, 1.15) if n > 1 else (h * rng.uniform(0.85, 1.0) if tall < h else tall * 0.95)
                frame, truth = hardset.paste(frame, truth, img, mask, tall, cx, bottom, rng)
        frames = []
        for _ in range(STILL_FRAMES):
            x = frame.astype(np.float32) * rng.uniform(0.98, 1.02)
            x += np.random.default_rng(rng.randrange(1 << 30)).normal(0, 2.5, x.shape)
            frames.append(hardset.jpeg(np.clip(x, 0, 255).astype(np.uint8), rng.randint(75, 92)))
        scenes.append((frames, truth))
    return scenes


HARD_KINDS = ("backlight", "dark_on_dark", "small_wide")


def hard_frames(seed=11):
    """(kind, frame, truth) for each validation person in each of HARD_KINDS,
    built as the hard set builds those kinds but from the validation photos
    on training person-free photos; half of the backlit and dark frames and
    all small-person frames are 16:9."""
    rng, small = random.Random(seed), random.Random(seed + 1)
    index = json.load(open(paths.INDEX))
    people = []
    for i in index["val"]:
        gt = cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE)
        if (gt > 127).any():
            people.append((cv2.imread(paths.photo(i)), gt))
    bgs = [b for b in (cv2.imread(p) for p in index["bg_train"][1::4]) if b is not None]
    out = []
    for k, (img, mask) in enumerate(people):
        for kind in HARD_KINDS:
            if kind == "small_wide":  # its own generator: the other kinds' frames stay as they were
                w, h = FRAMES[1]
                frame, truth = hardset.paste(hardset.fill(bgs[small.randrange(len(bgs))], w, h), np.zeros((h, w), np.uint8),
                                             img, mask, h * small.uniform(0.05, 0.2), w * small.uniform(0.15, 0.85),
                                             h * small.uniform(0.4, 0.95), small)
                out.append((kind, frame, truth))
                continue
            w, h = FRAMES[1] if k % 2 == 0 else rng.choice((FRAMES[0], FRAMES[2]))
            bg = hardset.fill(bgs[rng.randrange(len(bgs))], w, h)
            if kind == "backlight":
                bg = np.clip(bg.astype(np.float32) * 0.5 + 140, 0, 255).astype(np.uint8)
                person = hardset.darken(img, 0.3, 1.3, 0.0, rng)
            else:
                bg = hardset.darken(bg, 0.25, 1.2, 0.0, rng)
                person = hardset.darken(img, 0.35, 1.2, 0.0, rng)
            frame, truth = hardset.paste(bg, np.zeros((h, w), np.uint8), person, mask, h * rng.uniform(0.6, 1.3),
                                         w * rng.uniform(0.3, 0.7), h * 1.05, rng)
            if kind == "dark_on_dark":
                frame = hardset.darken(frame, 1.0, 1.0, 0.015, rng)
            out.append((kind, frame, truth))
    return out


def iou(m, truth):
    g = truth > 127
    return (m & g).sum() / max((m | g).sum(), 1)


@torch.no_grad()
def masks(net, frames):
    """The person mask (probability >= 0.5) of BGR frames, the landscape
    tensor for frames wider than 4:3 as "auto" picks."""
    out = []
    for f in frames:
        h, w = f.shape[:2]
        th, tw = data.SIZES[1] if w * 3 > h * 4 else data.SIZES[0]
        x = data.stretch(cv2.cvtColor(f, cv2.COLOR_BGR2RGB), th, tw)
        x = torch.from_numpy(x).permute(2, 0, 1)[None].float() / 255.0
        p = torch.sigmoid(net(x))[0, 0].numpy()
        out.append(cv2.resize(p, (w, h), interpolation=cv2.INTER_LINEAR) >= 0.5)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--mine", help="write the hard negatives of the first checkpoint here, and stop")
    ap.add_argument("--hard", action="store_true", help="also score backlit, dark-on-dark and small-person validation frames")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    index = json.load(open(paths.INDEX))
    if args.mine:
        net, _ = load(args.checkpoints[0])
        hard = []
        for p in index["bg_train"]:
            b = cv2.imread(p)
            if b is not None and masks(net, [b])[0].mean() > 0.002:
                hard.append(p)
        with open(args.mine, "w") as f:
            f.write("".join(p + "\n" for p in hard))
        print("%d of %d training person-free photos are hard negatives" % (len(hard), len(index["bg_train"])))
        return
    from .train import Validator
    validator = Validator()
    scenes = still_scenes()
    hard = hard_frames() if args.hard else []
    bgs = [b for b in (cv2.imread(p) for p in index["bg_train"]) if b is not None]
    for ck in args.checkpoints:
        net, _ = load(ck)
        v = validator(net)
        net.eval()
        flips, first = [], []
        for frames, truth in scenes:
            ms, g = masks(net, frames), truth > 127
            first.append(iou(ms[0], truth))
            flips += [(a ^ b).sum() / max(g.sum(), 1) for a, b in zip(ms[:-1], ms[1:])]
        free = [m.mean() for m in masks(net, bgs)]
        result = {"checkpoint": ck, "val": v, "val_mean": float(np.mean(list(v.values()))),
                  "scene_iou": float(np.mean(first)), "scene_worst": float(np.min(first)),
                  "scene_by_kind": {kind: [round(float(np.mean(first[k::4])), 4), round(float(np.min(first[k::4])), 4)]
                                    for k, kind in enumerate(SCENE_KINDS)},
                  "still_flip": float(np.mean(flips)),
                  "bg_train_false": float(np.mean(free)), "bg_train_worst": float(np.max(free)),
                  "bg_train_over_1pct": int(sum(f > 0.01 for f in free))}
        if hard:
            scores = [(kind, iou(m, truth)) for (kind, _, truth), m in zip(hard, masks(net, [f for _, f, _ in hard]))]
            result["hard"] = {kind: float(np.mean([x for k, x in scores if k == kind])) for kind in HARD_KINDS}
            result["hard_worst"] = float(min(x for _, x in scores))
            result["hard_below_030"] = int(sum(x < 0.3 for _, x in scores))
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
