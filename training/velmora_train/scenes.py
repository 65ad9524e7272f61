"""Empty scenes of fixed-camera clips, as person-free backgrounds.

People walk through such a clip while the scene stays put, so the per-pixel
median over its frames is the scene without them: the poles, tripods, signs
and clutter that a segmenter sees beside the people of that kind of footage.
Composited people and person-free frames drawn on these scenes teach that
those things are not people in the company of people, which person-free
photos alone do not (a thin dark tripod in a street clip is marked when
walkers are in the frame and not in the empty scene).

    python -m velmora_train.scenes        # writes cache/scenes/*.png

Each clip is read once; the median takes about 200 frames spread over
the clip. A clip that is missing is skipped with a note.
"""
import os

import cv2
import numpy as np

from . import paths

CLIPS = [paths.VIDEO, "/usr/share/doc/opencv-doc/examples/data/tree.avi"]
SCENES = os.path.join(paths.CACHE, "scenes")


def empty_scene(clip, most=200):
    cap = cv2.VideoCapture(clip)
    # Only the frames the median takes are kept (a whole clip would not fit
    # in memory); a clip that does not say its length keeps every frame.
    announced = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
    step = max(1, announced // most) if announced > 0 else 1
    frames = []
    k = 0
    while True:
        ok, f = cap.read()
        if not ok:
            break
        if k % step == 0:
            frames.append(f)
        k += 1
    if not frames:
        return None
    return np.median(np.stack(frames), axis=0).astype(np.uint8)


def scene_paths():
    if not os.path.isdir(SCENES):
        return []
    return sorted(os.path.join(SCENES, f) for f in os.listdir(SCENES) if f.endswith(".png"))


def main():
    os.makedirs(SCENES, exist_ok=True)
    for clip in CLIPS:
        if not os.path.exists(clip):
            print("scenes: %s is missing; skipped" % clip)
            continue
        scene = empty_scene(clip)
        if scene is None:
            print("scenes: %s has no frames; skipped" % clip)
            continue
        out = os.path.join(SCENES, os.path.splitext(os.path.basename(clip))[0] + ".png")
        cv2.imwrite(out, scene)
        print("scenes: %s -> %s (%dx%d)" % (clip, out, scene.shape[1], scene.shape[0]))


if __name__ == "__main__":
    main()
