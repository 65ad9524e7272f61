"""Evaluates exported model files on the project's runtime with the
pipeline's preprocessing (tools/run_model.cc), beside the model files shipped
before them and the DeepLab teacher, all measured the same way, and writes
report/report.json, report/report.md, report/contact_sheet.png (evaluation
split) and report/hardset_sheet.png (the hard set).

  /usr/bin/python3 -m velmora_train.evaluate --models DIR [--previous DIR]
      [--checkpoint CK ...]

Figures, for the square file, the landscape file and "auto" (the landscape
file for frames wider than 4:3, as the command picks):
- IoU and boundary F-score on the CCP evaluation split 0805-1004;
- IoU per category of the hard set (hardset.py), its mean and its worst
  frame; false person pixels on its person-free frames and on the held-back
  person-free photos (mean and worst); the share of a still person's pixels
  that change side (at 0.5) from one frame to the next;
- mean frame-to-frame mask change on the video clip;
- inference time on one thread through the delegate, with the model's
  MFLOPs and the share of the FMA peak measured in the same run;
- with --checkpoint, the largest difference between the PyTorch network and
  each file it was exported to, on the reference and delegate paths.
"""
import argparse
import json
import os
import subprocess

import cv2
import numpy as np
import torch

from . import hardset, paths

EVAL_IDS = list(range(805, 1005))
TIERS = {"fast": ("velmora.tflite", "velmora_landscape.tflite"),
         "accurate": ("velmora_accurate.tflite", "velmora_accurate_landscape.tflite")}
TEACHER_ARGS = ("--range", "-1,1", "--class", "15", "--argmax")
PERSON_CATEGORIES = ("head_shoulders", "face", "low_light", "lamp", "group", "clutter",
                     "dark_on_dark", "backlight")


def run_model(model, images, out, extra=()):
    tool = os.path.join(paths.BIN, "velmora_run_model")
    os.makedirs(out, exist_ok=True)
    for k in range(0, len(images), 200):
        subprocess.run([tool, "--model", model, "--out", out, *extra, *images[k:k + 200]], check=True)


def bench(model, n=300):
    tool = os.path.join(paths.BIN, "velmora_run_model")
    res = subprocess.run([tool, "--model", model, "--threads", "1", "--bench", str(n)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(res[1]), float(res[3])  # median, min (ms)


def masks(out, stems):
    return [cv2.imread(os.path.join(out, s + ".png"), cv2.IMREAD_GRAYSCALE) for s in stems]


def boundary(m):
    m = m.astype(np.uint8)
    return cv2.morphologyEx(m, cv2.MORPH_GRADIENT, np.ones((3, 3), np.uint8)) > 0


def boundary_f(pred, gt):
    """F-score of boundary pixels matched within 0.75% of the diagonal."""
    h, w = gt.shape
    tol = max(1, int(round(0.0075 * np.hypot(h, w))))
    bp, bg = boundary(pred), boundary(gt)
    if bp.sum() == 0 and bg.sum() == 0:
        return 1.0
    if bp.sum() == 0 or bg.sum() == 0:
        return 0.0
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * tol + 1, 2 * tol + 1))
    near_g = cv2.dilate(bg.astype(np.uint8), kernel) > 0
    near_p = cv2.dilate(bp.astype(np.uint8), kernel) > 0
    precision = (bp & near_g).sum() / bp.sum()
    recall = (bg & near_p).sum() / bg.sum()
    return 0.0 if precision + recall == 0 else 2 * precision * recall / (precision + recall)


def segmentation_scores(pred_masks, gts):
    ious, fs = [], []
    for p, g in zip(pred_masks, gts):
        pm, gm = p >= 128, g > 127
        ious.append((pm & gm).sum() / max((pm | gm).sum(), 1))
        fs.append(boundary_f(pm, gm))
    return float(np.mean(ious)), float(np.mean(fs))


