"""Builds the hard evaluation set under cache/hardset/: frames like those users
have, made only from photos nothing trains on (the evaluation split
0805-1004 with its hand masks, and the held-back person-free photos), so that
every figure on it is a figure on unseen footage.

  /usr/bin/python3 -m velmora_train.hardset

Categories (frames are 640 x 480, 640 x 360 or 480 x 640):
  head_shoulders  the top of the person, from the chest up
  face            a face filling most of the frame
  low_light       a whole photo darkened, flattened and noisy
  lamp            a photo lit by a coloured lamp from one side
  group           three to five people side by side, overlapping, on a
                  person-free photo
  clutter         one person at any scale on a person-free photo
  dark_on_dark    a darkened person on a darkened person-free photo
  backlight       a dark person before a bright person-free photo
  person_free     held-back person-free photos (the truth is all background)
  still           eight frames of one still scene each, differing only by
                  sensor noise, exposure and compression (the flicker test)

The construction is deterministic (seeded) and independent of the training
augmentation code, so that the set does not share its blind spots.
"""
import json
import os
import random

import cv2
import numpy as np

from . import paths

EVAL_IDS = list(range(805, 1005))
HARDSET = os.path.join(paths.CACHE, "hardset")
FRAMES = [(640, 480), (640, 360), (480, 640)]
PER_CATEGORY = 30
STILL_SCENES = 12
STILL_FRAMES = 8


def person_bbox(mask):
    ys, xs = np.nonzero(mask > 127)
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


def crop(img, mask, x0, y0, cw, ch, out_w, out_h):
    """The crop [x0, x0+cw] x [y0, y0+ch] scaled to out_w x out_h (outside
    the photo: its edge pixels repeated)."""
    sx, sy = cw / out_w, ch / out_h
    m = np.array([[sx, 0, x0 + 0.5 * sx - 0.5], [0, sy, y0 + 0.5 * sy - 0.5]], np.float32)
    flags = cv2.INTER_AREA if sx > 1.5 else cv2.INTER_LINEAR
    warp = lambda a: cv2.warpAffine(a, m, (out_w, out_h), flags=flags | cv2.WARP_INVERSE_MAP,
                                    borderMode=cv2.BORDER_REPLICATE)
    return warp(img), warp(mask)


def fill(bg, out_w, out_h):
    """A person-free photo cropped to the frame's aspect and scaled."""
    h, w = bg.shape[:2]
    aspect = out_w / out_h
    cw, ch = (w, w / aspect) if w / h < aspect else (h * aspect, h)
    x0, y0 = (w - cw) / 2, (h - ch) / 2
    return crop(bg, np.zeros(bg.shape[:2], np.uint8), x0, y0, cw, ch, out_w, out_h)[0]


def paste(frame, truth, img, mask, tall, cx, bottom, rng):
    """Pastes the person of (img, mask), `tall` pixels high, centred on cx,
    feet at `bottom`; returns the new frame and truth."""
    bx0, by0, bx1, by1 = person_bbox(mask)
    s = tall / (by1 - by0)
    pw, ph = max(int((bx1 - bx0) * s), 1), max(int((by1 - by0) * s), 1)
    person = cv2.resize(img[by0:by1, bx0:bx1], (pw, ph), interpolation=cv2.INTER_AREA)
    alpha = cv2.resize(mask[by0:by1, bx0:bx1], (pw, ph), interpolation=cv2.INTER_AREA)
    if rng.random() < 0.5:
        person, alpha = person[:, ::-1], alpha[:, ::-1]
    H, W = frame.shape[:2]
    x0, y0 = int(cx - pw / 2), int(bottom - ph)
    fx0, fy0, fx1, fy1 = max(x0, 0), max(y0, 0), min(x0 + pw, W), min(y0 + ph, H)
    if fx1 <= fx0 or fy1 <= fy0:
        return frame, truth
    a = alpha[fy0 - y0:fy1 - y0, fx0 - x0:fx1 - x0].astype(np.float32)[..., None] / 255.0
    region = frame[fy0:fy1, fx0:fx1].astype(np.float32)
    frame = frame.copy()
    frame[fy0:fy1, fx0:fx1] = (region * (1 - a) + person[fy0 - y0:fy1 - y0, fx0 - x0:fx1 - x0] * a).astype(np.uint8)
    truth = truth.copy()
    truth[fy0:fy1, fx0:fx1] = np.maximum(truth[fy0:fy1, fx0:fx1], (a[..., 0] * 255).astype(np.uint8))
    return frame, truth


def darken(img, gain, gamma, noise, rng):
    x = (img.astype(np.float32) / 255.0 * gain) ** gamma
    x += np.random.default_rng(rng.randrange(1 << 30)).normal(0, noise, x.shape)
    return np.clip(x * 255, 0, 255).astype(np.uint8)


def lamp(img, rng):
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    cx, cy = rng.choice([-0.2, 1.2]) * w, rng.uniform(0.0, 0.6) * h
    fall = np.exp(-np.hypot(xx - cx, yy - cy) / max(h, w) * rng.uniform(1.5, 3.0))[..., None]
    colour = rng.choice([(0.35, 0.7, 1.4), (1.3, 0.5, 0.6), (0.4, 1.2, 0.5), (1.3, 0.4, 1.2)])
    x = img.astype(np.float32) / 255.0 * (0.15 + 1.4 * fall * np.array(colour, np.float32))
    return np.clip(x * 255, 0, 255).astype(np.uint8)


def jpeg(img, quality):
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, quality])
    return cv2.imdecode(buf, cv2.IMREAD_COLOR)


