"""Evaluates exported model files on the project's runtime with the
pipeline's preprocessing (tools/run_model.cc), beside the teacher measured
the same way, and writes report/report.json, report/report.md and
report/contact_sheet.png.

  /usr/bin/python3 -m velmora_train.evaluate --models DIR [--checkpoint CK]

Figures: IoU and boundary F-score on the evaluation split 0805-1004; false
person pixels on the held-back person-free photos; mean frame-to-frame mask
change on the video clip; inference time on one thread through the delegate
with the model's MFLOPs; with --checkpoint, the largest difference between
the PyTorch network and each file on the reference and delegate paths.
"""
import argparse
import json
import os
import subprocess
import tempfile

import cv2
import numpy as np
import torch

from . import paths

EVAL_IDS = list(range(805, 1005))
FILES = ["velmora.tflite", "velmora_landscape.tflite"]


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


def flicker(out, stems, binary=False, relative=False):
    """Mean absolute change of the mask between consecutive frames, per
    pixel, or (relative) as a fraction of the mask's own area."""
    ms = [(m >= 128).astype(np.float32) if binary else m.astype(np.float32) / 255.0
          for m in masks(out, stems)]
    if relative:
        return float(np.sum([np.abs(a - b).sum() for a, b in zip(ms[:-1], ms[1:])]) /
                     max(np.sum([(a + b).sum() / 2 for a, b in zip(ms[:-1], ms[1:])]), 1e-9))
    return float(np.mean([np.abs(a - b).mean() for a, b in zip(ms[:-1], ms[1:])]))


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


def export_check(checkpoint, models_dir, work, photos):
    from .export import load
    from .data import SIZES
    net = load(checkpoint)
    result = {}
    for name, (h, w) in zip(FILES, SIZES):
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


def contact_sheet(photo_ids, gts, columns, video, out_file):
    """Rows of: photo, ground truth, then each named mask; a mask is drawn
    as the photo with the person tinted."""
    th = 180

    def tile(img):
        return cv2.resize(img, (int(img.shape[1] * th / img.shape[0]), th))

    def tint(img, m):
        t = img.astype(np.float32)
        a = (m.astype(np.float32) / 255.0)[..., None]
        t = t * (1 - 0.6 * a) + np.array([40, 40, 255], np.float32) * 0.6 * a
        return t.astype(np.uint8)

    rows = []
    for k, i in enumerate(photo_ids):
        img = cv2.imread(paths.photo(i))
        cells = [tile(img), tile(tint(img, gts[k]))]
        cells += [tile(tint(img, masks_[k])) for _, masks_ in columns]
        rows.append(np.hstack(cells))
    for img, ms in video:
        # No ground truth for the clip: the frame stands in its column.
        rows.append(np.hstack([tile(img), tile(img)] + [tile(tint(img, m)) for m in ms]))
    width = max(r.shape[1] for r in rows)
    sheet = np.vstack([np.pad(r, ((0, 0), (0, width - r.shape[1]), (0, 0)), constant_values=255)
                       for r in rows])
    labels = "columns: photo | ground truth | " + " | ".join(n for n, _ in columns)
    bar = np.full((28, sheet.shape[1], 3), 255, np.uint8)
    cv2.putText(bar, labels, (6, 20), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (0, 0, 0), 1, cv2.LINE_AA)
    cv2.imwrite(out_file, np.vstack([bar, sheet]), [cv2.IMWRITE_PNG_COMPRESSION, 9])


