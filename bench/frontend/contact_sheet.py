"""Draws the README's contact sheet of the mask effects, effects_sheet.png
beside the README: for a few frames of the real clip (vtest.avi of Debian's
opencv-doc), the frame and its mask raw (every effect off), smoothed
(smoothing 0.9 over the frames before it), refined (edge refinement,
radius 8) and feathered (2 pixels inwards, softness 0.3), each mask laid
over the frame in magenta, and the cut-out view (the defaults: smoothing
0.9) laid over a grey checkerboard where it is transparent.

    PYTHONPATH=build/python /usr/bin/python3 bench/frontend/contact_sheet.py
"""

import os
import sys

import cv2
import numpy as np

import velmora

CLIP = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
SHOWN = (120, 360, 600)
SETTINGS = [
    ("raw", dict(smoothing=0)),
    ("smoothed 0.9", dict(smoothing=0.9)),
    ("refined r8", dict(smoothing=0, refine=True)),
    ("feathered -2, softness 0.3", dict(smoothing=0, feather=-2,
                                        softness=0.3)),
]


def frames():
    video = cv2.VideoCapture(CLIP)
    index = 0
    while index <= max(SHOWN):
        ok, frame = video.read()
        if not ok:
            return
        yield frame
        index += 1


def tinted(frame, mask):
    tint = np.zeros_like(frame)
    tint[:] = (200, 40, 255)
    alpha = (mask.astype(np.float32) / 255.0)[..., None] * 0.6
    return (frame * (1 - alpha) + tint * alpha).astype(np.uint8)


def over_checkerboard(bgra):
    y, x = np.mgrid[0:bgra.shape[0], 0:bgra.shape[1]]
    ground = np.where(((x // 8 + y // 8) % 2)[..., None] == 1, 153, 102)
    alpha = bgra[..., 3:].astype(np.float32) / 255.0
    return (bgra[..., :3] * alpha + ground * (1 - alpha) + 0.5).astype(
        np.uint8)


def main():
    if not os.path.exists(CLIP):
        sys.exit("no %s (install opencv-doc)" % CLIP)
    video = list(frames())
    masks = {}
    for name, controls in SETTINGS:
        with velmora.Segmenter("square", view="mask", **controls) as seg:
            masks[name] = list(seg.stream(video))
    with velmora.Segmenter("square", view="cutout") as seg:
        cutouts = list(seg.stream_frames(video))
    scale = 0.5
    rows = []
    for index in SHOWN:
        frame = video[index]
        cells = [frame] + [tinted(frame, masks[name][index])
                           for name, _ in SETTINGS]
        cells.append(over_checkerboard(cutouts[index]))
        cells = [cv2.resize(c, None, fx=scale, fy=scale,
                            interpolation=cv2.INTER_AREA) for c in cells]
        rows.append(np.hstack(cells))
    sheet = np.vstack(rows)
    header = np.full((28, sheet.shape[1], 3), 255, np.uint8)
    names = ["frame"] + [n for n, _ in SETTINGS] + ["cut-out"]
    width = sheet.shape[1] // len(names)
    for k, name in enumerate(names):
        cv2.putText(header, name, (k * width + 6, 20),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 0, 0), 1, cv2.LINE_AA)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "effects_sheet.png")
    cv2.imwrite(os.path.normpath(out), np.vstack([header, sheet]))
    print("wrote", os.path.normpath(out))


if __name__ == "__main__":
    main()