def build():
    rng = random.Random(20270103)
    people = [(cv2.imread(paths.photo(i)), cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE)) for i in EVAL_IDS]
    index = json.load(open(paths.INDEX))
    bgs = [b for b in (cv2.imread(p) for p in index["bg_test"]) if b is not None]
    items = []
    os.makedirs(os.path.join(HARDSET, "images"), exist_ok=True)
    os.makedirs(os.path.join(HARDSET, "truth"), exist_ok=True)

    def add(category, frame, truth, scene=None):
        name = "%s_%03d" % (category, sum(1 for it in items if it["category"] == category))
        cv2.imwrite(os.path.join(HARDSET, "images", name + ".png"), frame)
        cv2.imwrite(os.path.join(HARDSET, "truth", name + ".png"), truth)
        items.append({"name": name, "category": category, "scene": scene})

    def person():
        return people[rng.randrange(len(people))]

    def framing(img, mask, top_fraction, out_w, out_h):
        """A frame over the top `top_fraction` of the person."""
        bx0, by0, bx1, by1 = person_bbox(mask)
        ch = (by1 - by0) * top_fraction
        cw = ch * out_w / out_h
        cx = (bx0 + bx1) / 2 + rng.uniform(-0.1, 0.1) * cw
        return crop(img, mask, cx - cw / 2, by0 - ch * rng.uniform(0.03, 0.15), cw, ch, out_w, out_h)

    for _ in range(PER_CATEGORY):
        w, h = rng.choice(FRAMES)
        img, mask = person()
        add("head_shoulders", *framing(img, mask, rng.uniform(0.3, 0.45), w, h))
        img, mask = person()
        add("face", *framing(img, mask, rng.uniform(0.13, 0.2), w, h))
        img, mask = person()
        f, t = framing(img, mask, rng.uniform(0.45, 1.1), w, h)
        add("low_light", darken(f, rng.uniform(0.15, 0.3), rng.uniform(1.1, 1.5), 0.02, rng), t)
        img, mask = person()
        f, t = framing(img, mask, rng.uniform(0.4, 1.1), w, h)
        add("lamp", lamp(f, rng), t)

        w, h = rng.choice(FRAMES[:2])
        frame, truth = fill(bgs[rng.randrange(len(bgs))], w, h), np.zeros((h, w), np.uint8)
        n = rng.randint(3, 5)
        tall = h * rng.uniform(0.55, 1.1)
        for k in range(n):
            img, mask = person()
            frame, truth = paste(frame, truth, img, mask, tall * rng.uniform(0.9, 1.1),
                                 w * (k + 0.5 + rng.uniform(-0.2, 0.2)) / n, h * rng.uniform(0.9, 1.15), rng)
        add("group", frame, truth)

        w, h = rng.choice(FRAMES)
        frame, truth = fill(bgs[rng.randrange(len(bgs))], w, h), np.zeros((h, w), np.uint8)
        img, mask = person()
        tall = h * np.exp(rng.uniform(np.log(0.2), np.log(1.6)))
        frame, truth = paste(frame, truth, img, mask, tall, w * rng.uniform(0.25, 0.75),
                             h * rng.uniform(0.85, 1.0) if tall < h else tall * 0.95, rng)
        add("clutter", frame, truth)

        w, h = rng.choice(FRAMES)
        bg = darken(fill(bgs[rng.randrange(len(bgs))], w, h), 0.25, 1.2, 0.0, rng)
        img, mask = person()
        frame, truth = paste(bg, np.zeros((h, w), np.uint8), darken(img, 0.35, 1.2, 0.0, rng), mask,
                             h * rng.uniform(0.6, 1.3), w * rng.uniform(0.3, 0.7), h * 1.05, rng)
        add("dark_on_dark", darken(frame, 1.0, 1.0, 0.015, rng), truth)

        w, h = rng.choice(FRAMES)
        bg = np.clip(fill(bgs[rng.randrange(len(bgs))], w, h).astype(np.float32) * 0.5 + 140, 0, 255)
        img, mask = person()
        frame, truth = paste(bg.astype(np.uint8), np.zeros((h, w), np.uint8), darken(img, 0.3, 1.3, 0.0, rng),
                             mask, h * rng.uniform(0.6, 1.3), w * rng.uniform(0.3, 0.7), h * 1.05, rng)
        add("backlight", frame, truth)

    for b in bgs:
        w, h = rng.choice(FRAMES)
        add("person_free", fill(b, w, h), np.zeros((h, w), np.uint8))

    # Still scenes: one frame each from the categories above, then
    # STILL_FRAMES noisy, re-exposed, re-compressed copies.
    sources = [it for it in items if it["category"] in ("head_shoulders", "clutter", "group", "low_light")]
    for s in range(STILL_SCENES):
        src = sources[(s * 7) % len(sources)]
        frame = cv2.imread(os.path.join(HARDSET, "images", src["name"] + ".png"))
        truth = cv2.imread(os.path.join(HARDSET, "truth", src["name"] + ".png"), cv2.IMREAD_GRAYSCALE)
        for _ in range(STILL_FRAMES):
            x = frame.astype(np.float32) * rng.uniform(0.98, 1.02)
            x += np.random.default_rng(rng.randrange(1 << 30)).normal(0, 2.5, x.shape)
            add("still", jpeg(np.clip(x, 0, 255).astype(np.uint8), rng.randint(75, 92)), truth, scene=s)

    with open(os.path.join(HARDSET, "index.json"), "w") as f:
        json.dump(items, f, indent=1)
    return items


def load():
    path = os.path.join(HARDSET, "index.json")
    return json.load(open(path)) if os.path.exists(path) else build()


if __name__ == "__main__":
    items = build()
    cats = {}
    for it in items:
        cats[it["category"]] = cats.get(it["category"], 0) + 1
    print(json.dumps(cats))
