"""Training samples as the pipeline feeds them: a frame (a crop of a photo, or
people composited onto a person-free photo) stretched to the tensor size
without keeping its aspect ratio, bilinear, pixel centre onto pixel centre,
RGB in [0, 1]; the target is the person probability on the same grid.

Framings cover full-body street scenes down to head-and-shoulders close-ups
and frame aspects from tall portrait to wide landscape, because the square
model gets portrait frames squeezed and the landscape model gets any frame
squeezed to 256 x 144.
"""
import json
import math

import cv2
import numpy as np
import torch

from . import paths

SIZES = [(256, 256), (144, 256)]  # (height, width) of the two tensors


def frame_affine(x0, y0, cw, ch, out_w, out_h, angle=0.0, flip=False):
    """2x3 matrix mapping output pixel coordinates to source coordinates so
    that the crop [x0, x0+cw] x [y0, y0+ch] fills the output, pixel centres
    onto pixel centres, rotated by `angle` degrees about the crop centre."""
    sx, sy = cw / out_w, ch / out_h
    cx, cy = x0 + cw / 2.0, y0 + ch / 2.0
    a = math.radians(angle)
    ca, sa = math.cos(a), math.sin(a)
    fx = -1.0 if flip else 1.0
    # output (u, v) -> centred, scaled (p, q) -> rotated -> source.
    # p = (u + 0.5 - out_w / 2) * sx * fx, q = (v + 0.5 - out_h / 2) * sy
    m = np.array([[ca * sx * fx, -sa * sy], [sa * sx * fx, ca * sy]], np.float64)
    off = np.array([(0.5 - out_w / 2.0), (0.5 - out_h / 2.0)])
    t = m @ off + np.array([cx - 0.5, cy - 0.5])
    return np.hstack([m, t[:, None]]).astype(np.float32)


