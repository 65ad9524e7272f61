"""Builds the training index under cache/: the splits, the per-photo training
targets and the person-free background lists.

Targets of hand-labelled photos: the hand mask, plus the teacher's person
probability on every teacher-found person region that does not touch the
main person (the hand masks label the main person only; users expect every
person). Targets of unlabelled photos: the teacher's probability.
Evaluation photos 0805-1004 are never read here.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

import cv2
import numpy as np

from . import paths


def run_teacher(images, out, argmax=False, model=None):
    """The teacher's person probability (or top-class mask) per image, at
    the image's size, through the project's runtime. `model`: one of our
    own files instead of DeepLab (its output is the probability itself)."""
    todo = [p for p in images
            if not os.path.exists(os.path.join(out, os.path.splitext(os.path.basename(p))[0] + ".png"))]
    tool = os.path.join(paths.BIN, "velmora_run_model")
    if model:
        extra = ["--model", model]
    else:
        extra = ["--model", paths.TEACHER_MODEL, "--range", "-1,1", "--class", "15"]
        extra += ["--argmax"] if argmax else []
    for k in range(0, len(todo), 200):
        subprocess.run([tool, "--out", out, "--threads", "4", *extra, *todo[k:k + 200]], check=True)


def merge_targets(index, source):
    """Each hand mask plus the teacher's probability on every teacher-found
    person region that keeps clear of the main person; returns how many
    such regions were added."""
    extra_people = 0
    for i in index["train"] + index["val"]:
        gt = cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE)
        teacher = cv2.imread(paths.teacher(i, source), cv2.IMREAD_GRAYSCALE)
        assert gt is not None and teacher is not None, i
        target = gt.copy()
        near = cv2.dilate((gt > 127).astype(np.uint8), np.ones((25, 25), np.uint8))
        n, comp = cv2.connectedComponents((teacher > 127).astype(np.uint8))
        for c in range(1, n):
            region = comp == c
            area = region.sum()
            if area < 150 or (near[region] > 0).mean() > 0.05:
                continue
            target[region] = np.maximum(target[region], teacher[region])
            extra_people += 1
        cv2.imwrite(paths.target(i, source), target)
    for i in index["unlabelled"]:
        assert os.path.exists(paths.teacher(i, source)), i
    return extra_people


def background_candidates():
    """Photos of the two Debian packages large enough to serve as frames,
    one per file name."""
    files = sorted(glob.glob("/usr/share/palapeli/*/*.jpg"))
    # Desktop wallpapers: abstract renders and nature photos, which a
    # segmenter must not take for people.
    for pattern in ("/usr/share/backgrounds/*/*.*", "/usr/share/backgrounds/*/*/*.*",
                    "/usr/share/desktop-base/*/*/*.png"):
        files += sorted(p for p in glob.glob(pattern) if p.lower().endswith((".jpg", ".png", ".webp")))
    listed = subprocess.run(["dpkg", "-L", "opencv-doc"], check=True, capture_output=True,
                            text=True).stdout.split("\n")
    files += [p for p in listed if p.lower().endswith((".jpg", ".jpeg", ".png"))]
    seen, out = set(), []
    for p in files:
        stem = os.path.splitext(os.path.basename(p))[0]
        if stem in seen:
            continue
        im = cv2.imread(p, cv2.IMREAD_COLOR)
        if im is None:
            continue
        h, w = im.shape[:2]
        if min(h, w) >= 180 and max(h, w) >= 256:
            seen.add(stem)
            out.append(p)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--teacher", choices=paths.TEACHERS, default="deeplab",
                    help="whose masks label the photos; 'accurate' needs --teacher-model")
    ap.add_argument("--teacher-model", default=os.path.join(paths.RUNS, "export", "velmora_accurate.tflite"))
    args = ap.parse_args()
    source = args.teacher
    os.makedirs(paths.targets_dir(source), exist_ok=True)
    # Teacher probabilities for the training photos and the unlabelled
    # ones; never for the evaluation photos 0805-1004.
    run_teacher([paths.photo(i) for i in list(range(1, 805)) + list(range(1005, 2099))],
                paths.teacher_dir(source), model=args.teacher_model if source != "deeplab" else None)
    if source != "deeplab":
        # The splits and the person-free photos stay as DeepLab screened them.
        merge_targets(json.load(open(paths.INDEX)), source)
        return 0
    if not os.path.exists(paths.BG_CANDIDATES):
        with open(paths.BG_CANDIDATES, "w") as f:
            f.write("\n".join(background_candidates()) + "\n")
    run_teacher(open(paths.BG_CANDIDATES).read().split(), paths.BG_TEACHER, argmax=True)
    labelled = [i for i in range(1, 805)]
    val = [i for i in labelled if i % 8 == 0]
    train = [i for i in labelled if i % 8 != 0]
    unlabelled = list(range(1005, 2099))
    extra_people = merge_targets({"train": train, "val": val, "unlabelled": unlabelled}, source)

    # Person-free photos: candidates whose teacher finds (almost) no person
    # and whose names do not suggest people; every fifth is held back to
    # measure false person pixels.
    words = ("lena", "face", "person", "people", "messi", "man", "woman", "girl",
             "boy", "human", "body", "hand", "pedestr", "player", "left", "right",
             "julia", "yale", "fisher", "eigen", "cameraman", "ambush", "alley",
             "tshirt", "smile")
    # Photos seen to show people (small pedestrians, silhouettes, drawn
    # people, hands) that the teacher misses.
    seen = {"plant.jpg", "input.png", "02_single_image_view.jpg", "04_default_filter_view.jpg",
            "12.jpg", "12_translation_match_view_portion_selector.jpg", "clahe_1.jpg", "demo.jpg",
            "detect_test2.jpg", "disparity.jpg", "haar.png", "homography_pose_estimation.jpg",
            "motion_original.jpg", "opticalfb.jpg", "opticalflow_lk.jpg", "outputVideoInput.png",
            "resframe.jpg", "snapshot27.jpg", "stereo_undistort.jpg", "superpixels_slic.png"}
    prefixes = ("Template_Matching", "Background_Subtraction", "fuzzy_", "sample_rec_",
                "grabcut", "gb")
    clean = []
    for p in open(paths.BG_CANDIDATES).read().split():
        base = os.path.basename(p)
        stem = os.path.splitext(base)[0]
        if any(w in stem.lower() for w in words) or base in seen or base.startswith(prefixes):
            continue
        m = cv2.imread(os.path.join(paths.BG_TEACHER, stem + ".png"), cv2.IMREAD_GRAYSCALE)
        if m is None or (m > 127).mean() >= 0.001:
            continue
        clean.append(p)
    clean.sort()
    bg_test = clean[::5]
    bg_train = [p for p in clean if p not in set(bg_test)]
    index = {"train": train, "val": val, "unlabelled": unlabelled,
             "bg_train": bg_train, "bg_test": bg_test}
    with open(paths.INDEX, "w") as f:
        json.dump(index, f, indent=1)
    print("train %d val %d unlabelled %d extra-person regions %d bg_train %d bg_test %d"
          % (len(train), len(val), len(unlabelled), extra_people, len(bg_train), len(bg_test)))


if __name__ == "__main__":
    sys.exit(main())
