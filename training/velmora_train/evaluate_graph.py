"""Evaluates the models the library's bundle ships through the real
segmentation graph: the evaluation photos and the hard set go through the
`velmora` command (Velmora, the VelmoraGpu subgraph or the accurate tier's
graph, the shipped model files) with --view mask, once per tier and model
choice (square, landscape, and the default pick), and the masks are scored
as evaluate.py scores the runtime's. Adds the figures to report/report.json
and report/report.md.

  /usr/bin/python3 -m velmora_train.evaluate_graph

Needs the command built (build/bin/velmora, or VELMORA_BIN).
"""
import json
import os
import subprocess
import tempfile

import cv2

from . import paths
from . import hardset
from .evaluate import EVAL_IDS, PERSON_CATEGORIES, iou, segmentation_scores

TIERS = ("fast", "accurate")
MODELS = ("square", "landscape", "auto")


def graph_masks(tier, model, photos_dir, out_dir, stems):
    command = os.path.join(paths.BIN, "velmora")
    os.makedirs(os.path.dirname(out_dir), exist_ok=True)
    # Each photo stands alone: no smoothing across them.
    args = [command, "segment", photos_dir, "-o", out_dir, "--view", "mask", "--quality", tier,
            "--smoothing", "0", "--quiet"]
    if model != "auto":
        args += ["--model", model]
    subprocess.run(args, check=True)
    # The mask view writes the mask in the red channel.
    return [cv2.imread(os.path.join(out_dir, s + ".png"))[:, :, 2] for s in stems]


def main():
    gts = [cv2.imread(paths.mask(i), cv2.IMREAD_GRAYSCALE) for i in EVAL_IDS]
    hard = [it for it in hardset.load() if it["category"] in PERSON_CATEGORIES]
    hard_gts = [cv2.imread(os.path.join(hardset.HARDSET, "truth", it["name"] + ".png"), cv2.IMREAD_GRAYSCALE)
                for it in hard]
    results = {}
    with tempfile.TemporaryDirectory() as work:
        photos_dir = os.path.join(work, "photos")
        hard_dir = os.path.join(work, "hard")
        os.makedirs(photos_dir)
        os.makedirs(hard_dir)
        for i in EVAL_IDS:
            os.symlink(paths.photo(i), os.path.join(photos_dir, "%04d.jpg" % i))
        for it in hard:
            os.symlink(os.path.join(hardset.HARDSET, "images", it["name"] + ".png"),
                       os.path.join(hard_dir, it["name"] + ".png"))
        for tier in TIERS:
            for model in MODELS:
                name = "%s %s" % (tier, model)
                masks = graph_masks(tier, model, photos_dir, os.path.join(work, tier, model, "eval"),
                                    ["%04d" % i for i in EVAL_IDS])
                ccp_iou, bf = segmentation_scores(masks, gts)
                hm = graph_masks(tier, model, hard_dir, os.path.join(work, tier, model, "hard"),
                                 [it["name"] for it in hard])
                h = [iou(p, g) for p, g in zip(hm, hard_gts)]
                results[name] = {"iou": ccp_iou, "boundary_f": bf, "hard_iou": float(sum(h) / len(h)),
                                 "hard_iou_worst": float(min(h))}
                print(name, json.dumps(results[name]), flush=True)

    report_dir = os.path.join(paths.HERE, "report")
    json_path = os.path.join(report_dir, "report.json")
    report = json.load(open(json_path)) if os.path.exists(json_path) else {}
    report["through_graph"] = results
    with open(json_path, "w") as f:
        json.dump(report, f, indent=1)
    md_path = os.path.join(report_dir, "report.md")
    text = open(md_path).read() if os.path.exists(md_path) else "# Evaluation report\n"
    marker = "\n## Through the segmentation graph\n"
    text = text.split(marker)[0].rstrip("\n") + "\n" + marker + (
        "\nThe same evaluation photos and hard-set frames through the library itself: the "
        "`velmora` command (the segmenter, the shipped model files) with `--view mask` and "
        "`--quality`, the mask value >= 0.5 scored as above; \"auto\" is the command's default "
        "model choice.\n\n| tier and model | CCP IoU | boundary F | hard-set IoU | worst frame |\n"
        "|---|---|---|---|---|\n")
    for name, r in results.items():
        text += "| %s | %.4f | %.4f | %.4f | %.4f |\n" % (name, r["iou"], r["boundary_f"], r["hard_iou"],
                                                           r["hard_iou_worst"])
    with open(md_path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