def warp(img, m, out_w, out_h, border=cv2.BORDER_REFLECT_101):
    return cv2.warpAffine(img, m, (out_w, out_h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=border)


def bbox(mask):
    ys, xs = np.nonzero(mask > 127)
    if len(ys) == 0:
        h, w = mask.shape
        return 0, 0, w, h, w / 2.0
    top = ys.min()
    head = ys < top + 0.12 * (ys.max() - top + 1)
    return xs.min(), top, xs.max() + 1, ys.max() + 1, float(xs[head].mean())


class Library:
    """Every photo, target and background, decoded once."""

    def __init__(self, split="train", unlabelled=True, source="deeplab", hard_negatives=None,
                 scenes=False):
        index = json.load(open(paths.INDEX))
        self.labelled = []
        for i in index[split]:
            img = cv2.cvtColor(cv2.imread(paths.photo(i)), cv2.COLOR_BGR2RGB)
            tgt = cv2.imread(paths.target(i, source), cv2.IMREAD_GRAYSCALE)
            gt = cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE)
            self.labelled.append((img, tgt, gt, bbox(gt)))
        self.unlabelled = []
        if unlabelled:
            for i in index["unlabelled"]:
                img = cv2.cvtColor(cv2.imread(paths.photo(i)), cv2.COLOR_BGR2RGB)
                tgt = cv2.imread(paths.teacher(i, source), cv2.IMREAD_GRAYSCALE)
                if (tgt > 127).mean() < 0.02:
                    continue
                self.unlabelled.append((img, tgt, None, bbox(tgt)))
        self.backgrounds = []
        self.hard = []  # indices into backgrounds: the photos a model marked
        hard = set(open(hard_negatives).read().splitlines()) if hard_negatives else set()
        for p in index["bg_train"]:
            b = cv2.imread(p, cv2.IMREAD_COLOR)
            if b is None:
                continue
            if p in hard:
                self.hard.append(len(self.backgrounds))
            self.backgrounds.append(cv2.cvtColor(b, cv2.COLOR_BGR2RGB))
        # The empty scenes of fixed-camera clips (scenes.py), drawn apart.
        self.scenes = []
        if scenes:
            from .scenes import scene_paths
            for p in scene_paths():
                self.scenes.append(cv2.cvtColor(cv2.imread(p, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB))
            if not self.scenes:
                raise SystemExit("no empty scenes in the cache: run python -m velmora_train.scenes")


def log_uniform(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def frame_aspect(rng, photo_aspect):
    r = rng.random()
    if r < 0.4:
        return photo_aspect * rng.uniform(0.85, 1.15)
    if r < 0.7:
        return rng.choice([16 / 9, 4 / 3, 9 / 16, 3 / 4]) * rng.uniform(0.95, 1.05)
    return log_uniform(rng, 0.45, 2.1)


class Sampler:
    """One training frame at a time. With `decoys`, a fifth of the frames
    are person-free, and person-free and composited frames get pasted
    objects that are not people (see decoy), so that a pasted, salient
    thing is not taken for a person. `backlit` is the share of composites
    whose people are silhouettes: darkened, before a bright, washed-out
    background (a window or the sky behind them)."""

    def __init__(self, library, rng, decoys=False, negatives=None, scene_share=0.0, small=None,
                 backlit=0.0):
        self.lib = library
        self.rng = rng
        self.decoys = decoys
        self.scene_share = scene_share if library.scenes else 0.0
        self.backlit = backlit
        self.negatives = negatives if negatives is not None else (0.2 if decoys else 0.12)
        self.small = small if small is not None else 0.3  # share of composites of small people

    def blob(self, h, w):
        """A soft random blob covering part of an h x w frame, in [0, 1]."""
        rng = self.rng
        g = np.random.default_rng(rng.randrange(1 << 30)).random((6, 6)).astype(np.float32)
        field = cv2.resize(g, (w, h), interpolation=cv2.INTER_CUBIC)
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        cx, cy = rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h
        rx, ry = rng.uniform(0.1, 0.4) * w, rng.uniform(0.1, 0.45) * h
        d = ((xx - cx) / rx) ** 2 + ((yy - cy) / ry) ** 2
        shape = (d + 0.8 * (field - 0.5) < 1.0).astype(np.float32)
        return cv2.GaussianBlur(shape, (0, 0), rng.uniform(0.5, 2.0))

    def decoy(self, img):
        """Pastes one to three blobs cut from other person-free photos."""
        h, w = img.shape[:2]
        out = img.astype(np.float32)
        for _ in range(self.rng.randint(1, 3)):
            a = self.blob(h, w)[..., None]
            out = out * (1 - a) + self.background(w, h).astype(np.float32) * a
        return out.astype(np.uint8)

    def crop_photo(self, entry, out_w, out_h, closeup):
        rng = self.rng
        img, tgt, _, (bx0, by0, bx1, by1, head_x) = entry
        h, w = img.shape[:2]
        aspect = frame_aspect(rng, w / h)
        ph = max(by1 - by0, 16)
        if closeup:
            # From head-and-shoulders down to a face filling the frame.
            ch = ph * log_uniform(rng, 0.09, 0.6)
        else:
            ch = h * rng.uniform(0.5, 1.0)
        cw = ch * aspect
        if cw > w:  # keep the frame inside the photo: zoom in instead
            cw = w * rng.uniform(0.85, 1.0)
            ch = cw / aspect
        ch = min(ch, h)
        if closeup:
            cx = head_x + rng.uniform(-0.25, 0.25) * cw
            y0 = by0 - ch * rng.uniform(0.02, 0.35)
        else:
            cx = (bx0 + bx1) / 2.0 + rng.uniform(-0.35, 0.35) * cw
            cy = rng.uniform(by0 + ch * 0.3, by1 - ch * 0.3) if by1 - by0 > ch * 0.6 else (by0 + by1) / 2.0
            y0 = cy - ch / 2.0
        x0 = min(max(cx - cw / 2.0, 0.0), w - cw)
        y0 = min(max(y0, 0.0), h - ch)
        angle = rng.uniform(-10, 10) if rng.random() < 0.3 else 0.0
        m = frame_affine(x0, y0, cw, ch, out_w, out_h, angle, rng.random() < 0.5)
        return warp(img, m, out_w, out_h), warp(tgt, m, out_w, out_h)

    def background(self, out_w, out_h, hard=False):
        """A crop of a person-free photo; with `hard`, of one of the hard
        negatives when the library has them; otherwise, with the sampler's
        scene share, of an empty clip scene."""
        rng = self.rng
        if not (hard and self.lib.hard) and self.scene_share and rng.random() < self.scene_share:
            b = self.lib.scenes[rng.randrange(len(self.lib.scenes))]
        else:
            pool = self.lib.hard if hard and self.lib.hard else range(len(self.lib.backgrounds))
            b = self.lib.backgrounds[pool[rng.randrange(len(pool))]]
        h, w = b.shape[:2]
        s = rng.uniform(0.35, 1.0)
        cw, ch = w * s, h * s * rng.uniform(0.8, 1.25)
        ch = min(ch, h)
        x0, y0 = rng.uniform(0, w - cw), rng.uniform(0, h - ch)
        m = frame_affine(x0, y0, cw, ch, out_w, out_h, 0.0, rng.random() < 0.5)
        out = warp(b, m, out_w, out_h)
        if rng.random() < 0.3:
            out = cv2.GaussianBlur(out, (0, 0), rng.uniform(0.8, 3.0))
        return out

    def composite(self, out_w, out_h):
        rng = self.rng
        img = self.background(out_w, out_h)
        if self.decoys and rng.random() < 0.4:
            img = self.decoy(img)
        img = img.astype(np.float32)
        target = np.zeros((out_h, out_w), np.float32)
        # Small people (a street seen from afar, a crowd) or one to three
        # people from full body down to a close-up.
        small = rng.random() < self.small
        group = not small and rng.random() < 0.35
        if small:
            people = rng.randint(1, 6)
        elif group:
            people = rng.randint(2, 5)
        else:
            people = 1 if rng.random() < 0.75 else 2
        # A group stands side by side, overlapping, at about one scale.
        group_tall = out_h * log_uniform(rng, 0.5, 2.2)
        slots = sorted(rng.uniform(0.08, 0.92) for _ in range(people))
        dark = rng.random() < 0.12  # dark clothes against a dark wall
        if dark:
            img = img * rng.uniform(0.08, 0.35)
        # Drawn only when asked for, so that other runs' data stay as they were.
        backlit = self.backlit > 0 and not dark and rng.random() < self.backlit
        if backlit:
            lift = rng.uniform(0.35, 0.75)
            img = img * (1 - lift) + 255 * lift * rng.uniform(0.75, 1.0)
            shade, shade_gamma = rng.uniform(0.15, 0.55), rng.uniform(1.0, 1.6)
        for k in range(people):
            src, _, gt, (bx0, by0, bx1, by1, head_x) = self.lib.labelled[rng.randrange(len(self.lib.labelled))]
            ph = by1 - by0
            # Person height in output pixels; above out_h the person is cut
            # off by the frame (close-ups).
            if small:
                tall = out_h * log_uniform(rng, 0.07, 0.45)
            elif group:
                tall = group_tall * rng.uniform(0.8, 1.2)
            elif k == 0:
                tall = out_h * log_uniform(rng, 0.3, 2.8)
            else:
                tall = out_h * log_uniform(rng, 0.25, 1.0)
            # The frame's own aspect: horizontal scale relative to vertical.
            squeeze = rng.uniform(0.6, 1.6) if rng.random() < 0.5 else 1.0
            sy = ph / tall  # source pixels per output pixel, vertically
            sx = sy / squeeze * (out_w / out_h) / (out_w / out_h)
            cw, ch = out_w * sx, out_h * sy
            # Where the person's top-centre lands in the output.
            u = (slots[k] + rng.uniform(-0.04, 0.04) if group else rng.uniform(0.1, 0.9)) * out_w
            v = rng.uniform(-0.05, 0.95 - tall / out_h) * out_h if tall < out_h else rng.uniform(0.02, 0.3) * out_h
            x0 = head_x - u * sx
            y0 = by0 - v * sy
            m = frame_affine(x0, y0, cw, ch, out_w, out_h, rng.uniform(-8, 8), rng.random() < 0.5)
            person = warp(src, m, out_w, out_h, cv2.BORDER_CONSTANT).astype(np.float32)
            alpha = warp(gt, m, out_w, out_h, cv2.BORDER_CONSTANT).astype(np.float32) / 255.0
            if dark:
                person = person * rng.uniform(0.15, 0.5)
            elif backlit:
                person = 255 * (person / 255 * shade) ** shade_gamma
            if rng.random() < 0.5:
                alpha = cv2.GaussianBlur(alpha, (0, 0), 0.6)
            img = img * (1 - alpha[..., None]) + person * alpha[..., None]
            target = np.maximum(target * (1 - alpha), alpha)
        return np.clip(img, 0, 255).astype(np.uint8), (target * 255).astype(np.uint8)

    def lighting(self, x):
        """Low light, a coloured lamp lighting one side, or a bright window
        behind: the frames of rooms at night and of video calls."""
        rng = self.rng
        h, w = x.shape[:2]
        r = rng.random()
        if r < 0.12:  # low light: dark, flat, noisy
            x = (x * rng.uniform(0.12, 0.45)) ** rng.uniform(1.0, 1.5)
            x = x + np.random.default_rng(rng.randrange(1 << 30)).normal(
                0, rng.uniform(0.01, 0.04), x.shape).astype(np.float32)
        elif r < 0.24:  # a lamp: warm or coloured light falling off from a point
            cx, cy = rng.uniform(-0.3, 1.3) * w, rng.uniform(-0.3, 1.0) * h
            yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
            d = np.sqrt((xx - cx) ** 2 + (yy - cy) ** 2) / max(h, w)
            fall = np.exp(-d * rng.uniform(1.0, 4.0))[..., None]
            colour = np.array([rng.uniform(0.7, 1.3), rng.uniform(0.4, 1.0), rng.uniform(0.1, 0.8)],
                              np.float32)
            if rng.random() < 0.3:
                colour = colour[rng.sample(range(3), 3)]
            x = x * (rng.uniform(0.1, 0.4) + fall * colour * rng.uniform(0.8, 1.6))
        elif r < 0.3:  # backlight: the frame darkened, a bright band behind
            x = x * rng.uniform(0.3, 0.6)
            across = rng.random() < 0.5
            ramp = np.linspace(0, 1, w if across else h, dtype=np.float32)
            if rng.random() < 0.5:
                ramp = ramp[::-1]
            glow = ramp[None, :, None] if across else ramp[:, None, None]
            x = x + glow * rng.uniform(0.3, 0.8)
        return np.clip(x, 0, 1)

    def photometric(self, img):
        rng = self.rng
        x = self.lighting(img.astype(np.float32) / 255.0)
        if rng.random() < 0.8:
            x = x * rng.uniform(0.6, 1.4) + rng.uniform(-0.12, 0.12)
            mean = x.mean()
            x = (x - mean) * rng.uniform(0.65, 1.4) + mean
            grey = x.mean(axis=2, keepdims=True)
            x = grey + (x - grey) * rng.uniform(0.4, 1.5)
            x = x * np.array([rng.uniform(0.85, 1.15) for _ in range(3)], np.float32)
        if rng.random() < 0.05:
            x = np.repeat(x.mean(axis=2, keepdims=True), 3, axis=2)
        x = np.clip(x, 0, 1)
        if rng.random() < 0.3:
            x = x ** rng.uniform(0.7, 1.4)
        if rng.random() < 0.2:
            x = cv2.GaussianBlur(x, (0, 0), rng.uniform(0.5, 1.6))
        elif rng.random() < 0.1:
            k = rng.randint(3, 7)
            kern = np.zeros((k, k), np.float32)
            if rng.random() < 0.5:
                kern[k // 2, :] = 1.0 / k
            else:
                kern[:, k // 2] = 1.0 / k
            x = cv2.filter2D(x, -1, kern)
        if rng.random() < 0.3:
            x = x + np.random.default_rng(rng.randrange(1 << 30)).normal(
                0, rng.uniform(0.005, 0.04), x.shape).astype(np.float32)
        return np.clip(x, 0, 1)

    def sample(self, out_h, out_w):
        rng = self.rng
        r = rng.random()
        negatives = self.negatives
        if r < negatives:
            img = self.background(out_w, out_h, hard=bool(self.lib.hard) and rng.random() < 0.5)
            if self.decoys and rng.random() < 0.5:
                img = self.decoy(img)
            tgt = np.zeros((out_h, out_w), np.uint8)
        elif r < negatives + 0.38:
            img, tgt = self.composite(out_w, out_h)
        else:
            pool = self.lib.unlabelled if (self.lib.unlabelled and rng.random() < 0.25) else self.lib.labelled
            entry = pool[rng.randrange(len(pool))]
            img, tgt = self.crop_photo(entry, out_w, out_h, closeup=rng.random() < 0.35)
        x = self.photometric(img)
        return x, tgt.astype(np.float32) / 255.0


def still_view(x, rng):
    """The next frame of a still scene: the same picture with fresh sensor
    noise and a slight change of exposure."""
    noise = np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(0.004, 0.02), x.shape)
    return np.clip(x * rng.uniform(0.97, 1.03) + noise.astype(np.float32), 0, 1)


def compressed(x, rng):
    """x as a video frame after lossy compression (JPEG, quality 70-95)."""
    u8 = (np.clip(x, 0, 1) * 255 + 0.5).astype(np.uint8)
    ok, buf = cv2.imencode(".jpg", u8, [cv2.IMWRITE_JPEG_QUALITY, rng.randint(70, 95)])
    return cv2.imdecode(buf, cv2.IMREAD_UNCHANGED).astype(np.float32) / 255.0


class TrainSet(torch.utils.data.IterableDataset):
    """Endless batches; each batch has one of the two tensor sizes. Its last
    `pairs` frames are still views of its first `pairs` (see still_view), for
    the loss that keeps the mask of a still scene steady; with `still_jpeg`
    both frames of each pair are also compressed independently, as
    consecutive frames of a video are. With `hard_negatives` (a file of
    person-free photo paths), half of the person-free frames come from
    those photos. With `scene_share`, that share of the backgrounds are
    empty clip scenes (scenes.py). `small` sets the share of composites made
    of small, distant people (Sampler)."""

    def __init__(self, batch, seed, start_step=0, pairs=0, source="deeplab", decoys=False,
                 negatives=None, still_jpeg=False, hard_negatives=None, scene_share=0.0, small=None,
                 backlit=0.0):
        assert 2 * pairs <= batch
        self.batch, self.seed, self.start_step, self.pairs = batch, seed, start_step, pairs
        self.decoys, self.negatives, self.still_jpeg = decoys, negatives, still_jpeg
        self.scene_share, self.small, self.backlit = scene_share, small, backlit
        # Decoded once, shared with the workers by fork.
        self.lib = Library(source=source, hard_negatives=hard_negatives, scenes=scene_share > 0)

    def __iter__(self):
        import random
        info = torch.utils.data.get_worker_info()
        wid, nw = (info.id, info.num_workers) if info else (0, 1)
        step = self.start_step + wid
        while True:
            rng = random.Random(self.seed * 1000003 + step)
            sampler = Sampler(self.lib, rng, self.decoys, self.negatives, self.scene_share, self.small,
                              self.backlit)
            h, w = SIZES[0] if rng.random() < 0.6 else SIZES[1]
            xs, ts = [], []
            for _ in range(self.batch - self.pairs):
                x, t = sampler.sample(h, w)
                xs.append(x)
                ts.append(t)
            for k in range(self.pairs):
                xs.append(still_view(xs[k], rng))
                ts.append(ts[k])
                if self.still_jpeg:
                    xs[k], xs[-1] = compressed(xs[k], rng), compressed(xs[-1], rng)
            x = torch.from_numpy(np.stack(xs)).permute(0, 3, 1, 2).contiguous()
            t = torch.from_numpy(np.stack(ts))[:, None]
            yield step, x, t
            step += nw


def stretch(img, out_h, out_w):
    """The pipeline's tensor: the whole image stretched, bilinear."""
    return cv2.resize(img, (out_w, out_h), interpolation=cv2.INTER_LINEAR)
