"""False person on a fixed-camera clip's own scene, without labels.

Pixels of a frame that match the clip's empty scene (scenes.py) are
background; a mask that marks them marks something of the scene (a
tripod, a pole, a sign) as a person. Pixels near anything that differs from
the scene (a walker and their shadow, dilated by 9 pixels) are left out, so
a mask that is a little wide around a real person does not count.

    python -m velmora_train.clip_check CK [CK ...] [--every N]

For each checkpoint: the share of the matching pixels marked as person, the
share of frames with a marked blob of at least 100 such pixels, and the
worst frame. The masks are the checkpoint's own (the tensor "auto" picks),
at 0.5, with no smoothing. The scene is seen in training when a run used
--scenes, so this ranks what such a run learned; it is not an unseen
figure.
"""
import argparse
import os

import cv2
import numpy as np
import torch

from . import paths, scenes
from .compare import masks
from .export import load


def static_pixels(frame, scene, tolerance=28):
    diff = np.abs(cv2.GaussianBlur(frame, (5, 5), 0).astype(np.int16) -
                  cv2.GaussianBlur(scene, (5, 5), 0).astype(np.int16)).max(axis=2)
    moving = cv2.dilate((diff > tolerance).astype(np.uint8), np.ones((19, 19), np.uint8))
    return moving == 0


def check(net, clip, scene, every):
    cap = cv2.VideoCapture(clip)
    marked = total = blobs = frames = 0
    worst = (0, -1)
    k = 0
    while True:
        ok, f = cap.read()
        if not ok:
            break
        k += 1
        if (k - 1) % every:
            continue
        still = static_pixels(f, scene)
        false = masks(net, [f])[0] & still
        n = int(false.sum())
        marked += n
        total += int(still.sum())
        frames += 1
        blobs += n >= 100
        worst = max(worst, (n, k))
    return marked / max(total, 1), blobs / max(frames, 1), worst, frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--every", type=int, default=5, help="check every Nth frame")
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    scene = cv2.imread(os.path.join(scenes.SCENES, "vtest.png"))
    if scene is None:
        scene = scenes.empty_scene(paths.VIDEO)
    for ck in args.checkpoints:
        net, _ = load(ck)
        share, blob_frames, (n, k), frames = check(net, paths.VIDEO, scene, args.every)
        print("%s: %.3f%% of the scene's pixels marked, %.1f%% of %d frames with a marked blob"
              " of 100+ pixels, worst frame %d (%d pixels)" % (ck, 100 * share, 100 * blob_frames,
                                                              frames, k, n))


if __name__ == "__main__":
    main()