def markdown(r):
    lines = ["# Evaluation report", "",
             "Evaluation split: CCP photos 0805-1004 (%d photos); person-free photos held back: %d; "
             "video clip: %d frames of %s." % (r["eval_photos"], r["bg_test_photos"], r["video_frames"],
                                               os.path.basename(paths.VIDEO)), "",
             "| model | IoU | boundary F | false person pixels | flicker | flicker (mask >= 0.5) "
             "| flicker / mask area | person pixels on the clip | ms/frame (1 thread, median) | fps (median) | MFLOP | GFLOPS |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name in FILES + ["teacher"]:
        m = r[name]
        speed = ("%.2f | %.0f | %.1f | %.1f" % (m["ms_median_1thread"], m["fps_median"], m["mflops"],
                                                 m["gflops_achieved_median"])
                 if "mflops" in m and m["mflops"] else "- | - | - | -")
        lines.append("| %s | %.4f | %.4f | %.2f%% | %.4f | %.4f | %.3f | %.2f%% | %s |" % (
            name, m["iou"], m["boundary_f"], 100 * m["false_person_pixels"], m["flicker"],
            m["flicker_binary"], m["flicker_relative"], 100 * m["video_person_pixels"], speed))
    if "export_check_max_abs_diff" in r:
        lines += ["", "Export check (largest |PyTorch - file| over the probabilities of 8 evaluation "
                  "photos):", ""]
        for k, v in r["export_check_max_abs_diff"].items():
            lines.append("- %s: %.2e" % (k, v))
    lines += ["", "IoU: mean over photos of |ours AND truth| / |ours OR truth|, the mask value >= 0.5 "
              "after the pipeline's scaling back to the photo. Boundary F: boundary pixels matched "
              "within 0.75% of the photo diagonal. False person pixels: mean fraction of mask >= 0.5 "
              "on the held-back person-free photos. Flicker: mean absolute change of the mask value "
              "(0-1) between consecutive frames, of the mask thresholded at 0.5, and the summed change over the summed mask (change relative to the area the model marks). The teacher is DeepLab v3 run by the same tool "
              "(257 x 257, input in [-1, 1], person where class 15 is the top class).", ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True, help="folder with the two .tflite files")
    ap.add_argument("--checkpoint", help="the checkpoint the files were exported from")
    ap.add_argument("--report", default=os.path.join(paths.HERE, "report"))
    ap.add_argument("--work", default=os.path.join(paths.CACHE, "eval"))
    args = ap.parse_args()
    os.makedirs(args.report, exist_ok=True)
    work = args.work
    photos = [paths.photo(i) for i in EVAL_IDS]
    stems = ["%04d" % i for i in EVAL_IDS]
    gts = [cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE) for i in EVAL_IDS]
    index = json.load(open(paths.INDEX))
    bg = index["bg_test"]
    bg_stems = [os.path.splitext(os.path.basename(p))[0] for p in bg]
    frames = video_frames(work)
    frame_stems = [os.path.splitext(os.path.basename(f))[0] for f in frames]

    runs = {name: (os.path.join(args.models, name), ()) for name in FILES}
    runs["teacher"] = (paths.TEACHER_MODEL, ("--range", "-1,1", "--class", "15", "--argmax"))
    report = {"eval_photos": len(photos), "bg_test_photos": len(bg), "video_frames": len(frames)}
    eval_masks = {}
    for name, (model, extra) in runs.items():
        out = os.path.join(work, name)
        run_model(model, photos, os.path.join(out, "eval"), extra)
        run_model(model, bg, os.path.join(out, "bg"), extra)
        run_model(model, frames, os.path.join(out, "video"), extra)
        em = masks(os.path.join(out, "eval"), stems)
        eval_masks[name] = em
        iou, bf = segmentation_scores(em, gts)
        bgm = masks(os.path.join(out, "bg"), bg_stems)
        fp = float(np.mean([(m >= 128).mean() for m in bgm]))
        r = {"iou": iou, "boundary_f": bf, "false_person_pixels": fp,
             "flicker": flicker(os.path.join(out, "video"), frame_stems),
             "flicker_binary": flicker(os.path.join(out, "video"), frame_stems, binary=True),
             "flicker_relative": flicker(os.path.join(out, "video"), frame_stems, relative=True),
             "video_person_pixels": float(np.mean([(m >= 128).mean() for m in
                                                   masks(os.path.join(out, "video"), frame_stems)]))}
        if name != "teacher":
            med, mn = bench(model)
            h, w = (256, 256) if name == "velmora.tflite" else (144, 256)
            layers = os.path.join(args.models, "layers.txt")
            mflops = model_mflops(layers, h, w) if os.path.exists(layers) else None
            r.update({"ms_median_1thread": med, "ms_min_1thread": mn, "fps_median": 1000.0 / med,
                      "fps_best": 1000.0 / mn, "mflops": mflops,
                      "gflops_achieved_median": mflops / med if mflops else None})
        report[name] = r
        print(name, json.dumps(r), flush=True)
    if args.checkpoint:
        report["export_check_max_abs_diff"] = export_check(args.checkpoint, args.models, work, photos[:8])
        print(json.dumps(report["export_check_max_abs_diff"]))

    sheet_ids = EVAL_IDS[::25]
    k_ids = [EVAL_IDS.index(i) for i in sheet_ids]
    columns = [(n, [eval_masks[n][k] for k in k_ids]) for n in ("velmora.tflite", "velmora_landscape.tflite", "teacher")]
    video = []
    for k in (100, 400, 700):
        if k < len(frames):
            img = cv2.imread(frames[k])
            ms = [cv2.imread(os.path.join(work, n, "video", frame_stems[k] + ".png"), cv2.IMREAD_GRAYSCALE)
                  for n in ("velmora.tflite", "velmora_landscape.tflite", "teacher")]
            video.append((img, ms))
    contact_sheet(sheet_ids, [gts[k] for k in k_ids], columns, video,
                  os.path.join(args.report, "contact_sheet.png"))
    with open(os.path.join(args.report, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    with open(os.path.join(args.report, "report.md"), "w") as f:
        f.write(markdown(report))
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