def model_mflops(layers_file, h, w):
    """Conv multiply-adds x 2 plus one operation per element of the
    elementwise, resize and logistic layers, from the exporter's list."""
    shapes, flops = [], 0.0
    for line in open(layers_file):
        f = line.split()
        if not f:
            continue
        if f[0] == "input":
            shapes.append((h, w, int(f[1])))
        elif f[0] in ("conv", "dwconv"):
            x = int(f[1])
            ih, iw, ic = shapes[x]
            if f[0] == "conv":
                oc, k, s = int(f[2]), int(f[3]), int(f[4])
                per = k * k * ic
            else:
                oc, k, s = ic, int(f[2]), int(f[3])
                per = k * k
            o = (-(-ih // s), -(-iw // s), oc)
            flops += 2.0 * o[0] * o[1] * o[2] * per
            shapes.append(o)
        elif f[0] == "add":
            shapes.append(shapes[int(f[1])])
            flops += np.prod(shapes[-1])
        elif f[0] == "resize":
            r = shapes[int(f[2])]
            shapes.append((r[0], r[1], shapes[int(f[1])][2]))
            flops += 4 * np.prod(shapes[-1])
        elif f[0] == "logistic":
            shapes.append(shapes[int(f[1])])
            flops += np.prod(shapes[-1])
    return flops / 1e6




def video_frames(work, limit=None):
    out = os.path.join(work, "video")
    os.makedirs(out, exist_ok=True)
    cap = cv2.VideoCapture(paths.VIDEO)
    files = []
    while True:
        ok, frame = cap.read()
        if not ok or (limit and len(files) >= limit):
            break
        f = os.path.join(out, "f%04d.png" % len(files))
        cv2.imwrite(f, frame)
        files.append(f)
    return files




def iou(pred, gt):
    pm, gm = pred >= 128, gt > 127
    union = (pm | gm).sum()
    return 1.0 if union == 0 else float((pm & gm).sum() / union)


def auto_pick(square, landscape, shapes):
    """The command's default choice: the landscape model for frames wider
    than 4:3."""
    return [l if w * 3 > h * 4 else s for s, l, (h, w) in zip(square, landscape, shapes)]


def export_check(checkpoints, models_dir, work, photos):
    from .export import FILES, load
    result = {}
    for checkpoint in checkpoints:
        net, tier = load(checkpoint)
        for name, (h, w) in FILES[tier].items():
            for path_name, extra in (("delegate", ()), ("reference", ("--reference",))):
                out = os.path.join(work, "check", name, path_name)
                run_model(os.path.join(models_dir, name), photos, out, ("--raw", *extra))
                worst = 0.0
                for p in photos:
                    stem = os.path.splitext(os.path.basename(p))[0]
                    x = np.fromfile(os.path.join(out, stem + ".in.f32"), np.float32).reshape(1, h, w, 4)
                    y = np.fromfile(os.path.join(out, stem + ".out.f32"), np.float32).reshape(h, w)
                    with torch.no_grad():
                        t = torch.sigmoid(net(torch.from_numpy(x[..., :3]).permute(0, 3, 1, 2)))[0, 0].numpy()
                    worst = max(worst, float(np.abs(t - y).max()))
                result["%s %s" % (name, path_name)] = worst
    return result


class Sets:
    """The image sets every model runs on, with their truths."""

    def __init__(self, work):
        self.eval_photos = [paths.photo(i) for i in EVAL_IDS]
        self.eval_stems = ["%04d" % i for i in EVAL_IDS]
        self.eval_gts = [cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE) for i in EVAL_IDS]
        self.hard = hardset.load()
        self.hard_images = [os.path.join(hardset.HARDSET, "images", it["name"] + ".png") for it in self.hard]
        self.hard_gts = [cv2.imread(os.path.join(hardset.HARDSET, "truth", it["name"] + ".png"),
                                    cv2.IMREAD_GRAYSCALE) for it in self.hard]
        self.bg = json.load(open(paths.INDEX))["bg_test"]
        self.bg_stems = [os.path.splitext(os.path.basename(p))[0] for p in self.bg]
        self.frames = video_frames(work)
        self.frame_stems = [os.path.splitext(os.path.basename(f))[0] for f in self.frames]
        self.shapes = {"eval": [g.shape for g in self.eval_gts], "hard": [g.shape for g in self.hard_gts],
                       "bg": [cv2.imread(p, cv2.IMREAD_GRAYSCALE).shape for p in self.bg],
                       "video": [cv2.imread(self.frames[0], cv2.IMREAD_GRAYSCALE).shape] * len(self.frames)}

    def run(self, model, out, extra=()):
        """Masks of every set, by set name."""
        result = {}
        for name, images, stems in (("eval", self.eval_photos, self.eval_stems),
                                    ("hard", self.hard_images, [it["name"] for it in self.hard]),
                                    ("bg", self.bg, self.bg_stems),
                                    ("video", self.frames, self.frame_stems)):
            run_model(model, images, os.path.join(out, name), extra)
            result[name] = masks(os.path.join(out, name), stems)
        return result


def scores(sets, m):
    """Every figure of one model's masks (see the module's comment)."""
    r = {}
    r["iou"], r["boundary_f"] = segmentation_scores(m["eval"], sets.eval_gts)
    per = {}
    for it, pred, gt in zip(sets.hard, m["hard"], sets.hard_gts):
        if it["category"] in PERSON_CATEGORIES:
            per.setdefault(it["category"], []).append(iou(pred, gt))
    r["hard_by_category"] = {c: float(np.mean(v)) for c, v in per.items()}
    people = [v for c in PERSON_CATEGORIES for v in per.get(c, [])]
    r["hard_iou"] = float(np.mean(people))
    r["hard_iou_worst"] = float(np.min(people))
    r["hard_below_0.30"] = int(sum(v < 0.30 for v in people))
    # Frames wider than 4:3, where "auto" picks the landscape file.
    wide = [iou(pred, gt) for it, pred, gt in zip(sets.hard, m["hard"], sets.hard_gts)
            if it["category"] in PERSON_CATEGORIES and gt.shape[1] * 3 > gt.shape[0] * 4]
    r["hard_iou_wide"] = float(np.mean(wide))
    free = [float((pred >= 128).mean()) for it, pred in zip(sets.hard, m["hard"]) if it["category"] == "person_free"]
    r["false_person_frames"] = float(np.mean(free))
    r["false_person_frames_worst"] = float(np.max(free))
    bg = [float((pred >= 128).mean()) for pred in m["bg"]]
    r["false_person_pixels"] = float(np.mean(bg))
    r["false_person_pixels_worst"] = float(np.max(bg))
    r["false_person_over_1pct"] = int(sum(v > 0.01 for v in bg))
    # A still person: the pixels that change side between consecutive
    # frames of one scene, over the person's area.
    changes = []
    scenes = {}
    for it, pred, gt in zip(sets.hard, m["hard"], sets.hard_gts):
        if it["category"] == "still":
            scenes.setdefault(it["scene"], []).append((pred >= 128, gt > 127))
    for frames in scenes.values():
        for (a, g), (b, _) in zip(frames[:-1], frames[1:]):
            changes.append((a ^ b).sum() / max(g.sum(), 1))
    r["still_flip"] = float(np.mean(changes))
    video = [v.astype(np.float32) / 255.0 for v in m["video"]]
    r["video_flicker"] = float(np.mean([np.abs(a - b).mean() for a, b in zip(video[:-1], video[1:])]))
    r["video_person_pixels"] = float(np.mean([(v >= 0.5).mean() for v in video]))
    return r


def tint(img, m):
    t = img.astype(np.float32)
    a = (m.astype(np.float32) / 255.0)[..., None]
    t = t * (1 - 0.6 * a) + np.array([40, 40, 255], np.float32) * 0.6 * a
    return t.astype(np.uint8)


def sheet(rows, labels, out_file, th=150):
    """Rows of tiles, each an image scaled to th pixels high; one caption
    line at the top."""
    def tile(img):
        return cv2.resize(img, (max(1, int(img.shape[1] * th / img.shape[0])), th))

    lines = [np.hstack([tile(c) for c in r]) for r in rows]
    width = max(l.shape[1] for l in lines)
    body = np.vstack([np.pad(l, ((0, 0), (0, width - l.shape[1]), (0, 0)), constant_values=255) for l in lines])
    bar = np.full((28, width, 3), 255, np.uint8)
    cv2.putText(bar, "columns: " + " | ".join(labels), (6, 20), cv2.FONT_HERSHEY_SIMPLEX, 0.55, (0, 0, 0), 1,
                cv2.LINE_AA)
    cv2.imwrite(out_file, np.vstack([bar, body]), [cv2.IMWRITE_PNG_COMPRESSION, 9])


def markdown(r):
    names = [n for n in r["runs"]]
    out = ["# Evaluation report", "",
           "Evaluation split: CCP photos 0805-1004 (%d photos). Hard set: %d frames made from the evaluation "
           "photos and the held-back person-free photos (`velmora_train/hardset.py`). Person-free photos held "
           "back: %d. Video clip: %d frames of %s. Machine: %s (times from the run tool on one thread, "
           "beside other work; `models_committed_bench` gives them against the FMA peak)." % (
               r["eval_photos"], r["hard_frames"], r["bg_test_photos"], r["video_frames"],
               os.path.basename(paths.VIDEO), r.get("cpu", "?")), "",
           "## Summary", "",
           "| model | CCP IoU | boundary F | hard-set IoU | on 16:9 frames | worst frame | frames < 0.30 | false person (photos, mean / worst) "
           "| false person (frames) | still person flips | clip flicker | ms (1 thread) | fps | MFLOP | GFLOPS |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for n in names:
        m = r["runs"][n]
        speed = "- | - | - | -"
        if m.get("ms_median_1thread"):
            mf = m.get("mflops")
            g = mf / m["ms_median_1thread"] if mf else None
            speed = "%.2f | %.0f | %s | %s" % (m["ms_median_1thread"], 1000.0 / m["ms_median_1thread"],
                                               "%.0f" % mf if mf else "-", "%.1f" % g if g else "-")
        out.append("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %d | %.2f%% / %.2f%% | %.2f%% | %.2f%% | %.4f | %s |" % (
            n, m["iou"], m["boundary_f"], m["hard_iou"], m["hard_iou_wide"], m["hard_iou_worst"], m["hard_below_0.30"],
            100 * m["false_person_pixels"], 100 * m["false_person_pixels_worst"],
            100 * m["false_person_frames"], 100 * m["still_flip"], m["video_flicker"], speed))
    out += ["", "## Hard set by category (mean IoU)", "",
            "| model | " + " | ".join(PERSON_CATEGORIES) + " |", "|---|" + "---|" * len(PERSON_CATEGORIES)]
    for n in names:
        c = r["runs"][n]["hard_by_category"]
        out.append("| %s | " % n + " | ".join("%.3f" % c[k] for k in PERSON_CATEGORIES) + " |")
    if r.get("export_check_max_abs_diff"):
        out += ["", "## Export check", "", "Largest |PyTorch - file| over the probabilities of 8 evaluation photos:", ""]
        out += ["- %s: %.2e" % kv for kv in r["export_check_max_abs_diff"].items()]
    out += ["", "## Definitions", "",
            "IoU: mean over frames of |ours AND truth| / |ours OR truth|, the mask value >= 0.5 after the "
            "pipeline's scaling back to the frame. Boundary F: boundary pixels matched within 0.75% of the "
            "diagonal. False person: the fraction of pixels >= 0.5 on a person-free photo (photos: the held-back "
            "photos as they are; frames: the same photos framed as 4:3, 16:9 or 3:4 video frames in the hard "
            "set). Still person flips: the pixels that change side at 0.5 between consecutive frames of a "
            "still scene (fresh noise, exposure and compression each frame), over the person's area. Clip "
            "flicker: mean absolute change of the mask value (0-1) between consecutive frames of the clip. "
            "\"auto\" uses the landscape file for frames wider than 4:3, as the command does by default. The "
            "teacher is DeepLab v3 (257 x 257, input in [-1, 1], person where class 15 is the top class); "
            "\"previous\" are the model files shipped before these.", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True, help="folder with the tiers' .tflite files (and layers files)")
    ap.add_argument("--previous", help="folder with the previously shipped velmora*.tflite files")
    ap.add_argument("--checkpoint", action="append", default=[], help="checkpoints the files came from")
    ap.add_argument("--report", default=os.path.join(paths.HERE, "report"))
    ap.add_argument("--work", default=os.path.join(paths.CACHE, "eval"))
    args = ap.parse_args()
    os.makedirs(args.report, exist_ok=True)
    sets = Sets(args.work)
    report = {"eval_photos": len(sets.eval_photos), "hard_frames": len(sets.hard),
              "bg_test_photos": len(sets.bg), "video_frames": len(sets.frames), "runs": {}}
    try:
        report["cpu"] = [l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")][0]
    except (OSError, IndexError):
        pass

    groups = [(tier, args.models, files) for tier, files in TIERS.items()]
    if args.previous:
        groups.append(("previous", args.previous, TIERS["fast"]))
    all_masks = {}
    for label, folder, (square, landscape) in groups:
        if not all(os.path.exists(os.path.join(folder, f)) for f in (square, landscape)):
            continue
        ms = {}
        for kind, f in (("square", square), ("landscape", landscape)):
            path = os.path.join(folder, f)
            ms[kind] = sets.run(path, os.path.join(args.work, label, kind))
            r = scores(sets, ms[kind])
            med, mn = bench(path)
            layers = os.path.join(folder, "layers_%s.txt" % label)
            h, w = (256, 256) if kind == "square" else (144, 256)
            r.update({"file": f, "ms_median_1thread": med, "ms_min_1thread": mn,
                      "mflops": model_mflops(layers, h, w) if os.path.exists(layers) else None})
            report["runs"]["%s %s" % (label, kind)] = r
            print(label, kind, json.dumps(r), flush=True)
        auto = {k: auto_pick(ms["square"][k], ms["landscape"][k], sets.shapes[k]) for k in ms["square"]}
        report["runs"]["%s auto" % label] = scores(sets, auto)
        all_masks[label] = auto
    teacher = sets.run(paths.TEACHER_MODEL, os.path.join(args.work, "teacher"), TEACHER_ARGS)
    report["runs"]["teacher"] = scores(sets, teacher)
    all_masks["teacher"] = teacher
    if args.checkpoint:
        report["export_check_max_abs_diff"] = export_check(args.checkpoint, args.models, args.work,
                                                           sets.eval_photos[:8])

    columns = list(all_masks)
    rows = []
    for k in EVAL_IDS[::25]:
        j = EVAL_IDS.index(k)
        img = cv2.imread(sets.eval_photos[j])
        rows.append([img, tint(img, sets.eval_gts[j])] + [tint(img, all_masks[c]["eval"][j]) for c in columns])
    sheet(rows, ["photo", "truth"] + columns, os.path.join(args.report, "contact_sheet.png"))
    rows = []
    for cat in PERSON_CATEGORIES + ("person_free",):
        for j in [j for j, it in enumerate(sets.hard) if it["category"] == cat][:2]:
            img = cv2.imread(sets.hard_images[j])
            rows.append([img, tint(img, sets.hard_gts[j])] + [tint(img, all_masks[c]["hard"][j]) for c in columns])
    sheet(rows, ["frame", "truth"] + columns, os.path.join(args.report, "hardset_sheet.png"), th=120)

    with open(os.path.join(args.report, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    with open(os.path.join(args.report, "report.md"), "w") as f:
        f.write(markdown(report))
    print(markdown(report))


if __name__ == "__main__":
    main()
